/*
 * Exercises the ordered, file-backed TreeDBM through the generic DBM interface: record operations,
 * two-way iteration, jumps, key comparators, rebuilds, crash recovery, damaged pages, concurrency
 * and use through PolyDBM and ShardDBM. Most tests keep a std::map beside the database and compare
 * the two with ExpectSameRecords, which checks the count and then walks both directions. Damage
 * and crash tests open the same file as a HashDBM, read or overwrite page records keyed by 8-byte
 * big-endian page ids, and then reopen it as a TreeDBM. Page counts and tree shape are read back
 * as strings through InspectItem. Files are named through Path from the TempDirTest fixture.
 */
#include "morvel/tree_dbm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "morvel/dbm_util.h"
#include "morvel/file.h"
#include "morvel/hash_dbm.h"
#include "morvel/mem_dbm.h"
#include "morvel/poly_dbm.h"
#include "morvel/shard_dbm.h"
#include "morvel/str_util.h"
#include "test_util.h"

namespace morvel {
namespace {

// Adds nothing of its own; tests name their files through Path from TempDirTest.
class TreeDBMTest : public morvel_test::TempDirTest {};

// Scans the Inspect() pairs linearly and returns the first value whose name matches, or an empty
// string when none does. A missing numeric item would therefore make the std::stoll calls below
// throw rather than compare.
std::string InspectItem(DBM* dbm, const std::string& name) {
  for (const auto& item : dbm->Inspect()) {
    if (item.first == name) return item.second;
  }
  return "";
}

// Walks the whole database forwards and backwards with an iterator.
void ExpectSameRecords(DBM* dbm, const std::map<std::string, std::string>& expected) {
  // The count is checked first, so a database holding extra records beyond those walked fails even
  // when the walked records all agree.
  ASSERT_EQ(dbm->CountSimple(), static_cast<int64_t>(expected.size()));
  auto iter = dbm->MakeIterator();
  // First must succeed even on an empty database, which the calls with {} rely on; Get then
  // reports NOT_FOUND_ERROR at once.
  ASSERT_TRUE(iter->First().IsOK());
  std::string key, value;
  for (const auto& rec : expected) {
    ASSERT_TRUE(iter->Get(&key, &value).IsOK()) << rec.first;
    ASSERT_EQ(key, rec.first);
    ASSERT_EQ(value, rec.second);
    ASSERT_TRUE(iter->Next().IsOK());
  }
  // After Next from the last record the cursor is past the end, so Get must fail rather than
  // repeat the last record.
  EXPECT_EQ(iter->Get(&key), Status::NOT_FOUND_ERROR);
  ASSERT_TRUE(iter->Last().IsOK());
  for (auto it = expected.rbegin(); it != expected.rend(); ++it) {
    ASSERT_TRUE(iter->Get(&key).IsOK()) << it->first;
    ASSERT_EQ(key, it->first);
    ASSERT_TRUE(iter->Previous().IsOK());
  }
  // Previous from the first record also moves off the end, so Get fails the same way in this
  // direction.
  EXPECT_EQ(iter->Get(&key), Status::NOT_FOUND_ERROR);
}

// Checks each basic record operation once, then checks after a read-only reopen that exactly the
// surviving records were written to the file.
TEST_F(TreeDBMTest, RecordOperationsPersistAcrossReopen) {
  const std::string path = Path("a.mvt");
  {
    TreeDBM dbm;
    ASSERT_TRUE(dbm.Open(path, true).IsOK());
    EXPECT_TRUE(dbm.IsOrdered());
    EXPECT_TRUE(dbm.IsHealthy());
    ASSERT_TRUE(dbm.Set("b", "2").IsOK());
    ASSERT_TRUE(dbm.Set("a", "1").IsOK());
    // Set with overwrite false on an existing key fails with DUPLICATION_ERROR and keeps "1", as
    // the check after the reopen shows.
    EXPECT_EQ(dbm.Set("a", "x", false), Status::DUPLICATION_ERROR);
    // Append joins the old and new value with the delimiter, giving "2,3".
    ASSERT_TRUE(dbm.Append("b", "3", ",").IsOK());
    // An empty value is still a record: the first Remove succeeds and returns it through old, and
    // the second finds nothing.
    ASSERT_TRUE(dbm.Set("c", "").IsOK());
    std::string old;
    ASSERT_TRUE(dbm.Remove("c", &old).IsOK());
    EXPECT_EQ(dbm.Remove("c"), Status::NOT_FOUND_ERROR);
    int64_t current = 0;
    // Increment on an absent key starts from zero; the value is stored as a big-endian integer,
    // which is why the expected value after the reopen is IntToStrBigEndian(5).
    ASSERT_TRUE(dbm.Increment("n", 5, &current).IsOK());
    EXPECT_EQ(current, 5);
    std::string key;
    // PopFirst takes and removes the smallest key under lexical order ("a" before "b" and "n");
    // the next line puts it back.
    ASSERT_TRUE(dbm.PopFirst(&key).IsOK());
    EXPECT_EQ(key, "a");
    ASSERT_TRUE(dbm.Set("a", "1").IsOK());
    ASSERT_TRUE(dbm.Close().IsOK());
    // After Close every operation is refused with PRECONDITION_ERROR instead of touching a closed
    // file.
    EXPECT_EQ(dbm.Get("a"), Status::PRECONDITION_ERROR);
  }
  TreeDBM dbm;
  ASSERT_TRUE(dbm.Open(path, false).IsOK());
  EXPECT_TRUE(dbm.IsHealthy());
  ExpectSameRecords(&dbm, {{"a", "1"}, {"b", "2,3"}, {"n", IntToStrBigEndian(5)}});
  // The second open is read-only, so writes are refused with PRECONDITION_ERROR.
  EXPECT_EQ(dbm.Set("z", "z"), Status::PRECONDITION_ERROR);
  EXPECT_EQ(InspectItem(&dbm, "class"), "TreeDBM");
  EXPECT_EQ(InspectItem(&dbm, "key_comparator"), "LexicalKeyComparator");
  // Three records: "a", "b" and "n"; "c" was removed.
  EXPECT_EQ(InspectItem(&dbm, "num_records"), "3");
}

TEST_F(TreeDBMTest, ManyRandomKeysInOrderBothWaysAndBalancedAfterRemovals) {
  const std::string path = Path("many.mvt");
  // A fixed seed keeps the million keys, and the later shuffle, the same on every run.
  std::mt19937_64 rng(7);
  std::map<std::string, std::string> expected;
  {
    TreeDBM dbm;
    ASSERT_TRUE(dbm.Open(path, true, File::OPEN_TRUNCATE).IsOK());
    // Loops until there are a million distinct keys; a repeated random number overwrites the same
    // key in both the map and the database, so it does not count.
    while (expected.size() < 1000000) {
      // The 64-bit number is encoded big-endian, and both std::map and the lexical comparator
      // order these strings bytewise, so the two orders agree.
      const std::string key = IntToStrBigEndian(rng());
      const std::string value = std::to_string(expected.size());
      expected[key] = value;
      ASSERT_TRUE(dbm.Set(key, value).IsOK());
    }
    ExpectSameRecords(&dbm, expected);
    ASSERT_TRUE(dbm.Close().IsOK());
  }
  TreeDBM dbm;
  // Reopened writable, so the removals below run on pages that were loaded back from the file.
  ASSERT_TRUE(dbm.Open(path, true).IsOK());
  ExpectSameRecords(&dbm, expected);
  const int64_t leaves_full = std::stoll(InspectItem(&dbm, "num_leaf_pages"));
  std::vector<std::string> keys;
  for (const auto& rec : expected) keys.push_back(rec.first);
  // Shuffling with the same generator picks a random half of the keys to remove after the resize.
  std::shuffle(keys.begin(), keys.end(), rng);
  keys.resize(keys.size() / 2);
  for (const auto& key : keys) {
    ASSERT_TRUE(dbm.Remove(key).IsOK());
    expected.erase(key);
  }
  ExpectSameRecords(&dbm, expected);
  // Removing half the keys at random merges leaves: fewer pages, same depth
  // bound as a fresh tree of that size.
  const int64_t leaves_half = std::stoll(InspectItem(&dbm, "num_leaf_pages"));
  EXPECT_LT(leaves_half, leaves_full);
  // Merging must not overshoot: half the records still need at least a quarter of the leaves that
  // held them all.
  EXPECT_GE(leaves_half, leaves_full / 4);
  // A tree of a million records must stay at most three levels deep even after the removals.
  EXPECT_LE(std::stoll(InspectItem(&dbm, "tree_level")), 3);
  // Removing everything leaves one empty root leaf.
  for (const auto& rec : expected) ASSERT_TRUE(dbm.Remove(rec.first).IsOK());
  // With every record gone the tree must shrink back to a single root leaf and no inner pages.
  EXPECT_EQ(InspectItem(&dbm, "tree_level"), "1");
  EXPECT_EQ(InspectItem(&dbm, "num_leaf_pages"), "1");
  EXPECT_EQ(InspectItem(&dbm, "num_inner_pages"), "0");
  ExpectSameRecords(&dbm, {});
}

// Random operations against a std::map, with small pages so that splits and
// merges happen at every level, and reopens in between.
TEST_F(TreeDBMTest, RandomOperationsMatchAModel) {
  const std::string path = Path("model.mvt");
  // 256-byte pages and four branches per inner page make splits and merges frequent, and one
  // cached page forces constant loading from the file.
  const ParamMap params = {{"max_page_size", "256"}, {"max_branches", "4"},
                           {"max_cached_pages", "1"}};
  std::mt19937 rng(11);
  std::map<std::string, std::string> model;
  // Keys come from only 5000 values, so Remove, Get and jumps often hit existing keys.
  auto rand_key = [&] { return "k" + std::to_string(rng() % 5000); };
  // Six rounds reopen the same file with the model carried over, so every round starts from what
  // the previous Close left behind.
  for (int round = 0; round < 6; round++) {
    TreeDBM dbm;
    ASSERT_TRUE(dbm.OpenAdvanced(path, true, 0, params).IsOK()) << round;
    // One iterator is kept through all the writes of a round, so jumps run on a tree that changes
    // between calls.
    auto iter = dbm.MakeIterator();
    for (int i = 0; i < 6000; i++) {
      const std::string key = rand_key();
      // Set has two of the six cases, so the tree grows on the whole while removals still merge
      // pages.
      switch (rng() % 6) {
        case 0:
        case 1: {
          // The value length runs from 0 to 39, so empty values are covered.
          const std::string value(rng() % 40, 'a' + rng() % 26);
          ASSERT_TRUE(dbm.Set(key, value).IsOK());
          model[key] = value;
          break;
        }
        case 2: {
          const Status status = dbm.Remove(key);
          // Remove must succeed exactly when the model held the key.
          EXPECT_EQ(status.IsOK(), model.erase(key) == 1) << key;
          break;
        }
        case 3: {
          std::string value;
          const Status status = dbm.Get(key, &value);
          const auto it = model.find(key);
          ASSERT_EQ(status.IsOK(), it != model.end()) << key;
          if (it != model.end()) {
            EXPECT_EQ(value, it->second);
          }
          break;
        }
        case 4: {
          // JumpLower goes to the greatest key below the given key, or at it when inclusive. The
          // model gets the same key as the predecessor of upper_bound (inclusive) or lower_bound
          // (exclusive). For model {k1, k3} and key k3: inclusive gives k3, exclusive gives k1.
          const bool inclusive = rng() % 2;
          std::string found;
          ASSERT_TRUE(iter->JumpLower(key, inclusive).IsOK());
          auto it = inclusive ? model.upper_bound(key) : model.lower_bound(key);
          // No smaller key exists: JumpLower still returns OK and the cursor simply holds no
          // record.
          if (it == model.begin()) {
            EXPECT_EQ(iter->Get(&found), Status::NOT_FOUND_ERROR);
          } else {
            ASSERT_TRUE(iter->Get(&found).IsOK());
            EXPECT_EQ(found, std::prev(it)->first);
          }
          break;
        }
        case 5: {
          const bool inclusive = rng() % 2;
          std::string found;
          ASSERT_TRUE(iter->JumpUpper(key, inclusive).IsOK());
          // JumpUpper goes to the smallest key at or above (inclusive) or strictly above
          // (exclusive); lower_bound and upper_bound give the same in the model.
          auto it = inclusive ? model.lower_bound(key) : model.upper_bound(key);
          if (it == model.end()) {
            EXPECT_EQ(iter->Get(&found), Status::NOT_FOUND_ERROR);
          } else {
            ASSERT_TRUE(iter->Get(&found).IsOK());
            EXPECT_EQ(found, it->first);
          }
          break;
        }
      }
    }
    ExpectSameRecords(&dbm, model);
    // The cache keeps its bound (256 pages at least), dirty pages included.
    EXPECT_GT(std::stoll(InspectItem(&dbm, "num_leaf_pages")), 256);
    EXPECT_LE(std::stoll(InspectItem(&dbm, "num_cached_pages")), 256 + 128);
    // Odd rounds synchronize before Close and even rounds close directly, so both paths must
    // persist the data.
    if (round % 2 == 1) {
      ASSERT_TRUE(dbm.Synchronize(false).IsOK());
    }
    ASSERT_TRUE(dbm.Close().IsOK());
  }
  TreeDBM dbm;
  // A last read-only open with the same parameters must read everything the six rounds wrote.
  ASSERT_TRUE(dbm.OpenAdvanced(path, false, 0, params).IsOK());
  ExpectSameRecords(&dbm, model);
}

TEST_F(TreeDBMTest, ComparatorsOrderAsOnBabyDBMAndAreRecorded) {
  // Mixes decimal, hexadecimal, real-number, mixed-case, big-endian integer and float,
  // pair-encoded and empty keys, so each comparator meets keys it does not parse as well as keys
  // it does.
  const std::vector<std::string> keys = {
      "10", "9", "-3", "0x1F", "abc", "ABD", "2.5", "1e2", IntToStrBigEndian(-5),
      IntToStrBigEndian(7), FloatToStrBigEndian(-1.5), SerializeStrPair("a", "z"),
      SerializeStrPair("ab", "a"), "", "B"};
  const char* comparators[] = {
      "LexicalKeyComparator",      "LexicalCaseKeyComparator",     "DecimalKeyComparator",
      "HexadecimalKeyComparator",  "RealNumberKeyComparator",      "SignedBigEndianKeyComparator",
      "FloatBigEndianKeyComparator", "PairLexicalKeyComparator"};
  for (const char* name : comparators) {
    SCOPED_TRACE(name);
    const std::string path = Path(std::string(name) + ".mvt");
    BabyDBM baby;
    TreeDBM tree;
    // The BabyDBM opened with an empty path is the reference order that the tree must reproduce
    // for each comparator.
    ASSERT_TRUE(baby.OpenAdvanced("", true, 0, {{"key_comparator", name}}).IsOK());
    ASSERT_TRUE(tree.OpenAdvanced(path, true, 0,
                                  {{"key_comparator", name}, {"max_page_size", "256"}})
                    .IsOK());
    for (const auto& key : keys) {
      // Each value equals its key, so only the key order is compared.
      ASSERT_TRUE(baby.Set(key, key).IsOK());
      ASSERT_TRUE(tree.Set(key, key).IsOK());
    }
    // Collects keys until Get fails, ignoring the status of First and Next, so the result is
    // exactly what a walk hands out.
    auto collect = [](DBM* dbm) {
      std::vector<std::string> result;
      auto iter = dbm->MakeIterator();
      iter->First();
      std::string key;
      while (iter->Get(&key).IsOK()) {
        result.push_back(key);
        iter->Next();
      }
      return result;
    };
    const std::vector<std::string> expected = collect(&baby);
    EXPECT_EQ(collect(&tree), expected);
    ASSERT_TRUE(tree.Close().IsOK());
    // The recorded comparator is taken when none is given, and another one is
    // refused.
    ASSERT_TRUE(tree.Open(path, false).IsOK());
    EXPECT_EQ(InspectItem(&tree, "key_comparator"), name);
    EXPECT_EQ(collect(&tree), expected);
    ASSERT_TRUE(tree.Close().IsOK());
    // Picks a comparator that differs from the one recorded: "lexical" for the decimal file,
    // "decimal" for all the others.
    const char* other = std::string(name) == "DecimalKeyComparator" ? "lexical" : "decimal";
    // Opening with a comparator other than the recorded one fails with INVALID_ARGUMENT_ERROR, and
    // the database stays closed.
    EXPECT_EQ(tree.OpenAdvanced(path, true, 0, {{"key_comparator", other}}),
              Status::INVALID_ARGUMENT_ERROR);
    EXPECT_FALSE(tree.IsOpen());
  }
}

TEST_F(TreeDBMTest, IteratorMovesAndEditsAtTheCursor) {
  TreeDBM dbm;
  ASSERT_TRUE(dbm.OpenAdvanced(Path("it.mvt"), true, 0, {{"max_page_size", "256"}}).IsOK());
  auto iter = dbm.MakeIterator();
  // A new iterator has no position: Get and Next report NOT_FOUND_ERROR, and First on an empty
  // database succeeds without a record.
  EXPECT_EQ(iter->Get(), Status::NOT_FOUND_ERROR);
  EXPECT_EQ(iter->Next(), Status::NOT_FOUND_ERROR);
  ASSERT_TRUE(iter->First().IsOK());
  EXPECT_EQ(iter->Get(), Status::NOT_FOUND_ERROR);
  // Even keys "000" to "098", so odd keys are absent and test moves between records.
  for (int i = 0; i < 100; i += 2) {
    ASSERT_TRUE(dbm.Set(SPrintF("%03d", i), std::to_string(i)).IsOK());
  }
  std::string key, value;
  // Jump goes to the key or the next greater one; upper and lower follow the inclusive flag. For
  // example "011" jumps to "012", and lower from "000" finds nothing because "000" is the smallest
  // key.
  const struct {
    const char* move;
    const char* key;
    bool inclusive;
    const char* expected;  // null: no record
  } cases[] = {
      {"jump", "010", false, "010"},        {"jump", "011", false, "012"},
      {"jump", "999", false, nullptr},      {"upper", "010", false, "012"},
      {"upper", "010", true, "010"},        {"upper", "098", false, nullptr},
      {"lower", "010", false, "008"},       {"lower", "010", true, "010"},
      {"lower", "000", false, nullptr},     {"lower", "999", false, "098"},
  };
  for (const auto& c : cases) {
    const std::string move = c.move;
    const Status status = move == "jump"    ? iter->Jump(c.key)
                          : move == "upper" ? iter->JumpUpper(c.key, c.inclusive)
                                            : iter->JumpLower(c.key, c.inclusive);
    // Every move returns OK even when no record qualifies; only the following Get reports that
    // none was found.
    ASSERT_TRUE(status.IsOK()) << move << c.key;
    if (c.expected == nullptr) {
      EXPECT_EQ(iter->Get(&key), Status::NOT_FOUND_ERROR) << move << c.key;
    } else {
      ASSERT_TRUE(iter->Get(&key).IsOK()) << move << c.key;
      EXPECT_EQ(key, c.expected) << move << c.key;
    }
  }
  ASSERT_TRUE(iter->Jump("020").IsOK());
  // Set on the iterator replaces the value of the record under the cursor, as the Get through the
  // database then shows.
  ASSERT_TRUE(iter->Set("twenty").IsOK());
  ASSERT_TRUE(dbm.Get("020", &value).IsOK());
  EXPECT_EQ(value, "twenty");
  // Removing at the cursor leaves it on the next record.
  ASSERT_TRUE(iter->Remove().IsOK());
  ASSERT_TRUE(iter->Get(&key).IsOK());
  EXPECT_EQ(key, "022");
  // A record removed by another caller does not make Next or Previous skip.
  ASSERT_TRUE(dbm.Remove("022").IsOK());
  ASSERT_TRUE(iter->Next().IsOK());
  ASSERT_TRUE(iter->Get(&key).IsOK());
  EXPECT_EQ(key, "024");
  ASSERT_TRUE(dbm.Remove("024").IsOK());
  // The cursor sits on the removed "024"; "020" and "022" are gone as well, so Previous lands on
  // "018".
  ASSERT_TRUE(iter->Previous().IsOK());
  ASSERT_TRUE(iter->Get(&key).IsOK());
  EXPECT_EQ(key, "018");
  ASSERT_TRUE(iter->Last().IsOK());
  // Step returns the current record and then advances, so on the last record it yields "098" once
  // and the next Step fails.
  ASSERT_TRUE(iter->Step(&key, &value).IsOK());
  EXPECT_EQ(key, "098");
  EXPECT_EQ(iter->Step(&key, &value), Status::NOT_FOUND_ERROR);
  ASSERT_TRUE(dbm.Close().IsOK());
  // The iterator outlives Close, and every call on it after that is refused with
  // PRECONDITION_ERROR.
  EXPECT_EQ(iter->First(), Status::PRECONDITION_ERROR);
  EXPECT_EQ(iter->Get(), Status::PRECONDITION_ERROR);
}

// Stepping reads records ahead in batches; a write after a batch was read must
// show in what the iterator hands out next, and a walk by steps over several
// batches gives every record once, in order.
TEST_F(TreeDBMTest, ReadAheadStepsSeeLaterWrites) {
  TreeDBM dbm;
  ASSERT_TRUE(dbm.OpenAdvanced(Path("ra.mvt"), true, 0, {{"max_page_size", "512"}}).IsOK());
  std::map<std::string, std::string> expected;
  // 1500 records, the even numbers from "00000" to "02998", so odd keys can be inserted between
  // them.
  for (int i = 0; i < 3000; i += 2) {
    expected[SPrintF("%05d", i)] = std::to_string(i);
    ASSERT_TRUE(dbm.Set(SPrintF("%05d", i), std::to_string(i)).IsOK());
  }
  // One step: from the batch when it has the record, else Get and Next.
  auto step = [](DBM::Iterator* iter, std::string* key, std::string* value) {
    std::string_view k, v;
    // Views from the batch are copied at once into the caller's strings, as with Step.
    if (iter->StepReadAhead(&k, &v)) {
      *key = k;
      *value = v;
      return Status();
    }
    return iter->Step(key, value);
  };
  auto iter = dbm.MakeIterator();
  ASSERT_TRUE(iter->First().IsOK());
  std::string key, value;
  std::map<std::string, std::string> walked;
  while (step(iter.get(), &key, &value).IsOK()) {
    // emplace fails on a repeated key, which would mean two batches overlapped.
    ASSERT_TRUE(walked.emplace(key, value).second) << key;
  }
  EXPECT_EQ(walked, expected);

  ASSERT_TRUE(iter->First().IsOK());
  // A fresh First and one step give "00000", which starts a batch that the writes below then
  // change.
  ASSERT_TRUE(step(iter.get(), &key, &value).IsOK());
  EXPECT_EQ(key, "00000");
  // Ahead of the cursor, inside the batch already read: an insertion, an
  // update and a removal.
  ASSERT_TRUE(dbm.Set("00003", "new").IsOK());
  ASSERT_TRUE(dbm.Set("00004", "changed").IsOK());
  ASSERT_TRUE(dbm.Remove("00006").IsOK());
  // "00002" is unchanged, "00003" is the insertion, "00004" is the update, and removed "00006" is
  // skipped before "00008".
  const std::vector<std::pair<std::string, std::string>> next = {
      {"00002", "2"}, {"00003", "new"}, {"00004", "changed"}, {"00008", "8"}};
  for (const auto& rec : next) {
    ASSERT_TRUE(step(iter.get(), &key, &value).IsOK());
    EXPECT_EQ(key, rec.first);
    EXPECT_EQ(value, rec.second);
  }
  // Get and Next keep serving the current record as the tree has it.
  ASSERT_TRUE(dbm.Set("00010", "ten").IsOK());
  // After the four steps the cursor is on "00010", and Get returns the value written after the
  // batch was read.
  ASSERT_TRUE(iter->Get(&key, &value).IsOK());
  EXPECT_EQ(key, "00010");
  EXPECT_EQ(value, "ten");
  ASSERT_TRUE(iter->Next().IsOK());
  ASSERT_TRUE(iter->Get(&key).IsOK());
  EXPECT_EQ(key, "00012");
  // The last record, then the end.
  ASSERT_TRUE(iter->Jump("02998").IsOK());
  ASSERT_TRUE(step(iter.get(), &key, &value).IsOK());
  EXPECT_EQ(key, "02998");
  EXPECT_EQ(step(iter.get(), &key, &value), Status::NOT_FOUND_ERROR);
  std::string_view k, v;
  EXPECT_FALSE(iter->StepReadAhead(&k, &v));
}

TEST_F(TreeDBMTest, RecordsLargerThanAPage) {
  const std::string path = Path("large.mvt");
  std::map<std::string, std::string> expected;
  {
    TreeDBM dbm;
    ASSERT_TRUE(dbm.OpenAdvanced(path, true, 0, {{"max_page_size", "512"}}).IsOK());
    for (int i = 0; i < 60; i++) {
      // Every third key is more than 3000 bytes, far beyond the 512-byte page, and every fourth
      // value is 200000 bytes.
      const std::string key = std::string(i % 3 == 0 ? 3000 : 5, 'k') + std::to_string(i);
      const std::string value(i % 4 == 0 ? 200000 : i, 'v');
      expected[key] = value;
      ASSERT_TRUE(dbm.Set(key, value).IsOK());
    }
    ExpectSameRecords(&dbm, expected);
    ASSERT_TRUE(dbm.Close().IsOK());
  }
  TreeDBM dbm;
  ASSERT_TRUE(dbm.Open(path, true).IsOK());
  ExpectSameRecords(&dbm, expected);
  // Removes every other record in map order: erase returns the next entry, which is then skipped.
  // For keys in the order k0, k1, k2, k3 this removes k0 and k2.
  for (auto it = expected.begin(); it != expected.end();) {
    ASSERT_TRUE(dbm.Remove(it->first).IsOK());
    it = expected.erase(it);
    if (it != expected.end()) ++it;
  }
  ExpectSameRecords(&dbm, expected);
}

TEST_F(TreeDBMTest, ProcessEachProcessFirstAndMulti) {
  TreeDBM dbm;
  ASSERT_TRUE(dbm.OpenAdvanced(Path("p.mvt"), true, 0, {{"max_page_size", "256"}}).IsOK());
  std::map<std::string, std::string> expected;
  // All 500 records start as "v"; expected holds what the ProcessEach walk leaves: remainder 0
  // removed, 1 changed to "w", 2 kept.
  for (int i = 0; i < 500; i++) {
    const std::string key = SPrintF("%04d", i);
    ASSERT_TRUE(dbm.Set(key, "v").IsOK());
    if (i % 3 == 1) expected[key] = "w";
    if (i % 3 == 2) expected[key] = "v";
  }
  // Every third record removed and every third changed in one walk.
  int calls = 0;
  // The walk is writable, so REMOVE deletes the record and a returned string replaces the value,
  // while NOOP leaves it.
  ASSERT_TRUE(dbm.ProcessEach(
                     [&](std::string_view key, std::string_view) -> std::string_view {
                       const int num = std::stoi(std::string(key));
                       calls++;
                       if (num % 3 == 0) return DBM::RecordProcessor::REMOVE;
                       return num % 3 == 1 ? "w" : DBM::RecordProcessor::NOOP;
                     },
                     true)
                  .IsOK());
  // Each record is visited exactly once even though a third of them are removed during the walk.
  EXPECT_EQ(calls, 500);
  ExpectSameRecords(&dbm, expected);
  std::string key;
  // "0000" was removed by the walk, so PopFirst takes "0001".
  ASSERT_TRUE(dbm.PopFirst(&key).IsOK());
  EXPECT_EQ(key, "0001");
  expected.erase("0001");
  // All-or-nothing across keys of different leaves.
  EXPECT_EQ(dbm.CompareExchangeMulti({{"0002", "v"}, {"0499", "nope"}},
                                     {{"0002", "x"}, {"0499", "x"}}),
            Status::INFEASIBLE_ERROR);
  ExpectSameRecords(&dbm, expected);
  // A default string_view as the desired value removes "0497" while "0002" is changed in the same
  // step.
  ASSERT_TRUE(dbm.CompareExchangeMulti({{"0002", "v"}, {"0497", "v"}},
                                       {{"0002", "x"}, {"0497", std::string_view()}})
                  .IsOK());
  expected["0002"] = "x";
  expected.erase("0497");
  ExpectSameRecords(&dbm, expected);
  ASSERT_TRUE(dbm.Clear().IsOK());
  ExpectSameRecords(&dbm, {});
  DBM::RecordProcessorLambda noop(
      [](std::string_view, std::string_view) { return DBM::RecordProcessor::NOOP; });
  // ProcessFirst on an empty database reports NOT_FOUND_ERROR instead of calling the processor.
  EXPECT_EQ(dbm.ProcessFirst(&noop, true), Status::NOT_FOUND_ERROR);
}

// Rebuild puts a new file in place of the old one; no other opener may take
// the path meanwhile (the old file's lock is held until the new one's is).
TEST_F(TreeDBMTest, RebuildNeverReleasesTheFile) {
  const std::string path = Path("lock.mvt");
  TreeDBM dbm;
  ASSERT_TRUE(dbm.OpenAdvanced(path, true, 0, {{"max_page_size", "256"}}).IsOK());
  // 300 records on 256-byte pages, so each rebuild has many pages to copy.
  for (int i = 0; i < 300; i++) {
    ASSERT_TRUE(dbm.Set(std::to_string(i), std::string(i % 20, 'v')).IsOK());
  }
  std::atomic<bool> done = false;
  std::atomic<int> taken = 0;
  // Tries non-blocking opens of the same path in a loop and counts every one that succeeds while
  // rebuilds run.
  std::thread other([&] {
    while (!done) {
      TreeDBM intruder;
      if (intruder.Open(path, true, File::OPEN_NO_WAIT).IsOK()) {
        taken++;
        intruder.Close();
      }
    }
  });
  for (int i = 0; i < 100; i++) {
    ASSERT_TRUE(dbm.Set("r" + std::to_string(i), "x").IsOK());
    const Status status = dbm.Rebuild();
    // The thread is stopped and joined before FAIL returns from the test, since destroying a
    // joinable std::thread terminates the program.
    if (!status.IsOK()) {
      done = true;
      other.join();
      FAIL() << i << ": " << status;
    }
  }
  done = true;
  other.join();
  EXPECT_EQ(taken, 0);
  std::string path_got;
  ASSERT_TRUE(dbm.GetFilePath(&path_got).IsOK());
  EXPECT_EQ(path_got, path);
  // 300 initial records plus one new "r" record before each of the 100 rebuilds.
  EXPECT_EQ(dbm.CountSimple(), 400);
  ASSERT_TRUE(dbm.Close().IsOK());
  // Close must leave no temporary rebuild file behind.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp.rebuild"));
}

TEST_F(TreeDBMTest, RebuildCopyAndParameters) {
  const std::string path = Path("r.mvt");
  TreeDBM dbm;
  // Each bad parameter makes the open fail with INVALID_ARGUMENT_ERROR: an empty path, a
  // non-numeric page size, too few branches and an unknown comparator.
  EXPECT_EQ(dbm.Open("", true), Status::INVALID_ARGUMENT_ERROR);
  EXPECT_EQ(dbm.OpenAdvanced(path, true, 0, {{"max_page_size", "x"}}),
            Status::INVALID_ARGUMENT_ERROR);
  EXPECT_EQ(dbm.OpenAdvanced(path, true, 0, {{"max_branches", "2"}}),
            Status::INVALID_ARGUMENT_ERROR);
  EXPECT_EQ(dbm.OpenAdvanced(path, true, 0, {{"key_comparator", "nosuch"}}),
            Status::INVALID_ARGUMENT_ERROR);
  // After the failed opens the same object still opens normally.
  ASSERT_TRUE(dbm.OpenAdvanced(path, true, 0, {{"max_page_size", "256"}}).IsOK());
  std::map<std::string, std::string> expected;
  for (int i = 0; i < 2000; i++) {
    expected[std::to_string(i)] = std::string(i % 50, 'x');
    ASSERT_TRUE(dbm.Set(std::to_string(i), std::string(i % 50, 'x')).IsOK());
  }
  // Removes every third key from 0, leaving 1333 records with gaps across many leaves.
  for (int i = 0; i < 2000; i += 3) {
    ASSERT_TRUE(dbm.Remove(std::to_string(i)).IsOK());
    expected.erase(std::to_string(i));
  }
  const int64_t leaves = std::stoll(InspectItem(&dbm, "num_leaf_pages"));
  // Rebuilding with 4096-byte pages packs the records, so the leaf count must drop below a quarter
  // of what it was.
  ASSERT_TRUE(dbm.RebuildAdvanced({{"max_page_size", "4096"}}).IsOK());
  EXPECT_LT(std::stoll(InspectItem(&dbm, "num_leaf_pages")), leaves / 4);
  EXPECT_EQ(InspectItem(&dbm, "max_page_size"), "4096");
  ExpectSameRecords(&dbm, expected);
  ASSERT_TRUE(dbm.Set("new", "1").IsOK());
  expected["new"] = "1";
  const std::string copy = Path("copy.mvt");
  // Copies the open database after a write; the copy must open read-only as healthy and hold the
  // new record.
  ASSERT_TRUE(dbm.CopyFileData(copy).IsOK());
  ASSERT_TRUE(dbm.Close().IsOK());
  TreeDBM copied;
  ASSERT_TRUE(copied.Open(copy, false).IsOK());
  EXPECT_TRUE(copied.IsHealthy());
  ExpectSameRecords(&copied, expected);
}

// Writes records with a small cache, so pages reach the file between
// synchronizations, and copies the file as a crash would leave it.
class TreeCrashTest : public TreeDBMTest {
 protected:
  void MakeCrashedFile(const std::string& crashed, std::map<std::string, std::string>* synced) {
    const std::string path = Path("live.mvt");
    TreeDBM dbm;
    ASSERT_TRUE(dbm.OpenAdvanced(path, true, 0,
                                 {{"max_page_size", "512"}, {"max_cached_pages", "1"}})
                    .IsOK());
    // The first 3000 records are synchronized; with one cached page, many of the 3000 later ones
    // reach the file before the copy.
    for (int i = 0; i < 3000; i++) {
      (*synced)[SPrintF("%05d", i)] = std::to_string(i);
      ASSERT_TRUE(dbm.Set(SPrintF("%05d", i), std::to_string(i)).IsOK());
    }
    ASSERT_TRUE(dbm.Synchronize(false).IsOK());
    for (int i = 3000; i < 6000; i++) {
      ASSERT_TRUE(dbm.Set(SPrintF("%05d", i), "late").IsOK());
    }
    // Copied while the database is still open, so the copy is caught in an unclean state.
    std::filesystem::copy_file(path, crashed);
    // The journal beside it is part of what a crash leaves.
    if (std::filesystem::exists(path + ".journal")) {
      std::filesystem::copy_file(path + ".journal", crashed + ".journal");
    }
    // Closing afterwards finishes the live file; the crashed copy stays as it was.
    ASSERT_TRUE(dbm.Close().IsOK());
  }

