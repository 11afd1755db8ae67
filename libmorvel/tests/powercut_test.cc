// Power cuts at every point of a workload, replayed from the file layer's
// log: what Synchronize(true) acknowledged must survive whatever order the
// disk wrote the rest in. A short run per file database; the long one is
// the reliability driver's.

#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "hash_dbm_test_util.h"
#include "morvel/poly_dbm.h"
#include "powercut_file.h"

namespace morvel {
namespace {

struct PowerCutCase {
  const char* name;
  const char* db_name;
  ParamMap params;
  int32_t options;
};

class PowerCutTest : public testing::TestWithParam<PowerCutCase> {};

TEST_P(PowerCutTest, SynchronizedRecordsSurvive) {
  const PowerCutCase& param = GetParam();
  hash_test::TempDir work;
  hash_test::TempDir check;
  powercut::RunConfig config;
  config.db_name = param.db_name;
  config.params = param.params;
  config.open_options = param.options;
  config.dbm_factory = [] { return std::make_unique<PolyDBM>(); };
  config.rounds = 4;
  config.ops_per_round = 6;
  config.num_keys = 16;
  config.replay.stride = 1;
  const powercut::Tally tally = powercut::RunPowerCut(config, work.Path(""), check.Path(""));
  EXPECT_GT(tally.distinct, 0);
  EXPECT_EQ(0, tally.Faults()) << tally.Summary();
}

const ParamMap kSmallHash = {{"dbm", "HashDBM"}, {"num_buckets", "8"}};

ParamMap With(ParamMap params, const std::string& name, const std::string& value) {
  params[name] = value;
  return params;
}

INSTANTIATE_TEST_SUITE_P(
    Databases, PowerCutTest,
    testing::Values(
        PowerCutCase{"HashInPlace", "casket.mvh",
                     With(kSmallHash, "file", "PositionalParallelFile"), File::OPEN_DEFAULT},
        PowerCutCase{"HashInPlaceMapped", "casket.mvh", kSmallHash, File::OPEN_DEFAULT},
        PowerCutCase{"HashAppending", "casket.mvh",
                     With(With(kSmallHash, "update_mode", "appending"), "file",
                          "PositionalAtomicFile"),
                     File::OPEN_DEFAULT},
        PowerCutCase{"HashSyncHard", "casket.mvh",
                     With(kSmallHash, "file", "PositionalParallelFile"), File::OPEN_SYNC_HARD},
        PowerCutCase{"BabyFile", "casket.mvmb", {},
                     File::OPEN_DEFAULT}),
    [](const testing::TestParamInfo<PowerCutCase>& info) { return info.param.name; });

}  // namespace
}  // namespace morvel
