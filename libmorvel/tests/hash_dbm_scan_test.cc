// Walks over a hash database while it changes: iterators and ProcessEach read
// the in-place mode's records in file order, and records moved across the
// walk's position by overwrites, by the reuse of free blocks, or by a Rebuild
// must still be handed out exactly once.

#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "morvel/file.h"
#include "morvel/hash_dbm.h"
#include "hash_dbm_test_util.h"

namespace morvel {
namespace {

using hash_test::TempDir;

constexpr int kStable = 1500;

std::string StableKey(int i) { return "stable" + std::to_string(i); }

// A value of |key| whose size varies, so that overwrites free blocks of many
// sizes and new versions land both ahead of and behind a walk.
std::string ValueOf(const std::string& key, std::mt19937& rng) {
  return key + ":" + std::string(rng() % 200, 'v');
}

class HashDBMScanTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ASSERT_EQ(Status::SUCCESS,
              dbm_.OpenAdvanced(dir_.Path("scan.mvh"), true, File::OPEN_TRUNCATE,
                                {{"num_buckets", "97"}, {"update_mode", GetParam()}}));
    std::mt19937 rng(1);
    for (int i = 0; i < kStable; i++) {
      ASSERT_EQ(Status::SUCCESS, dbm_.Set(StableKey(i), ValueOf(StableKey(i), rng)));
    }
  }

  // Overwrites stable records and adds and removes others from another
  // thread until |*stop|.
  std::thread StartWriter(std::atomic<bool>* stop, std::atomic<int>* failures) {
    return std::thread([this, stop, failures] {
      std::mt19937 rng(2);
      while (!*stop) {
        const std::string key = StableKey(rng() % kStable);
        if (!dbm_.Set(key, ValueOf(key, rng)).IsOK()) (*failures)++;
        const std::string other = "other" + std::to_string(rng() % 200);
        const Status status = rng() % 2 == 0 ? dbm_.Set(other, ValueOf(other, rng))
                                             : dbm_.Remove(other);
        if (!status.IsOK() && status != Status::NOT_FOUND_ERROR) (*failures)++;
      }
    });
  }

  TempDir dir_;
  HashDBM dbm_;
};

