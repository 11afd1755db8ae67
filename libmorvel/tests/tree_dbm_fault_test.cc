// TreeDBM write-back cut short: a Synchronize whose writes stop at any point
// (every later write failing, as when the process dies there) leaves a file
// that restores to every record as of the previous Synchronize or with a value
// it was given after it. The changes between the two split and merge leaves,
// so records move between pages while their pages wait to be written.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "fault_shim.h"
#include "morvel/file.h"
#include "morvel/hash_dbm.h"
#include "morvel/tree_dbm.h"
#include "test_util.h"

namespace {

using morvel::File;
using morvel::ParamMap;
using morvel::Status;
using morvel::TreeDBM;

class TreeWriteBackTest : public morvel_test::TempDirTest {};

// Positional files write with pwrite, which the shim counts and fails.
const ParamMap kParams = {
    {"max_page_size", "256"}, {"max_branches", "6"}, {"file", "PositionalParallelFile"}};

std::string Key(int i) {
  char buf[16];
  snprintf(buf, sizeof(buf), "k%06d", i);
  return buf;
}

// The synchronized records, then the changes after them: each key maps to
// every value it had since (nullopt: removed).
struct History {
  std::map<std::string, std::string> synced;
  std::map<std::string, std::set<std::optional<std::string>>> since;
};

// Makes a synchronized tree at |path|, then changes it in memory (no write
// happens: the cache holds the whole tree) and returns the open database.
void MakeChangedTree(const std::string& path, TreeDBM* dbm, History* history) {
  ASSERT_TRUE(dbm->OpenAdvanced(path, true, File::OPEN_TRUNCATE, kParams).IsOK());
  std::mt19937 rng(5);
  for (int i = 0; i < 1500; i++) {
    const std::string key = Key(rng() % 3000);
    const std::string value(rng() % 30, 'a' + i % 26);
    ASSERT_TRUE(dbm->Set(key, value).IsOK());
    history->synced[key] = value;
  }
  ASSERT_TRUE(dbm->Synchronize(false).IsOK());
  for (int i = 0; i < 3000; i++) {
    const std::string key = Key(rng() % 3000);
    if (rng() % 3 == 0) {
      dbm->Remove(key);
      history->since[key].insert(std::nullopt);
    } else {
      const std::string value(rng() % 30, 'A' + i % 26);
      ASSERT_TRUE(dbm->Set(key, value).IsOK());
      history->since[key].insert(value);
    }
  }
}

TEST_F(TreeWriteBackTest, SynchronizeCutShortKeepsEverySynchronizedRecord) {
  const std::string path = Path("tree.mvt");
  const std::string copy = Path("copy.mvt");
  // Counts the writes of a whole Synchronize.
  long num_calls = 0;
  {
    TreeDBM dbm;
    History history;
    MakeChangedTree(path, &dbm, &history);
    FaultArm(0, FAULT_ONCE);
    ASSERT_TRUE(dbm.Synchronize(false).IsOK());
    num_calls = FaultCalls();
    FaultDisarm();
    ASSERT_TRUE(dbm.Close().IsOK());
  }
  ASSERT_GT(num_calls, 100);
  const long step = std::max<long>(1, num_calls / 60);
  for (long fail_at = 1; fail_at <= num_calls; fail_at += step) {
    TreeDBM dbm;
    History history;
    MakeChangedTree(path, &dbm, &history);
    FaultArm(fail_at, FAULT_STICKY);
    EXPECT_FALSE(dbm.Synchronize(false).IsOK()) << fail_at;
    FaultDisarm();
    // The file as the failed writes left it, restored as after a crash.
    std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove(copy + ".journal");
    if (std::filesystem::exists(path + ".journal")) {
      std::filesystem::copy_file(path + ".journal", copy + ".journal");
    }
    TreeDBM restored;
    ASSERT_TRUE(restored.OpenAdvanced(copy, true, 0, kParams).IsOK()) << fail_at;
    EXPECT_TRUE(restored.IsHealthy());
    EXPECT_FALSE(std::filesystem::exists(copy + ".tmp.rebuild"));
    std::set<std::string> keys;
    for (const auto& rec : history.synced) keys.insert(rec.first);
    for (const auto& rec : history.since) keys.insert(rec.first);
    int64_t found = 0;
    for (const auto& key : keys) {
      std::string value;
      const Status status = restored.Get(key, &value);
      ASSERT_TRUE(status.IsOK() || status == Status::NOT_FOUND_ERROR) << key;
      const std::optional<std::string> got =
          status.IsOK() ? std::optional<std::string>(value) : std::nullopt;
      found += got.has_value();
      const auto synced = history.synced.find(key);
      const std::optional<std::string> before =
          synced == history.synced.end() ? std::nullopt
                                         : std::optional<std::string>(synced->second);
      const auto later = history.since.find(key);
      const bool ok = got == before ||
                      (later != history.since.end() && later->second.count(got) > 0);
      ASSERT_TRUE(ok) << "write " << fail_at << " of " << num_calls << ": " << key
                      << (got ? " found " + *got : " missing");
    }
    EXPECT_EQ(restored.CountSimple(), found);
    ASSERT_TRUE(restored.Close().IsOK());
    dbm.Close();
  }
}

}  // namespace

