// AsyncDBM and StatusFuture: ordering, the result of each kind, copies of the
// arguments, destruction with a full queue, and a database closed under
// queued operations.

#include "morvel/async_dbm.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "morvel/mem_dbm.h"
#include "morvel/str_util.h"

namespace morvel {
namespace {

// An empty file whose GetSize blocks until Open() is called. Importing from it
// holds a worker without holding any lock of the database, so the operations
// queued behind it wait in the queue for as long as the test likes.
class GateFile final : public File {
 public:
  // opened_ is a shared_future, so the two workers that block in GetSize at once in
  // OperationsAfterTheDatabaseClosed can both wait on the same gate; reached_ is a plain future,
  // so WaitUntilReached may be called at most once.
  GateFile() : opened_(gate_.get_future().share()), reached_(reached_gate_.get_future()) {}
  // Lets the blocked worker go.
  void Release() { gate_.set_value(); }
  // Waits until a worker is blocked here (call at most once).
  void WaitUntilReached() { reached_.wait(); }

  Status GetSize(int64_t* size) override {
    // Only the first caller sets reached_gate_, because setting a promise a second time throws
    // std::future_error; the atomic exchange lets concurrent workers race here without both
    // setting it.
    if (!reached_once_.exchange(true)) reached_gate_.set_value();
    // Every worker waits here until Release sets gate_; Release must run exactly once, since a
    // second set_value would throw.
    opened_.wait();
    *size = 0;
    return Status();
  }
  Status Open(const std::string&, bool, int32_t) override { return Status(); }
  Status Close() override { return Status(); }
  Status Read(int64_t, void*, size_t) override { return Status(Status::NOT_FOUND_ERROR); }
  Status Write(int64_t, const void*, size_t) override { return Status(); }
  Status Append(const void*, size_t, int64_t*) override { return Status(); }
  Status Expand(size_t, int64_t*) override { return Status(); }
  Status Truncate(int64_t) override { return Status(); }
  Status Synchronize(bool, int64_t, int64_t) override { return Status(); }
  Status SetAllocationStrategy(int64_t, double) override { return Status(); }
  Status GetPath(std::string*) override { return Status(Status::NOT_FOUND_ERROR); }
  Status Rename(const std::string&) override { return Status(); }
  bool IsOpen() const override { return true; }
  bool IsMemoryMapping() const override { return false; }
  bool IsAtomic() const override { return true; }
  std::unique_ptr<File> MakeFile() const override { return nullptr; }