// Every stable record once, with a value it had, however the walk is made.
TEST_P(HashDBMScanTest, WalksUnderConcurrentOverwrites) {
  enum Walk { kStep, kGetNext, kEachReadOnly, kEachWritable };
  for (const Walk walk : {kStep, kGetNext, kEachReadOnly, kEachWritable}) {
    SCOPED_TRACE(walk);
    std::atomic<bool> stop(false);
    std::atomic<int> failures(0);
    std::thread writer = StartWriter(&stop, &failures);
    std::map<std::string, int> seen;
    const auto visit = [&](const std::string& key, const std::string& value) {
      if (key.rfind("stable", 0) == 0) {
        seen[key]++;
        EXPECT_EQ(key + ":", value.substr(0, key.size() + 1));
      }
    };
    for (int round = 0; round < 3; round++) {
      seen.clear();
      if (walk == kStep || walk == kGetNext) {
        auto iter = dbm_.MakeIterator();
        ASSERT_EQ(Status::SUCCESS, iter->First());
        std::string key, value;
        while (true) {
          const Status status =
              walk == kStep ? iter->Step(&key, &value) : iter->Get(&key, &value);
          if (status == Status::NOT_FOUND_ERROR) break;
          ASSERT_EQ(Status::SUCCESS, status);
          visit(key, value);
          if (walk == kGetNext) {
            ASSERT_EQ(Status::SUCCESS, iter->Next());
          }
        }
      } else {
        const bool writable = walk == kEachWritable;
        ASSERT_EQ(Status::SUCCESS,
                  dbm_.ProcessEach(
                      [&](std::string_view key, std::string_view value) -> std::string_view {
                        visit(std::string(key), std::string(value));
                        return DBM::RecordProcessor::NOOP;
                      },
                      writable));
      }
      ASSERT_EQ(static_cast<size_t>(kStable), seen.size());
      for (const auto& [key, count] : seen) EXPECT_EQ(1, count) << key;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(0, failures.load());
  }
}

// A ProcessEach that rewrites every record moves every record during its own
// walk, and one that removes every other leaves exactly the rest.
TEST_P(HashDBMScanTest, ProcessEachMovingEveryRecord) {
  std::map<std::string, int> seen;
  ASSERT_EQ(Status::SUCCESS,
            dbm_.ProcessEach(
                [&](std::string_view key, std::string_view value) -> std::string_view {
                  seen[std::string(key)]++;
                  static thread_local std::string grown;
                  grown = std::string(value) + "+grown";
                  return grown;
                },
                true));
  ASSERT_EQ(static_cast<size_t>(kStable), seen.size());
  for (const auto& [key, count] : seen) EXPECT_EQ(1, count) << key;
  int removed = 0;
  ASSERT_EQ(Status::SUCCESS,
            dbm_.ProcessEach(
                [&](std::string_view key, std::string_view value) -> std::string_view {
                  EXPECT_EQ("+grown", value.substr(value.size() - 6)) << key;
                  if (removed++ % 2 == 0) return DBM::RecordProcessor::REMOVE;
                  static thread_local std::string shrunk;
                  shrunk = std::string(key) + ":";
                  return shrunk;
                },
                true));
  EXPECT_EQ(kStable, removed);
  EXPECT_EQ(kStable / 2, dbm_.CountSimple());
  std::map<std::string, std::string> left = hash_test::Dump(&dbm_);
  EXPECT_EQ(static_cast<size_t>(kStable / 2), left.size());
  for (const auto& [key, value] : left) EXPECT_EQ(key + ":", value);
}

// A Rebuild in the middle of walks, after overwrites of records read and not
// yet read: the walks go on in the new file and each still sees every record
// once. Two walks at once take both ways a walk is carried over.
TEST_P(HashDBMScanTest, RebuildInTheMiddleOfWalks) {
  for (const std::string buckets : {"97", "1001"}) {
    // A walk in bucket order (the appending mode) keeps its place only while
    // the bucket count stays.
    if (std::string(GetParam()) == "appending" && buckets != "97") continue;
    SCOPED_TRACE(buckets);
    std::vector<std::unique_ptr<DBM::Iterator>> iters;
    std::vector<std::map<std::string, int>> seen(2);
    std::string key, value;
    for (int w = 0; w < 2; w++) {
      iters.push_back(dbm_.MakeIterator());
      ASSERT_EQ(Status::SUCCESS, iters[w]->First());
      for (int i = 0; i < (w == 0 ? 400 : 900); i++) {
        ASSERT_EQ(Status::SUCCESS, iters[w]->Step(&key, &value));
        seen[w][key]++;
      }
    }
    std::mt19937 rng(5);
    for (int i = 0; i < 300; i++) {
      const std::string stable = StableKey(rng() % kStable);
      ASSERT_EQ(Status::SUCCESS, dbm_.Set(stable, ValueOf(stable, rng)));
    }
    ASSERT_EQ(Status::SUCCESS, dbm_.RebuildAdvanced({{"num_buckets", buckets}}));
    for (int i = 0; i < 300; i++) {
      const std::string stable = StableKey(rng() % kStable);
      ASSERT_EQ(Status::SUCCESS, dbm_.Set(stable, ValueOf(stable, rng)));
    }
    for (int w = 0; w < 2; w++) {
      Status status;
      while ((status = iters[w]->Step(&key, &value)).IsOK()) seen[w][key]++;
      EXPECT_EQ(Status::NOT_FOUND_ERROR, status);
      EXPECT_EQ(static_cast<size_t>(kStable), seen[w].size()) << w;
      for (const auto& [k, count] : seen[w]) EXPECT_EQ(1, count) << w << " " << k;
    }
  }
}

// Keys removed after the walk handed them out and then set again: the new
// record lands ahead of the walk (at the end of the file, as freed space is
// not reused before a sync), and the walk must not hand the key out twice.
TEST_P(HashDBMScanTest, KeyRemovedAndSetAgainIsNotHandedOutTwice) {
  std::unique_ptr<DBM::Iterator> iter = dbm_.MakeIterator();
  ASSERT_EQ(Status::SUCCESS, iter->First());
  std::map<std::string, int> seen;
  std::string key, value;
  for (int i = 0; i < kStable / 2; i++) {
    ASSERT_EQ(Status::SUCCESS, iter->Step(&key, &value));
    seen[key]++;
  }
  for (const auto& [handed_out, count] : std::map<std::string, int>(seen)) {
    ASSERT_EQ(Status::SUCCESS, dbm_.Remove(handed_out));
    ASSERT_EQ(Status::SUCCESS, dbm_.Set(handed_out, "again"));
  }
  Status status;
  while ((status = iter->Step(&key, &value)).IsOK()) seen[key]++;
  EXPECT_EQ(Status::NOT_FOUND_ERROR, status);
  EXPECT_EQ(static_cast<size_t>(kStable), seen.size());
  for (const auto& [k, count] : seen) EXPECT_EQ(1, count) << k;
}

INSTANTIATE_TEST_SUITE_P(Modes, HashDBMScanTest, ::testing::Values("in_place", "appending"));

}  // namespace
}  // namespace morvel