namespace {

using Records = std::map<std::string, std::string>;

constexpr const char* kModeNames[] = {"once", "sticky", "torn"};

// Every record of the tree at |path|, opened writable (which restores it).
Status LoadTree(const std::string& path, const ParamMap& params, Records* records) {
  records->clear();
  TreeDBM dbm;
  Status status = dbm.OpenAdvanced(path, true, 0, params);
  if (!status.IsOK()) return status;
  status = dbm.ProcessEach(
      [&](std::string_view key, std::string_view value) -> std::string_view {
        records->emplace(key, value);
        return morvel::DBM::RecordProcessor::NOOP;
      },
      false);
  if (status.IsOK() && dbm.CountSimple() != static_cast<int64_t>(records->size())) {
    status = Status(Status::BROKEN_DATA_ERROR, "Count disagrees with the records walked");
  }
  status |= dbm.Close();
  return status;
}

// One operation on an open tree. |prepare| changes it in memory first;
// |durable|: success of |run| alone makes the change durable (else it takes a
// successful Close as well).
struct TreeOperation {
  const char* name;
  bool durable;
  std::function<void(TreeDBM*, Records*)> prepare;
  std::function<Status(TreeDBM*)> run;
};

void ChangeSome(TreeDBM* dbm, Records* post) {
  for (int i = 0; i < 60; i += 3) {
    const std::string key = Key(i);
    if (i % 2 == 0) {
      dbm->Remove(key);
      post->erase(key);
    } else {
      const std::string value(i % 40 + 1, 'x');
      ASSERT_TRUE(dbm->Set(key, value).IsOK());
      (*post)[key] = value;
    }
  }
  for (int i = 1000; i < 1040; i++) {
    ASSERT_TRUE(dbm->Set(Key(i), "new").IsOK());
    (*post)[Key(i)] = "new";
  }
}

const TreeOperation kTreeOperations[] = {
    {"synchronize_hard", true, ChangeSome, [](TreeDBM* dbm) { return dbm->Synchronize(true); }},
    {"synchronize_soft", false, ChangeSome, [](TreeDBM* dbm) { return dbm->Synchronize(false); }},
    {"close_only", false, ChangeSome, [](TreeDBM*) { return Status(); }},
    {"rebuild", true, ChangeSome, [](TreeDBM* dbm) { return dbm->Rebuild(); }},
    {"clear", true,
     [](TreeDBM*, Records* post) { post->clear(); },
     [](TreeDBM* dbm) {
       Status status = dbm->Clear();
       if (status.IsOK()) status = dbm->Synchronize(true);
       return status;
     }},
};

// In memory where it can: every call runs for real unless it is the one
// failed, and synchronizing there costs nothing.
class TreeFaultTest : public morvel_test::TempDirTest {
 protected:
  void SetUp() override {
    char tmpl[] = "/dev/shm/morvel-fault-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (dir == nullptr) {
      morvel_test::TempDirTest::SetUp();
      return;
    }
    dir_ = dir;
  }
};

