// The hash database's barriers, each shown by the power cuts that break it
// without one: every state a cut could leave is opened and checked against
// what Synchronize(true) acknowledged.

#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "hash_dbm_test_util.h"
#include "morvel/hash_dbm.h"
#include "powercut_file.h"

namespace morvel {
namespace {

using powercut::Workload;

struct BarrierCase {
  const char* name;
  // What must hold, and what breaks it.
  std::function<Status(Workload*)> script;
  const char* update_mode;
  int32_t options;
};

class HashPowerCutTest : public testing::TestWithParam<BarrierCase> {};

TEST_P(HashPowerCutTest, NoCutLosesWhatWasSynchronized) {
  const BarrierCase& param = GetParam();
  hash_test::TempDir work;
  hash_test::TempDir check;
  powercut::RunConfig config;
  config.db_name = "casket.mvh";
  config.params = {{"num_buckets", "4"},
                   {"file", "PositionalParallelFile"},
                   {"update_mode", param.update_mode}};
  config.open_options = param.options;
  config.dbm_factory = [] { return std::make_unique<HashDBM>(); };
  config.script = param.script;
  config.keys = {"a", "b", "c", "d", "e"};
  config.replay.num_subsets = 4;
  config.replay.num_drops = 4;
  config.replay.num_torn = 2;
  const powercut::Tally tally = powercut::RunPowerCut(config, work.Path(""), check.Path(""));
  EXPECT_GT(tally.distinct, 0);
  EXPECT_EQ(0, tally.Faults()) << tally.Summary();
}

const std::string kLong(700, 'x');

Status UpdateAfterSync(Workload* w) {
  // The synchronized version of "a" must outlive an update that is not.
  Status status = w->Set("a", "first" + kLong);
  status |= w->Set("b", "bee");
  status |= w->Sync();
  status |= w->Set("a", "second" + kLong);
  status |= w->Remove("b");
  return status;
}

Status ReuseAfterUpdate(Workload* w) {
  // The space "a" had is taken by "c" only once the move of "a" is durable.
  Status status = w->Set("a", "first" + kLong);
  status |= w->Sync();
  status |= w->Set("a", "second");
  status |= w->Set("c", "third" + kLong);
  status |= w->Set("d", "fourth" + kLong);
  status |= w->Sync();
  status |= w->Set("a", "fifth" + kLong);
  status |= w->Set("e", "sixth" + kLong);
  return status;
}

Status ChangesThenClose(Workload* w) {
  // Close's clean mark must not reach the disk before what it covers.
  Status status = w->Set("a", "first" + kLong);
  status |= w->Set("b", "bee");
  status |= w->Sync();
  status |= w->Set("a", "second" + kLong);
  status |= w->Set("c", "sea" + kLong);
  return status;
}

Status OneSync(Workload* w) {
  // A new file's name must survive with what was synchronized into it.
  Status status = w->Set("a", "first");
  status |= w->Sync();
  return status;
}

Status Nothing(Workload*) {
  // A cut inside the creation leaves a file that the next open accepts.
  return Status();
}

Status RebuildBetween(Workload* w) {
  Status status = w->Set("a", "first" + kLong);
  status |= w->Set("b", "bee");
  status |= w->Sync();
  status |= w->Set("a", "second");
  status |= w->dbm()->Rebuild();
  status |= w->Set("c", "sea");
  status |= w->Sync();
  return status;
}

INSTANTIATE_TEST_SUITE_P(
    Barriers, HashPowerCutTest,
    testing::Values(
        BarrierCase{"UpdateAfterSync", UpdateAfterSync, "in_place", File::OPEN_DEFAULT},
        BarrierCase{"UpdateAfterSyncHard", UpdateAfterSync, "in_place", File::OPEN_SYNC_HARD},
        BarrierCase{"ReuseAfterUpdate", ReuseAfterUpdate, "in_place", File::OPEN_DEFAULT},
        BarrierCase{"ChangesThenClose", ChangesThenClose, "in_place", File::OPEN_DEFAULT},
        BarrierCase{"ChangesThenCloseAppending", ChangesThenClose, "appending",
                    File::OPEN_DEFAULT},
        BarrierCase{"NewFile", OneSync, "in_place", File::OPEN_DEFAULT},
        BarrierCase{"Creation", Nothing, "in_place", File::OPEN_DEFAULT},
        BarrierCase{"Rebuild", RebuildBetween, "in_place", File::OPEN_DEFAULT}),
    [](const testing::TestParamInfo<BarrierCase>& info) { return info.param.name; });

}  // namespace
}  // namespace morvel