 private:
  std::promise<void> gate_;
  std::shared_future<void> opened_;
  std::promise<void> reached_gate_;
  std::future<void> reached_;
  std::atomic<bool> reached_once_{false};
};

class AsyncDBMTest : public ::testing::Test {
 protected:
  // Each test starts from an empty in-memory TinyDBM opened writable with an empty path.
  void SetUp() override { ASSERT_TRUE(dbm_->Open("", true).IsOK()); }
  std::string ValueOf(std::string_view key) {
    std::string value;
    // "(none)" lets a test compare a missing record as an ordinary string.
    return dbm_->Get(key, &value).IsOK() ? value : "(none)";
  }
  // The database is held by shared_ptr because AsyncDBM takes a share of it; later tests use
  // weak_ptr to see when the last share goes.
  std::shared_ptr<DBM> dbm_ = std::make_shared<TinyDBM>(101);
};

TEST_F(AsyncDBMTest, OneWorkerRunsOneProducersOperationsInOrder) {
  AsyncDBM adbm(dbm_, 1);
  std::string expected;
  std::vector<StatusFuture> futures;
  for (int i = 0; i < 1000; i++) {
    const std::string item = std::to_string(i);
    // Both sides are built the same way, so the expected value is "0,1,2,...,999": for i == 0 no
    // comma goes before the item, and each later item adds "," and then itself.
    futures.push_back(adbm.Append("k", item, ","));
    expected += (i == 0 ? "" : ",") + item;
  }
  // A Get queued after the appends sees all of them.
  auto [status, value] = adbm.Get("k").GetString();
  EXPECT_EQ(status, Status::SUCCESS);
  EXPECT_EQ(value, expected);
  for (auto& future : futures) EXPECT_EQ(future.Get(), Status::SUCCESS);
}

TEST_F(AsyncDBMTest, ManyWorkersLoseNoOperation) {
  AsyncDBM adbm(dbm_, 4);
  EXPECT_EQ(adbm.GetNumberOfWorkers(), 4U);
  std::vector<StatusFuture> futures;
  // Four workers apply 2000 increments of 3 at once; a lost update would leave the total below
  // 2000 × 3 = 6000.
  for (int i = 0; i < 2000; i++) futures.push_back(adbm.Increment("n", 3));
  for (auto& future : futures) EXPECT_EQ(future.GetInteger().first, Status::SUCCESS);
  // Incrementing by 0 reads the current total without changing it.
  auto [status, total] = adbm.Increment("n", 0).GetInteger();
  EXPECT_EQ(status, Status::SUCCESS);
  EXPECT_EQ(total, 6000);
}

TEST_F(AsyncDBMTest, ZeroOrNegativeWorkersMeanOnePerCore) {
  // hardware_concurrency may return 0, so the expected count is at least 1.
  const size_t cores = std::max(1U, std::thread::hardware_concurrency());
  for (int32_t count : {0, -5}) {
    AsyncDBM adbm(dbm_, count);
    EXPECT_EQ(adbm.GetNumberOfWorkers(), cores);
    EXPECT_EQ(adbm.Set("a", "b").Get(), Status::SUCCESS);
  }
}

TEST_F(AsyncDBMTest, ResultOfEachKind) {
  AsyncDBM adbm(dbm_, 2);
  StatusFuture set = adbm.Set("a", "1");
  EXPECT_EQ(set.GetExtraType(), typeid(void));
  EXPECT_EQ(set.Get(), Status::SUCCESS);
  // Passing false for overwrite on an existing key yields DUPLICATION_ERROR and leaves "1" in
  // place.
  EXPECT_EQ(adbm.Set("a", "2", false).Get(), Status::DUPLICATION_ERROR);

  StatusFuture get = adbm.Get("a");
  EXPECT_EQ(get.GetExtraType(), typeid(std::string));
  EXPECT_EQ(get.GetString(), std::make_pair(Status(), std::string("1")));
  EXPECT_EQ(adbm.Get("missing").GetString().first, Status::NOT_FOUND_ERROR);

  // "n" is missing, so it starts from the initial value 100, and 100 + 5 gives 105.
  StatusFuture incr = adbm.Increment("n", 5, 100);
  EXPECT_EQ(incr.GetExtraType(), typeid(int64_t));
  auto [incr_status, incr_value] = incr.GetInteger();
  EXPECT_EQ(incr_status, Status::SUCCESS);
  EXPECT_EQ(incr_value, 105);

  // The duplicate "a" yields one map entry; the missing key makes the status NOT_FOUND_ERROR, yet
  // the records that were found are still returned.
  StatusFuture multi = adbm.GetMulti({"a", "missing", "a"});
  EXPECT_EQ(multi.GetExtraType(), typeid(StatusFuture::StringMap));
  auto [multi_status, records] = multi.GetStringMap();
  EXPECT_EQ(multi_status, Status::NOT_FOUND_ERROR);
  EXPECT_EQ(records, (StatusFuture::StringMap{{"a", "1"}}));

  // Only "a" and "n" exist at this point, and only "a" begins with "a".
  StatusFuture search = adbm.SearchModal("begin", "a");
  EXPECT_EQ(search.GetExtraType(), typeid(StatusFuture::StringVector));
  EXPECT_EQ(search.GetStringVector(), std::make_pair(Status(), StatusFuture::StringVector{"a"}));
  EXPECT_EQ(adbm.SearchModal("nosuchmode", "a").GetStringVector().first,
            Status::INVALID_ARGUMENT_ERROR);

  // Removing "n" leaves "a" as the only record, so the first PopFirst returns it and the second
  // finds the database empty.
  EXPECT_EQ(adbm.Remove("n").Get(), Status::SUCCESS);
  StatusFuture pop = adbm.PopFirst();
  EXPECT_EQ(pop.GetExtraType(), typeid(StatusFuture::StringPair));
  EXPECT_EQ(pop.GetStringPair(),
            std::make_pair(Status(), StatusFuture::StringPair("a", "1")));
  EXPECT_EQ(adbm.PopFirst().GetStringPair().first, Status::NOT_FOUND_ERROR);
}

TEST_F(AsyncDBMTest, RecordAndDatabaseOperations) {
  AsyncDBM adbm(dbm_, 2);
  EXPECT_EQ(adbm.SetMulti({{"a", "1"}, {"b", "2"}}).Get(), Status::SUCCESS);
  EXPECT_EQ(adbm.SetMulti({{"a", "9"}}, false).Get(), Status::DUPLICATION_ERROR);
  // An existing value gets the delimiter and the new part ("1" becomes "1+x"); a missing key is
  // simply set to "y".
  EXPECT_EQ(adbm.AppendMulti({{"a", "x"}, {"c", "y"}}, "+").Get(), Status::SUCCESS);
  EXPECT_EQ(ValueOf("a"), "1+x");
  EXPECT_EQ(ValueOf("c"), "y");
  EXPECT_EQ(adbm.Rekey("c", "d").Get(), Status::SUCCESS);
  EXPECT_EQ(adbm.Rekey("d", "a", false).Get(), Status::DUPLICATION_ERROR);
  // With the fourth argument true, the old key "d" is kept beside the new key "e", as the next two
  // checks show; overwrite false with an existing target "a" failed just above.
  EXPECT_EQ(adbm.Rekey("d", "e", true, true).Get(), Status::SUCCESS);
  EXPECT_EQ(ValueOf("d"), "y");
  EXPECT_EQ(ValueOf("e"), "y");
  EXPECT_EQ(adbm.RemoveMulti({"d", "e"}).Get(), Status::SUCCESS);
  EXPECT_EQ(adbm.Remove("d").Get(), Status::NOT_FOUND_ERROR);
  EXPECT_EQ(adbm.PushLast("queued", 1.5).Get(), Status::SUCCESS);
  // The test expects the pushed record's key to be 1.5 × 100000000 = 150000000, written
  // big-endian.
  EXPECT_EQ(ValueOf(IntToStrBigEndian(150000000)), "queued");

  TinyDBM dest(11);
  ASSERT_TRUE(dest.Open("", true).IsOK());
  EXPECT_EQ(adbm.Export(&dest).Get(), Status::SUCCESS);
  // After the removals, three records remain to export: "a", "b" and the pushed one.
  EXPECT_EQ(dest.CountSimple(), 3);

  EXPECT_EQ(adbm.Rebuild({{"num_buckets", "17"}}).Get(), Status::SUCCESS);
  EXPECT_EQ(adbm.Synchronize(false).Get(), Status::SUCCESS);
  EXPECT_EQ(adbm.Clear().Get(), Status::SUCCESS);
  EXPECT_EQ(dbm_->CountSimple(), 0);
}

TEST_F(AsyncDBMTest, CompareExchangeSelectorsKeepTheirMeaning) {
  AsyncDBM adbm(dbm_, 1);
  // A default string_view, with no data, is used as the "record is absent" selector, both as
  // expected and as desired.
  const std::string_view absent;
  struct Case {
    std::string_view expected;
    std::string_view desired;
    int32_t code;
    std::string value_after;
  };
  // Every row runs against the same key "k" in order, so each row's expected outcome depends on
  // the value the row before left behind.
  const Case cases[] = {
      {absent, "v1", Status::SUCCESS, "v1"},                  // created when missing
      {absent, "v2", Status::INFEASIBLE_ERROR, "v1"},         // exists, so no match
      {"v0", "v2", Status::INFEASIBLE_ERROR, "v1"},           // other bytes
      {"v1", "v2", Status::SUCCESS, "v2"},                    // the bytes match
      {DBM::ANY_DATA, "v3", Status::SUCCESS, "v3"},           // any value matches
      {DBM::ANY_DATA, absent, Status::SUCCESS, "(none)"},     // removed
      {DBM::ANY_DATA, "v4", Status::INFEASIBLE_ERROR, "(none)"},  // any, but missing
  };
  for (const Case& c : cases) {
    // The selectors reach the worker through copies of buffers that are gone.
    std::string key = "k";
    StatusFuture future = adbm.CompareExchange(key, c.expected, c.desired);
    // Overwriting the caller's buffer right after the call shows that the queued operation no
    // longer reads from it.
    key.assign("garbage");
    EXPECT_EQ(future.Get(), c.code) << c.expected << " -> " << c.desired;
    EXPECT_EQ(ValueOf("k"), c.value_after);
  }
  // The same selectors through the multi form; an ANY_DATA byte copy is data.
  ASSERT_TRUE(dbm_->Set("x", "1").IsOK());
  // The copy has the same bytes as DBM::ANY_DATA but is matched literally, so it does not equal
  // "1" and the exchange fails with no change.
  const std::string any_bytes(DBM::ANY_DATA);
  EXPECT_EQ(adbm.CompareExchangeMulti({{"x", any_bytes}}, {{"x", "2"}}).Get(),
            Status::INFEASIBLE_ERROR);
  // Both conditions hold (x exists, y is missing), so x is removed and y is set in the same call.
  EXPECT_EQ(adbm.CompareExchangeMulti({{"x", DBM::ANY_DATA}, {"y", absent}},
                                      {{"x", absent}, {"y", "3"}})
                .Get(),
            Status::SUCCESS);
  EXPECT_EQ(ValueOf("x"), "(none)");
  EXPECT_EQ(ValueOf("y"), "3");
}

TEST_F(AsyncDBMTest, ArgumentsAreCopiedBeforeTheCallReturns) {
  AsyncDBM adbm(dbm_, 1);
  GateFile gate;
  // With one worker held at the gate, every operation queued below waits while its arguments are
  // changed and then destroyed at the end of the block.
  StatusFuture blocked = adbm.ImportFromFlatRecords(&gate);
  std::vector<StatusFuture> futures;
  {
    std::string key = "key";
    std::string value = "value";
    std::vector<std::string> keys = {"m1", "m2"};
    std::vector<std::string_view> key_views(keys.begin(), keys.end());
    std::map<std::string, std::string> owned = {{"m1", "one"}, {"m2", "two"}};
    std::map<std::string_view, std::string_view> records(owned.begin(), owned.end());
    futures.push_back(adbm.Set(key, value));
    futures.push_back(adbm.SetMulti(records));
    // The delimiter is "key", so the stored "value" becomes "value" + "key" + "value", which is
    // "valuekeyvalue".
    futures.push_back(adbm.Append(key, value, key));
    futures.push_back(adbm.GetMulti(key_views));
    key.assign(100, 'x');
    value.assign(100, 'y');
    for (auto& [k, v] : owned) v.assign(50, 'z');
    for (std::string& k : keys) k.assign(40, 'w');
  }
  // Both checks confirm nothing ran before the release; a zero or short timeout returns false
  // while the operation is still pending.
  EXPECT_FALSE(blocked.Wait(0));
  EXPECT_FALSE(futures.back().Wait(0.01));
  gate.Release();
  EXPECT_TRUE(blocked.Wait());
  EXPECT_EQ(blocked.Get(), Status::SUCCESS);
  // The last future is from GetMulti, a string-map kind, so it is fetched on its own below.
  for (size_t i = 0; i + 1 < futures.size(); i++) EXPECT_EQ(futures[i].Get(), Status::SUCCESS);
  EXPECT_EQ(ValueOf("key"), "valuekeyvalue");
  // The key views of GetMulti were copied before their strings changed.
  EXPECT_EQ(futures.back().GetStringMap(),
            std::make_pair(Status(), StatusFuture::StringMap{{"m1", "one"}, {"m2", "two"}}));
}

TEST_F(AsyncDBMTest, FetchOfAnotherKindOrTwiceFailsWithoutWaiting) {
  AsyncDBM adbm(dbm_, 1);
  StatusFuture future = adbm.Get("k");
  // Get is the wrong kind for a Get future, and so is GetInteger; both fail without using up the
  // result, which GetString then returns once.
  EXPECT_EQ(future.Get(), Status::PRECONDITION_ERROR);
  EXPECT_EQ(future.GetInteger().first, Status::PRECONDITION_ERROR);
  EXPECT_EQ(future.GetString().first, Status::NOT_FOUND_ERROR);
  EXPECT_EQ(future.GetString().first, Status::PRECONDITION_ERROR);
  // A future whose result was already taken still counts as done.
  EXPECT_TRUE(future.Wait(0));

  // A default-constructed future is done at once, has the void kind and holds no result.
  StatusFuture empty;
  EXPECT_TRUE(empty.Wait());
  EXPECT_EQ(empty.GetExtraType(), typeid(void));
  EXPECT_EQ(empty.Get(), Status::PRECONDITION_ERROR);

  // Moving hands over the pending result.
  StatusFuture moved = adbm.Set("k", "v");
  StatusFuture target;
  target = std::move(moved);
  EXPECT_EQ(target.Get(), Status::SUCCESS);
}

TEST_F(AsyncDBMTest, DestructionFinishesAFullQueue) {
  constexpr int kNum = 20000;
  std::vector<StatusFuture> futures;
  GateFile gate;
  {
    // Three workers with one held at the gate; the destructor at the end of this block must finish
    // the whole queue, because every future below is already done.
    AsyncDBM adbm(dbm_, 3);
    futures.push_back(adbm.ImportFromFlatRecords(&gate));
    for (int i = 0; i < kNum; i++) futures.push_back(adbm.Set(std::to_string(i), "v"));
    // Dropped futures do not hold their operations back.
    for (int i = 0; i < 100; i++) adbm.Set("dropped" + std::to_string(i), "v");
    gate.Release();
  }
  for (auto& future : futures) {
    ASSERT_TRUE(future.Wait(0));
    EXPECT_EQ(future.Get(), Status::SUCCESS);
  }
  EXPECT_EQ(dbm_->CountSimple(), kNum + 100);
}

TEST_F(AsyncDBMTest, OperationsAfterTheDatabaseClosed) {
  std::vector<StatusFuture> futures;
  GateFile gate;
  std::weak_ptr<DBM> watch = dbm_;
  {
    AsyncDBM adbm(dbm_, 2);
    // Two imports hold both workers, so set, get and pop stay queued until after the close and
    // reset below.
    futures.push_back(adbm.ImportFromFlatRecords(&gate));
    futures.push_back(adbm.ImportFromFlatRecords(&gate));
    // Queued while the database is open, run after it closed and after the
    // caller dropped its own share.
    StatusFuture set = adbm.Set("a", "b");
    StatusFuture get = adbm.Get("a");
    StatusFuture pop = adbm.PopFirst();
    ASSERT_TRUE(dbm_->Close().IsOK());
    dbm_.reset();
    // The test's own share is gone, yet the database lives on, so AsyncDBM or its queued tasks
    // still hold a share.
    EXPECT_FALSE(watch.expired());
    gate.Release();
    EXPECT_EQ(set.Get(), Status::PRECONDITION_ERROR);
    EXPECT_EQ(get.GetString().first, Status::PRECONDITION_ERROR);
    EXPECT_EQ(pop.GetStringPair().first, Status::PRECONDITION_ERROR);
    // Handed over after the close.
    EXPECT_EQ(adbm.Increment("n").GetInteger().first, Status::PRECONDITION_ERROR);
    EXPECT_EQ(adbm.Clear().Get(), Status::PRECONDITION_ERROR);
  }
  // The adapter and its tasks were the last holders.
  EXPECT_TRUE(watch.expired());
}

TEST_F(AsyncDBMTest, SharedExportDestinationOutlivesTheCaller) {
  AsyncDBM adbm(dbm_, 1);
  ASSERT_TRUE(dbm_->Set("a", "1").IsOK());
  GateFile gate;
  StatusFuture blocked = adbm.ImportFromFlatRecords(&gate);
  auto dest = std::make_shared<TinyDBM>(7);
  ASSERT_TRUE(dest->Open("", true).IsOK());
  std::weak_ptr<TinyDBM> watch = dest;
  // Only the task holds the destination after the reset below, and watch shows it stays alive
  // until the export runs.
  StatusFuture exported = adbm.Export(std::shared_ptr<DBM>(dest));
  dest.reset();
  EXPECT_FALSE(watch.expired());
  gate.Release();
  EXPECT_EQ(exported.Get(), Status::SUCCESS);
  EXPECT_EQ(blocked.Get(), Status::SUCCESS);
  // The task that held the last share is gone once its result is delivered.
  EXPECT_EQ(adbm.Get("a").GetString().first, Status::SUCCESS);
  EXPECT_TRUE(watch.expired());
}

TEST_F(AsyncDBMTest, WaitWithATimeoutOnAPendingOperation) {
  AsyncDBM adbm(dbm_, 1);
  GateFile gate;
  StatusFuture blocked = adbm.ImportFromFlatRecords(&gate);
  StatusFuture set = adbm.Set("k", "v");
  EXPECT_FALSE(set.Wait(0));
  EXPECT_FALSE(set.Wait(0.001));
  // A NaN timeout does not block on a pending operation; infinity and -1 below wait until it is
  // done.
  EXPECT_FALSE(set.Wait(std::nan("")));
  gate.Release();
  EXPECT_TRUE(set.Wait(std::numeric_limits<double>::infinity()));
  EXPECT_TRUE(set.Wait(-1));
  EXPECT_TRUE(set.Wait(0));
  EXPECT_EQ(set.Get(), Status::SUCCESS);
  EXPECT_EQ(blocked.Get(), Status::SUCCESS);
}

TEST_F(AsyncDBMTest, WorkerCountIsCapped) {
  EXPECT_GE(AsyncDBM::MaxWorkers(), 64U);
  // A count above the cap is cut down to MaxWorkers.
  AsyncDBM adbm(dbm_, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(adbm.GetNumberOfWorkers(), AsyncDBM::MaxWorkers());
  EXPECT_EQ(adbm.Set("a", "b").Get(), Status::SUCCESS);
}

TEST_F(AsyncDBMTest, RacingFetchesTakeTheResultOnce) {
  AsyncDBM adbm(dbm_, 1);
  ASSERT_TRUE(dbm_->Set("k", std::string(1000, 'v')).IsOK());
  // Fifty rounds give the four fetching threads many chances to interleave; the gate keeps the Get
  // pending until all threads may be waiting on it.
  for (int round = 0; round < 50; round++) {
    GateFile gate;
    StatusFuture blocked = adbm.ImportFromFlatRecords(&gate);
    StatusFuture future = adbm.Get("k");
    std::atomic<int> successes{0}, refusals{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++) {
      threads.emplace_back([&] {
        future.Wait(-1);
        auto [status, value] = future.GetString();
        if (status == Status::SUCCESS && value.size() == 1000) successes++;
        if (status == Status::PRECONDITION_ERROR && value.empty()) refusals++;
        // Once one thread has taken the result, the future reports the void kind to every thread.
        EXPECT_EQ(future.GetExtraType(), typeid(void));
      });
    }
    gate.Release();
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(successes.load(), 1);
    EXPECT_EQ(refusals.load(), 3);
    EXPECT_EQ(blocked.Get(), Status::SUCCESS);
  }
}

TEST_F(AsyncDBMTest, CancelWithdrawsOnlyAQueuedOperation) {
  AsyncDBM adbm(dbm_, 1);
  ASSERT_TRUE(dbm_->Set("first", "record").IsOK());
  GateFile gate;
  StatusFuture blocked = adbm.ImportFromFlatRecords(&gate);
  // Waiting until the worker is inside GetSize makes it certain the import was taken from the
  // queue, so its Cancel must fail.
  gate.WaitUntilReached();
  StatusFuture set = adbm.Set("k", "v");
  StatusFuture pop = adbm.PopFirst();
  StatusFuture increment = adbm.Increment("n", 5);
  EXPECT_FALSE(blocked.Cancel());  // Taken by the worker already.
  EXPECT_TRUE(set.Cancel());
  EXPECT_TRUE(pop.Cancel());
  EXPECT_FALSE(pop.Cancel());
  // Withdrawn operations are done at once, with the cancellation as result.
  EXPECT_TRUE(set.Wait(0));
  EXPECT_EQ(set.Get(), Status::CANCELED_ERROR);
  auto [pop_status, pair] = pop.GetStringPair();
  EXPECT_EQ(pop_status, Status::CANCELED_ERROR);
  EXPECT_TRUE(pair.first.empty());
  gate.Release();
  // The increment was not withdrawn, so it runs after the release; "n" starts missing, and the
  // result is 5.
  EXPECT_EQ(increment.GetInteger().second, 5);
  EXPECT_FALSE(increment.Cancel());
  EXPECT_EQ(blocked.Get(), Status::SUCCESS);
  // The withdrawn operations never ran: the record was neither set nor popped.
  EXPECT_EQ(ValueOf("k"), "(none)");
  EXPECT_EQ(ValueOf("first"), "record");
  StatusFuture empty;
  EXPECT_FALSE(empty.Cancel());
}

// A zero timeout makes poll only check whether the descriptor is readable now, without blocking.
bool IsReadable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

TEST_F(AsyncDBMTest, CompletionQueueGetsEveryTokenInBatches) {
  auto queue = std::make_shared<CompletionQueue>();
  ASSERT_EQ(queue->Open(), Status::SUCCESS);
  // A second Open on an open queue fails with PRECONDITION_ERROR.
  EXPECT_EQ(queue->Open(), Status::PRECONDITION_ERROR);
  EXPECT_FALSE(IsReadable(queue->GetFd()));
  AsyncDBM adbm(dbm_, 2);
  GateFile gate;
  StatusFuture blocked = adbm.ImportFromFlatRecords(&gate);
  std::vector<StatusFuture> futures;
  for (uint64_t token = 1; token <= 100; token++) {
    futures.push_back(adbm.Set(std::to_string(token), "v"));
    futures.back().NotifyOnDone(queue, token);
  }
  // A withdrawn operation posts its token too, and one done before it was
  // registered posts at once.
  futures.push_back(adbm.Set("withdrawn", "v"));
  futures.back().NotifyOnDone(queue, 101);
  EXPECT_TRUE(futures.back().Cancel());
  EXPECT_TRUE(IsReadable(queue->GetFd()));
  // Only the withdrawn operation's token is posted while the other sets wait behind the gate.
  EXPECT_EQ(queue->Drain(10), std::vector<uint64_t>({101}));
  EXPECT_FALSE(IsReadable(queue->GetFd()));
  gate.Release();
  for (auto& future : futures) future.Wait(-1);
  // blocked is already done, so registering it posts token 0 at once.
  blocked.NotifyOnDone(queue, 0);
  std::vector<uint64_t> tokens;
  // The loop relies on the descriptor staying readable while tokens remain; Drain hands back at
  // most the number asked for.
  while (IsReadable(queue->GetFd())) {
    const std::vector<uint64_t> batch = queue->Drain(30);
    EXPECT_LE(batch.size(), 30U);
    tokens.insert(tokens.end(), batch.begin(), batch.end());
  }
  std::sort(tokens.begin(), tokens.end());
  // Tokens 0 through 100 are expected: 0 from blocked and 1–100 from the sets, while 101 was
  // drained earlier.
  std::vector<uint64_t> expected(101);
  for (uint64_t i = 0; i < 101; i++) expected[i] = i;
  EXPECT_EQ(tokens, expected);
  EXPECT_TRUE(queue->Drain(10).empty());
}

TEST_F(AsyncDBMTest, CopyFileDataRefusesAPathWithANulByte) {
  AsyncDBM adbm(dbm_, 1);
  char dir_template[] = "/tmp/async_dbm_test_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  // The std::string keeps the embedded NUL, whereas a C string built from it would end at
  // ".../copy".
  const std::string path = dir + "/copy" + std::string(1, '\0') + "tail";
  EXPECT_EQ(adbm.CopyFileData(path).Get(), Status::INVALID_ARGUMENT_ERROR);
  // Nothing was made under the name cut at the NUL byte.
  EXPECT_NE(access((dir + "/copy").c_str(), F_OK), 0);
  // rmdir succeeds only on an empty directory, which confirms that nothing at all was created
  // inside it.
  EXPECT_EQ(rmdir(dir.c_str()), 0);
}

}  // namespace
}  // namespace morvel