// Whichever write, sync, truncation or rename of an operation fails (once,
// for good, or torn), the tree reopened afterwards holds the state before the
// operation or after it, exactly; one that reported success, the state after.
TEST_F(TreeFaultTest, EveryFailedCallLeavesPreOrPostState) {
  const std::string base_path = Path("base.mvt");
  const std::string path = Path("db.mvt");
  Records base;
  {
    TreeDBM dbm;
    ASSERT_TRUE(dbm.OpenAdvanced(base_path, true, File::OPEN_TRUNCATE, kParams).IsOK());
    for (int i = 0; i < 300; i++) {
      base[Key(i)] = std::string(i % 50, 'b');
      ASSERT_TRUE(dbm.Set(Key(i), base[Key(i)]).IsOK());
    }
    ASSERT_TRUE(dbm.Close().IsOK());
  }
  int failures_seen = 0;
  for (const TreeOperation& op : kTreeOperations) {
    auto attempt = [&](long fail_at, int mode, Records* post, Status* op_status,
                       Status* close_status) {
      std::filesystem::remove(path + ".journal");
      std::filesystem::copy_file(base_path, path,
                                 std::filesystem::copy_options::overwrite_existing);
      TreeDBM dbm;
      ASSERT_TRUE(dbm.OpenAdvanced(path, true, 0, kParams).IsOK());
      *post = base;
      op.prepare(&dbm, post);
      FaultArm(fail_at, mode);
      *op_status = op.run(&dbm);
      *close_status = dbm.Close();
      FaultDisarm();
    };
    Records post;
    Status op_status, close_status;
    attempt(0, FAULT_ONCE, &post, &op_status, &close_status);
    const long num_calls = FaultCalls();
    ASSERT_TRUE(op_status.IsOK()) << op.name << ": " << op_status;
    ASSERT_TRUE(close_status.IsOK()) << op.name << ": " << close_status;
    ASSERT_GT(num_calls, 0) << op.name;
    for (int mode = FAULT_ONCE; mode <= FAULT_TORN; ++mode) {
      for (long fail_at = 1; fail_at <= num_calls; ++fail_at) {
        attempt(fail_at, mode, &post, &op_status, &close_status);
        SCOPED_TRACE(std::string(op.name) + ", " + kModeNames[mode] + " failure of call " +
                     std::to_string(fail_at) + " of " + std::to_string(num_calls) + " (" +
                     (FaultFailedCall() ? FaultFailedCall() : "nothing") +
                     "); operation: " + morvel::ToString(op_status) +
                     "; close: " + morvel::ToString(close_status));
        if (!op_status.IsOK() || !close_status.IsOK()) ++failures_seen;
        Records found;
        const Status status = LoadTree(path, kParams, &found);
        if (!status.IsOK()) {
          ADD_FAILURE() << "reopen: " << status;
          continue;
        }
        const bool acknowledged = op_status.IsOK() && (op.durable || close_status.IsOK());
        if (acknowledged) {
          EXPECT_EQ(found, post) << "an acknowledged change is missing";
        } else {
          EXPECT_TRUE(found == base || found == post)
              << "neither the state before nor after: " << found.size() << " records";
        }
        EXPECT_FALSE(std::filesystem::exists(path + ".tmp.rebuild"));
      }
    }
  }
  EXPECT_GT(failures_seen, 0);
}

// The first open of a new tree cut short by a failing call anywhere leaves a
// file that the next open takes as new, never "not a tree database".
TEST_F(TreeFaultTest, FirstOpenCutShortIsMadeAnew) {
  const std::string path = Path("new.mvt");
  auto attempt = [&](long fail_at, int mode) {
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".journal");
    TreeDBM dbm;
    FaultArm(fail_at, mode);
    const Status status = dbm.OpenAdvanced(path, true, 0, kParams);
    if (status.IsOK()) dbm.Close();
    FaultDisarm();
    return status;
  };
  // The calls that make the inner database's own new file come first; a
  // failure among them is the inner database's concern.
  long inner_calls = 0;
  {
    morvel::HashDBM hdb;
    FaultArm(0, FAULT_ONCE);
    ASSERT_TRUE(hdb.OpenAdvanced(Path("inner.mvh"), true, 0,
                                 {{"file", "PositionalParallelFile"}, {"num_buckets", "131101"}})
                    .IsOK());
    inner_calls = FaultCalls();
    FaultDisarm();
    ASSERT_TRUE(hdb.Close().IsOK());
  }
  ASSERT_TRUE(attempt(0, FAULT_ONCE).IsOK());
  const long num_calls = FaultCalls();
  ASSERT_GT(num_calls, inner_calls);
  for (int mode = FAULT_ONCE; mode <= FAULT_TORN; ++mode) {
    for (long fail_at = inner_calls + 1; fail_at <= num_calls; ++fail_at) {
      const Status opened = attempt(fail_at, mode);
      SCOPED_TRACE(std::string(kModeNames[mode]) + " failure of call " +
                   std::to_string(fail_at) + " of " + std::to_string(num_calls) +
                   "; open: " + morvel::ToString(opened));
      if (!std::filesystem::exists(path)) continue;
      TreeDBM dbm;
      const Status status = dbm.OpenAdvanced(path, true, 0, kParams);
      ASSERT_TRUE(status.IsOK()) << status;
      EXPECT_EQ(dbm.CountSimple(), 0);
      EXPECT_TRUE(dbm.Set("a", "1").IsOK());
      EXPECT_TRUE(dbm.Close().IsOK());
    }
  }
}

}  // namespace