  // The synchronized records are all there, any later ones are whole, and the
  // tree agrees with itself.
  void ExpectRecovered(DBM* dbm, const std::map<std::string, std::string>& synced) {
    std::map<std::string, std::string> found;
    auto iter = dbm->MakeIterator();
    ASSERT_TRUE(iter->First().IsOK());
    std::string key, value;
    // Walks forwards, collecting every record that the recovered tree hands out.
    while (iter->Get(&key, &value).IsOK()) {
      found[key] = value;
      ASSERT_TRUE(iter->Next().IsOK());
    }
    EXPECT_EQ(dbm->CountSimple(), static_cast<int64_t>(found.size()));
    for (const auto& rec : synced) {
      // operator[] gives an empty string for a missing key, so a lost record shows up as a value
      // mismatch.
      ASSERT_EQ(found[rec.first], rec.second) << rec.first;
    }
    for (const auto& rec : found) {
      if (synced.count(rec.first) == 0) {
        // Any record beyond the synchronized ones must hold the whole value "late".
        EXPECT_EQ(rec.second, "late") << rec.first;
      }
    }
  }
};

TEST_F(TreeCrashTest, UncleanFileIsDetectedAndRebuiltFromItsLeaves) {
  const std::string crashed = Path("crashed.mvt");
  std::map<std::string, std::string> synced;
  MakeCrashedFile(crashed, &synced);
  {
    TreeDBM dbm;
    // A read-only open of an unclean file succeeds but reports it as not healthy.
    ASSERT_TRUE(dbm.Open(crashed, false).IsOK());
    EXPECT_FALSE(dbm.IsHealthy());
    EXPECT_EQ(InspectItem(&dbm, "healthy"), "false");
    // A reader sees every synchronized record all the same.
    ExpectRecovered(&dbm, synced);
  }
  {
    TreeDBM dbm;
    // With restore_mode "noop" even a writable open leaves the file as it is, so it stays
    // unhealthy.
    ASSERT_TRUE(dbm.OpenAdvanced(crashed, true, 0, {{"restore_mode", "noop"}}).IsOK());
    EXPECT_FALSE(dbm.IsHealthy());
    ASSERT_TRUE(dbm.Close().IsOK());
  }
  TreeDBM dbm;
  // A plain writable open repairs the file, and the read-only reopen afterwards shows the repair
  // was saved.
  ASSERT_TRUE(dbm.Open(crashed, true).IsOK());
  EXPECT_TRUE(dbm.IsHealthy());
  ExpectRecovered(&dbm, synced);
  ASSERT_TRUE(dbm.Close().IsOK());
  ASSERT_TRUE(dbm.Open(crashed, false).IsOK());
  EXPECT_TRUE(dbm.IsHealthy());
}

TEST_F(TreeCrashTest, RestoreDatabaseDetectsTheTreeClass) {
  const std::string crashed = Path("crashed.mvt");
  std::map<std::string, std::string> synced;
  MakeCrashedFile(crashed, &synced);
  // The extension says nothing: the class comes from the file.
  const std::string renamed = Path("crashed.bin");
  // With the .bin name the class cannot come from the extension.
  std::filesystem::rename(crashed, renamed);
  const std::string restored = Path("restored.mvt");
  // No class name is given, so RestoreDatabase has to find the tree class from the file itself.
  ASSERT_TRUE(PolyDBM::RestoreDatabase(renamed, restored, "", -1).IsOK());
  PolyDBM dbm;
  ASSERT_TRUE(dbm.Open(restored, false).IsOK());
  EXPECT_EQ(InspectItem(&dbm, "class"), "TreeDBM");
  EXPECT_TRUE(dbm.IsHealthy());
  ExpectRecovered(&dbm, synced);
}

// A crash of the inner database is caught even when the tree's metadata still
// says clean: pages written after the metadata may have survived.
TEST_F(TreeCrashTest, UncleanInnerDatabaseRebuildsTheTree) {
  const std::string path = Path("inner.mvt");
  {
    TreeDBM dbm;
    // A clean tree holding only "a".
    ASSERT_TRUE(dbm.Open(path, true).IsOK());
    ASSERT_TRUE(dbm.Set("a", "1").IsOK());
    ASSERT_TRUE(dbm.Close().IsOK());
  }
  // A leaf written just before the crash, holding "z" with a newer sequence.
  std::string page(1, '\x01');
  page += IntToStrBigEndian(99) + IntToStrBigEndian(0) + IntToStrBigEndian(0);
  page += std::string("\x01\x01\x01", 3) + "z" + "2";
  const std::string crashed = Path("crashed.mvt");
  {
    HashDBM hdb;
    ASSERT_TRUE(hdb.Open(path, true).IsOK());
    // Stored under page id 1000 as an 8-byte big-endian key, the way page records are keyed in the
    // inner HashDBM.
    ASSERT_TRUE(hdb.Set(IntToStrBigEndian(1000, 8), page).IsOK());
    // Copied while the HashDBM is still open, so the copy holds an unclean inner database.
    std::filesystem::copy_file(path, crashed);
    ASSERT_TRUE(hdb.Close().IsOK());
  }
  TreeDBM dbm;
  ASSERT_TRUE(dbm.Open(crashed, false).IsOK());
  // The read-only open notices the unclean inner database although the tree's metadata was written
  // cleanly.
  EXPECT_FALSE(dbm.IsHealthy());
  ASSERT_TRUE(dbm.Close().IsOK());
  ASSERT_TRUE(dbm.Open(crashed, true).IsOK());
  EXPECT_TRUE(dbm.IsHealthy());
  // The writable open rebuilds the tree from its leaves, and the hand-made leaf's "z" appears
  // beside "a".
  ExpectSameRecords(&dbm, {{"a", "1"}, {"z", "2"}});
}

// Overwrites one page record of a closed tree file through its inner database.
void DamagePage(const std::string& path, int64_t id, const std::string& data) {
  HashDBM hdb;
  ASSERT_TRUE(hdb.Open(path, true).IsOK());
  // Checks that the page exists, so a wrong id fails here instead of silently adding a new record.
  ASSERT_TRUE(hdb.Get(IntToStrBigEndian(id, 8)).IsOK()) << id;
  ASSERT_TRUE(hdb.Set(IntToStrBigEndian(id, 8), data).IsOK());
  ASSERT_TRUE(hdb.Close().IsOK());
}

// Files beside the database: a leftover rebuild file is removed by a writable
// open when it is a regular file; a link there or at the journal's path is
// never followed, written through or removed.
TEST_F(TreeDBMTest, FilesBesideTheDatabaseAreNeverFollowed) {
  const std::string path = Path("side.mvt");
  const std::string target = Path("target");
  // Remakes the database with one record and writes "keep" to the target file, so each block
  // starts from the same state.
  auto make_db = [&] {
    TreeDBM dbm;
    ASSERT_TRUE(dbm.Open(path, true, File::OPEN_TRUNCATE).IsOK());
    ASSERT_TRUE(dbm.Set("a", "1").IsOK());
    ASSERT_TRUE(dbm.Close().IsOK());
    std::FILE* out = std::fopen(target.c_str(), "wb");
    std::fputs("keep", out);
    std::fclose(out);
  };
  // Reads up to 16 bytes of the target; a missing file reads as empty and so counts as not kept.
  auto target_kept = [&] {
    std::FILE* in = std::fopen(target.c_str(), "rb");
    char buf[16] = {};
    const size_t size = in == nullptr ? 0 : std::fread(buf, 1, sizeof(buf), in);
    if (in != nullptr) std::fclose(in);
    return std::string(buf, size) == "keep";
  };
  {
    make_db();
    // A regular leftover rebuild file, made as a copy of the target.
    std::filesystem::copy_file(target, path + ".tmp.rebuild");
    TreeDBM dbm;
    // A read-only open leaves the leftover alone; only the writable open after it removes it.
    ASSERT_TRUE(dbm.Open(path, false).IsOK());
    ASSERT_TRUE(dbm.Close().IsOK());
    EXPECT_TRUE(std::filesystem::exists(path + ".tmp.rebuild"));
    ASSERT_TRUE(dbm.Open(path, true).IsOK());
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp.rebuild"));
    ASSERT_TRUE(dbm.Close().IsOK());
  }
  {
    make_db();
    std::filesystem::create_symlink(target, path + ".tmp.rebuild");
    TreeDBM dbm;
    // The writable open neither follows nor removes the symbolic link.
    ASSERT_TRUE(dbm.Open(path, true).IsOK());
    EXPECT_TRUE(std::filesystem::is_symlink(path + ".tmp.rebuild"));
    // The new file gets a unique name of its own, never the link's.
    EXPECT_TRUE(dbm.Rebuild().IsOK());
    EXPECT_TRUE(target_kept());
    EXPECT_TRUE(std::filesystem::is_symlink(path + ".tmp.rebuild"));
    ExpectSameRecords(&dbm, {{"a", "1"}});
    ASSERT_TRUE(dbm.Close().IsOK());
    std::filesystem::remove(path + ".tmp.rebuild");
    // The rebuilt database must still be a regular file at its own path.
    EXPECT_FALSE(std::filesystem::is_symlink(path));
  }
  {
    make_db();
    std::filesystem::create_symlink(target, path + ".journal");
    TreeDBM dbm;
    // A symbolic link at the journal's path makes the writable open fail with INFEASIBLE_ERROR,
    // leaving the target and the link intact.
    EXPECT_EQ(dbm.Open(path, true), Status::INFEASIBLE_ERROR);
    EXPECT_TRUE(target_kept());
    EXPECT_TRUE(std::filesystem::is_symlink(path + ".journal"));
    std::filesystem::remove(path + ".journal");
  }
  // The journal has the database's permission bits.
  {
    make_db();
    // Owner read and write only, which the new journal must copy exactly.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write);
    TreeDBM dbm;
    ASSERT_TRUE(dbm.Open(path, true).IsOK());
    ASSERT_TRUE(dbm.Set("b", "2").IsOK());
    ASSERT_TRUE(dbm.Synchronize(false).IsOK());
    ASSERT_TRUE(std::filesystem::exists(path + ".journal"));
    EXPECT_EQ(std::filesystem::status(path + ".journal").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ASSERT_TRUE(dbm.Close().IsOK());
    // Close removes the journal again.
    EXPECT_FALSE(std::filesystem::exists(path + ".journal"));
  }
}

// A journal left beside the path by a database that was removed since is
// never replayed into the new database made there.
TEST_F(TreeDBMTest, JournalOfAnotherDatabaseIsIgnored) {
  const std::string path = Path("reused.mvt");
  const std::string stale = Path("stale.journal");
  {
    TreeDBM dbm;
    ASSERT_TRUE(dbm.Open(path, true, File::OPEN_TRUNCATE).IsOK());
    for (int i = 0; i < 100; i++) {
      ASSERT_TRUE(dbm.Set(SPrintF("old%03d", i), "old").IsOK());
    }
    // A soft synchronization keeps its commit in the journal.
    ASSERT_TRUE(dbm.Synchronize(false).IsOK());
    // The journal is saved aside, and the database is then removed together with any journal Close
    // deletes.
    std::filesystem::copy_file(path + ".journal", stale);
    ASSERT_TRUE(dbm.Close().IsOK());
  }
  std::filesystem::remove(path);
  {
    TreeDBM dbm;
    // A new database is made at the same path, holding only "new".
    ASSERT_TRUE(dbm.Open(path, true).IsOK());
    ASSERT_TRUE(dbm.Set("new", "1").IsOK());
    ASSERT_TRUE(dbm.Close().IsOK());
  }
  // The stale journal is put back beside the new database before both a read-only and a writable
  // open.
  for (const bool writable : {false, true}) {
    std::filesystem::copy_file(stale, path + ".journal",
                               std::filesystem::copy_options::overwrite_existing);
    TreeDBM dbm;
    ASSERT_TRUE(dbm.Open(path, writable).IsOK());
    // Only "new" may be seen; none of the old records is replayed.
    ExpectSameRecords(&dbm, {{"new", "1"}});
    ASSERT_TRUE(dbm.Close().IsOK());
    std::filesystem::remove(path + ".journal");
  }
}

// A first open cut short leaves an inner database without the tree's metadata:
// holding nothing but the first, empty leaf, it is made anew; holding records,
// it is someone's data and is refused, never emptied.
TEST_F(TreeDBMTest, UnfinishedFirstOpenIsMadeAnew) {
  // Hand-built leaf pages with the same header fields; full_leaf differs only by holding one
  // record.
  const std::string empty_leaf = std::string(1, '\x01') + IntToStrBigEndian(1) +
                                 IntToStrBigEndian(0) + IntToStrBigEndian(0) +
                                 std::string(1, '\x00');
  const std::string full_leaf = std::string(1, '\x01') + IntToStrBigEndian(1) +
                                IntToStrBigEndian(0) + IntToStrBigEndian(0) +
                                std::string("\x01\x01\x01", 3) + "k" + "v";
  // made_anew marks the inner contents that an open must treat as an unfinished first open.
  const struct {
    const char* name;
    std::map<std::string, std::string> inner;
    bool made_anew;
  } cases[] = {
      {"nothing", {}, true},
      {"the empty first leaf", {{IntToStrBigEndian(1, 8), empty_leaf}}, true},
      {"a leaf with a record", {{IntToStrBigEndian(1, 8), full_leaf}}, false},
      {"two pages",
       {{IntToStrBigEndian(1, 8), empty_leaf}, {IntToStrBigEndian(2, 8), empty_leaf}},
       false},
  };
  for (const auto& c : cases) {
    for (const bool writable : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (writable ? ", writable" : ", read-only"));
      const std::string path = Path("first.mvt");
      {
        HashDBM hdb;
        // OPEN_TRUNCATE empties the inner file, so each case starts from exactly its own pages.
        ASSERT_TRUE(hdb.Open(path, true, File::OPEN_TRUNCATE).IsOK());
        for (const auto& [key, value] : c.inner) {
          ASSERT_TRUE(hdb.Set(key, value).IsOK());
        }
        ASSERT_TRUE(hdb.Close().IsOK());
      }
      TreeDBM dbm;
      const Status status = dbm.Open(path, writable);
      if (!c.made_anew) {
        // Data that is not just the empty first leaf is refused with BROKEN_DATA_ERROR in both
        // modes, and nothing is emptied.
        EXPECT_EQ(status, Status::BROKEN_DATA_ERROR);
        continue;
      }
      ASSERT_TRUE(status.IsOK()) << status;
      // A database made anew holds no records, whether opened read-only or writable.
      EXPECT_EQ(dbm.CountSimple(), 0);
      if (writable) {
        // A writable open leaves a usable database, which a read-only reopen shows.
        ASSERT_TRUE(dbm.Set("a", "1").IsOK());
        ASSERT_TRUE(dbm.Close().IsOK());
        ASSERT_TRUE(dbm.Open(path, false).IsOK());
        ExpectSameRecords(&dbm, {{"a", "1"}});
      }
      ASSERT_TRUE(dbm.Close().IsOK());
    }
  }
}

// A leaf link pointing back to keys already passed (a damaged or unclean file)
// ends every walk with BROKEN_DATA_ERROR instead of going round for ever.
TEST_F(TreeDBMTest, DamagedLeafLinksEndWalks) {
  // Offsets in a leaf page: type (1), sequence (8), previous (8), next (8).
  constexpr size_t kPrevAt = 9, kNextAt = 17;
  const struct {
    const char* name;
    size_t link_at;
  } cases[] = {{"next goes back to the first leaf", kNextAt},
               {"previous goes forward to the last leaf", kPrevAt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("cycle.mvt");
    {
      TreeDBM dbm;
      ASSERT_TRUE(dbm.OpenAdvanced(path, true, File::OPEN_TRUNCATE, {{"max_page_size", "256"}})
                      .IsOK());
      // 300 records on 256-byte pages give a chain of several leaves.
      for (int i = 0; i < 300; i++) {
        ASSERT_TRUE(dbm.Set(SPrintF("%04d", i), "value").IsOK());
      }
      ASSERT_TRUE(dbm.Close().IsOK());
    }
    // Page 1 is the first leaf; its neighbour gets the damaged link, to the
    // first leaf or to the last one.
    int64_t second = 0, last = 0;
    std::string data;
    {
      HashDBM hdb;
      ASSERT_TRUE(hdb.Open(path, false).IsOK());
      // Page 1's next link gives the second leaf.
      ASSERT_TRUE(hdb.Get(IntToStrBigEndian(1, 8), &data).IsOK());
      second = StrToIntBigEndian(data.substr(kNextAt, 8));
      last = second;
      std::string page;
      // Follows next links until a zero link, capped at 1000 hops, to find the last leaf.
      for (int i = 0; i < 1000 && last != 0; i++) {
        ASSERT_TRUE(hdb.Get(IntToStrBigEndian(last, 8), &page).IsOK());
        const int64_t next = StrToIntBigEndian(page.substr(kNextAt, 8));
        if (next == 0) break;
        last = next;
      }
      ASSERT_TRUE(hdb.Get(IntToStrBigEndian(second, 8), &data).IsOK());
      ASSERT_TRUE(hdb.Close().IsOK());
    }
    // The last leaf must differ from the second, so there are at least three leaves and both
    // damaged links form a real cycle.
    ASSERT_NE(last, second);
    // In the next case the second leaf links forward back to page 1; in the previous case it links
    // back to the last leaf, so walks in either direction go round.
    data.replace(c.link_at, 8, IntToStrBigEndian(c.link_at == kNextAt ? 1 : last, 8));
    DamagePage(path, second, data);
    for (const bool writable : {false, true}) {
      TreeDBM dbm;
      ASSERT_TRUE(dbm.Open(path, writable).IsOK());
      auto iter = dbm.MakeIterator();
      Status status = c.link_at == kNextAt ? iter->First() : iter->Last();
      // The step cap keeps the test finite if the cycle were not detected.
      for (int steps = 0; status.IsOK() && steps < 100000; steps++) {
        std::string key;
        status = iter->Get(&key);
        if (status.IsOK()) {
          status = c.link_at == kNextAt ? iter->Next() : iter->Previous();
        }
      }
      EXPECT_EQ(status, Status::BROKEN_DATA_ERROR);
      // ProcessEach is checked only in the next-link case; the test expects it to fail the same
      // way.
      if (c.link_at == kNextAt) {
        EXPECT_EQ(dbm.ProcessEach([](std::string_view, std::string_view) {
                    return DBM::RecordProcessor::NOOP;
                  }, writable),
                  Status::BROKEN_DATA_ERROR);
      }
      ASSERT_TRUE(dbm.Close().IsOK());
    }
  }
}

TEST_F(TreeDBMTest, DamagedPagesAreBrokenDataNotCrashes) {
  // Builds a leaf with the given links and raw body after the header.
  auto leaf = [](uint64_t prev, uint64_t next, const std::string& body) {
    std::string data(1, '\x01');
    data += IntToStrBigEndian(1) + IntToStrBigEndian(prev) + IntToStrBigEndian(next) + body;
    return data;
  };
  // Builds an inner page from a raw body followed by a child id.
  auto inner = [](uint64_t child, const std::string& body) {
    return std::string(1, '\x02') + body + IntToStrBigEndian(child) ;
  };
  const struct {
    const char* name;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"unknown type", "\x07garbage"},
      {"truncated leaf header", std::string("\x01\x00\x00", 3)},
      {"huge record count", leaf(0, 0, "\xff\xff\xff\xff\x0f")},
      {"record past the end", leaf(0, 0, std::string("\x01\x05\x7f", 3) + "abc")},
      {"link out of range", leaf(0, 1ULL << 40, std::string("\x00", 1))},
      {"inner pointing at itself", ""},
      {"inner child out of range", inner(1ULL << 50, std::string("\x00", 1))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("damaged.mvt");
    int64_t root = 0;
    {
      TreeDBM dbm;
      ASSERT_TRUE(dbm.OpenAdvanced(path, true, File::OPEN_TRUNCATE, {{"max_page_size", "256"}})
                      .IsOK());
      for (int i = 0; i < 200; i++) {
        ASSERT_TRUE(dbm.Set(SPrintF("%04d", i), "value").IsOK());
      }
      // The root page is damaged, so every lookup and walk must pass through it.
      root = std::stoll(InspectItem(&dbm, "root_id"));
      ASSERT_TRUE(dbm.Close().IsOK());
    }
    std::string data = c.data;
    // The self-pointing inner page needs the root's id, which is known only now, so it is built
    // here.
    if (std::string(c.name) == "inner pointing at itself") {
      data = std::string(1, '\x02') + std::string("\x00", 1) + IntToStrBigEndian(root);
    }
    DamagePage(path, root, data);
    TreeDBM dbm;
    // Opening still succeeds; the damage is found only when the root is read.
    ASSERT_TRUE(dbm.Open(path, false).IsOK());
    EXPECT_EQ(dbm.Get("0100"), Status::BROKEN_DATA_ERROR);
    auto iter = dbm.MakeIterator();
    EXPECT_EQ(iter->First(), Status::BROKEN_DATA_ERROR);
    EXPECT_EQ(iter->Last(), Status::BROKEN_DATA_ERROR);
    EXPECT_EQ(dbm.ProcessEach(
                  [](std::string_view, std::string_view) { return DBM::RecordProcessor::NOOP; },
                  false),
              Status::BROKEN_DATA_ERROR);
  }
  // A damaged leaf fails the keys it holds, not the others.
  const std::string path = Path("leaf.mvt");
  {
    TreeDBM dbm;
    ASSERT_TRUE(dbm.OpenAdvanced(path, true, 0, {{"max_page_size", "256"}}).IsOK());
    for (int i = 0; i < 200; i++) {
      ASSERT_TRUE(dbm.Set(SPrintF("%04d", i), "value").IsOK());
    }
    ASSERT_TRUE(dbm.Close().IsOK());
  }
  // The first leaf made is page 1, which holds the smallest keys.
  DamagePage(path, 1, leaf(0, 0, "\x09"));
  TreeDBM dbm;
  ASSERT_TRUE(dbm.Open(path, false).IsOK());
  EXPECT_EQ(dbm.Get("0000"), Status::BROKEN_DATA_ERROR);
  EXPECT_TRUE(dbm.Get("0199").IsOK());
}

// A damaged first leaf fails any walk over every record, so a search that
// succeeds shows that it jumped past it.
TEST_F(TreeDBMTest, PrefixSearchesJumpInsteadOfWalking) {
  const std::string path = Path("search.mvt");
  {
    TreeDBM dbm;
    ASSERT_TRUE(dbm.OpenAdvanced(path, true, 0, {{"max_page_size", "256"}}).IsOK());
    // Keys "a0000" to "a0199" and then "b0000" to "b0199"; page 1 holds the first "a" keys.
    for (const char* prefix : {"a", "b"}) {
      for (int i = 0; i < 200; i++) {
        ASSERT_TRUE(dbm.Set(SPrintF("%s%04d", prefix, i), "v").IsOK());
      }
    }
    ASSERT_TRUE(dbm.Close().IsOK());
  }
  DamagePage(path, 1, "\x09");
  TreeDBM dbm;
  ASSERT_TRUE(dbm.Open(path, false).IsOK());
  const struct {
    const char* mode;
    const char* pattern;
    size_t capacity;
    std::vector<std::string> expected;
  } cases[] = {
      {"begin", "b015", 0, {"b0150", "b0151", "b0152", "b0153", "b0154", "b0155", "b0156",
                            "b0157", "b0158", "b0159"}},
      {"begin", "b", 2, {"b0000", "b0001"}},
      {"regex", "^b019[5-9]", 0, {"b0195", "b0196", "b0197", "b0198", "b0199"}},
      {"regex", "^b01.*7$", 3, {"b0107", "b0117", "b0127"}},
      {"upper", "b0197", 0, {"b0198", "b0199"}},
      {"lowerinc", "b0001", 3, {"b0001", "b0000", "a0199"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.pattern);
    std::vector<std::string> matched;
    ASSERT_TRUE(SearchDBMModal(&dbm, c.mode, c.pattern, &matched, c.capacity).IsOK());
    EXPECT_EQ(matched, c.expected);
  }
  std::vector<std::string> matched;
  // An unanchored regex and a "contain" search must read every record, so they reach the damaged
  // page and fail.
  EXPECT_EQ(SearchDBMModal(&dbm, "regex", "b015", &matched), Status::BROKEN_DATA_ERROR);
  EXPECT_EQ(SearchDBMModal(&dbm, "contain", "b015", &matched), Status::BROKEN_DATA_ERROR);
}

TEST_F(TreeDBMTest, ConcurrentWritersAndIterators) {
  TreeDBM dbm;
  ASSERT_TRUE(dbm.OpenAdvanced(Path("c.mvt"), true, 0,
                               {{"max_page_size", "512"}, {"max_cached_pages", "64"}})
                  .IsOK());
  // Four writers each set 5000 keys, and after each odd key they remove the even key before it,
  // leaving half.
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; i++) {
        const std::string key = SPrintF("%d-%05d", t, i);
        EXPECT_TRUE(dbm.Set(key, key).IsOK());
        if (i % 2 == 1) {
          EXPECT_TRUE(dbm.Remove(SPrintF("%d-%05d", t, i - 1)).IsOK());
        }
      }
    });
  }
  // Readers walk while writers write: every key seen is in order.
  threads.emplace_back([&] {
    for (int round = 0; round < 20; round++) {
      auto iter = dbm.MakeIterator();
      iter->First();
      std::string prev, key;
      while (iter->Get(&key).IsOK()) {
        EXPECT_LT(prev, key);
        prev = key;
        iter->Next();
      }
    }
  });
  // Readers load and evict pages together under the shared lock.
  for (int r = 0; r < 2; r++) {
    threads.emplace_back([&, r] {
      std::mt19937 rng(r);
      for (int i = 0; i < 20000; i++) {
        const Status status = dbm.Get(SPrintF("%d-%05d", static_cast<int>(rng() % kThreads),
                                             static_cast<int>(rng() % kPerThread)));
        // Random readers may find a key missing because it was not yet written or was already
        // removed, but any other status is a failure.
        EXPECT_TRUE(status.IsOK() || status == Status::NOT_FOUND_ERROR) << status;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 4 threads times 5000 keys, halved by the removals: 10000 records.
  EXPECT_EQ(dbm.CountSimple(), kThreads * kPerThread / 2);
  // More pages than the cache holds, so the readers evicted and reloaded.
  EXPECT_GT(std::stoll(InspectItem(&dbm, "num_leaf_pages")), 256);
  std::map<std::string, std::string> expected;
  for (int t = 0; t < kThreads; t++) {
    // Only the odd-numbered keys of each thread remain.
    for (int i = 1; i < kPerThread; i += 2) {
      expected[SPrintF("%d-%05d", t, i)] = SPrintF("%d-%05d", t, i);
    }
  }
  ExpectSameRecords(&dbm, expected);
}

TEST_F(TreeDBMTest, PolyDBMAndOrderedShards) {
  // PolyDBM must pick TreeDBM from the .mvt and .tree extensions, and from the dbm parameter for
  // .bin.
  for (const auto& [name, params] : std::vector<std::pair<std::string, ParamMap>>{
           {"a.mvt", {}}, {"a.tree", {}}, {"a.bin", {{"dbm", "treedbm"}}}}) {
    PolyDBM dbm;
    ASSERT_TRUE(dbm.OpenAdvanced(Path(name), true, 0, params).IsOK()) << name;
    EXPECT_EQ(InspectItem(&dbm, "class"), "TreeDBM") << name;
    EXPECT_TRUE(dbm.IsOrdered());
  }
  ShardDBM shards;
  // Three shards with the decimal comparator; the shard iterator must merge them in numeric order.
  ASSERT_TRUE(shards.OpenAdvanced(Path("s.mvt"), true, 0,
                                  {{"num_shards", "3"}, {"key_comparator", "decimal"}})
                  .IsOK());
  EXPECT_TRUE(shards.IsOrdered());
  std::map<int, std::string> expected;
  // Keys are the multiples of 7 from 0 to 294, so numeric order differs from lexical order, with
  // "98" before "105".
  for (int i = 0; i < 300; i += 7) {
    ASSERT_TRUE(shards.Set(std::to_string(i), "v").IsOK());
    expected[i] = std::to_string(i);
  }
  auto iter = shards.MakeIterator();
  ASSERT_TRUE(iter->First().IsOK());
  std::string key;
  for (const auto& rec : expected) {
    ASSERT_TRUE(iter->Get(&key).IsOK());
    EXPECT_EQ(key, rec.second);
    iter->Next();
  }
  ASSERT_TRUE(iter->JumpLower("100").IsOK());
  ASSERT_TRUE(iter->Get(&key).IsOK());
  // "100" is no key, so JumpLower lands on the numerically lower "98".
  EXPECT_EQ(key, "98");
  ASSERT_TRUE(shards.Close().IsOK());
  const std::string restored = Path("r.mvt");
  // Restores every shard into a new set of files under the restored path.
  ASSERT_TRUE(ShardDBM::RestoreDatabase(Path("s.mvt"), restored, "", -1).IsOK());
  ShardDBM reopened;
  ASSERT_TRUE(reopened.Open(restored, false).IsOK());
  EXPECT_EQ(reopened.CountSimple(), static_cast<int64_t>(expected.size()));
  // Given as "decimal" on open, the comparator is recorded in each shard under its full class
  // name.
  EXPECT_EQ(InspectItem(reopened.GetInternalDBMs()[0], "key_comparator"),
            "DecimalKeyComparator");
}

}  // namespace
}  // namespace morvel
