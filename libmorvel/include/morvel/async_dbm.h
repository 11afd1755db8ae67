// AsyncDBM: runs database operations on a fixed pool of worker threads and
// hands back a StatusFuture for each result.
//
// Every operation copies its arguments (keys, values, lists, maps, parameter
// maps, selectors) before it returns, so the caller's buffers may go away at
// once. The operations of one producer thread are taken from one FIFO queue in
// the order they were handed over; with several workers, operations that do not
// wait for each other may finish in any order, so a caller that needs one
// operation to follow another waits for the first one's future.
//
// Each operation has the meaning of the DBM operation of the same name. A
// failure is never thrown: it is the Status of the future's result. When the
// database is closed before a queued operation runs, that operation reports
// the database's own answer for a closed database (PRECONDITION_ERROR).
//
// An event loop learns of finished operations through a CompletionQueue: a
// future registered with one posts a token there when its operation finishes,
// from the worker thread, and the queue's descriptor becomes readable. An
// operation that no worker has taken yet can be withdrawn (StatusFuture::Cancel).

#ifndef MORVEL_ASYNC_DBM_H_
#define MORVEL_ASYNC_DBM_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "morvel/dbm.h"
#include "morvel/file.h"
#include "morvel/status.h"
#include "morvel/str_util.h"

namespace morvel {

// Tokens of finished operations, handed from worker threads to one consumer
// (an event loop) through a descriptor that is readable while tokens wait.
// The descriptor is an eventfd, written only when the queue turns non-empty,
// so a burst of completions costs one wake-up; the consumer takes tokens in
// batches of a size it chooses. Post, Drain and GetFd are thread-safe.
class CompletionQueue final {
 public:
  CompletionQueue() = default;
  CompletionQueue(const CompletionQueue&) = delete;
  CompletionQueue& operator=(const CompletionQueue&) = delete;
  // Closes the descriptor.
  ~CompletionQueue();

  // Makes the descriptor. SYSTEM_ERROR when the system refuses one;
  // PRECONDITION_ERROR when already open.
  Status Open();
  // The descriptor to watch for reading; -1 before Open.
  int GetFd() const { return fd_; }
  // Appends |token| and makes the descriptor readable. Never blocks for long
  // and never fails: a token that cannot be stored (out of memory) is dropped
  // only after the descriptor was made readable.
  void Post(uint64_t token);
  // Takes at most |max_tokens| tokens in the order they were posted. The
  // descriptor stays readable while tokens remain, so a consumer that takes
  // one batch per wake-up is called again for the rest.
  std::vector<uint64_t> Drain(size_t max_tokens);

 private:
  std::mutex mutex_;
  std::deque<uint64_t> tokens_;
  // Whether a write to the descriptor is made or promised since the last
  // drain that emptied the queue.
  bool signaled_ = false;
  int fd_ = -1;
};

// The pending result of one asynchronous operation: a Status, alone or with one
// extra value. Move-only. Every call but move and destruction is thread-safe:
// several threads may wait on one future and race to fetch it.
//
// The result is taken once, by the fetch that matches its kind (GetExtraType),
// under the state's own lock: of fetches racing, one gets the result and the
// others PRECONDITION_ERROR. A fetch of another kind, or a fetch after the
// result was taken, does not wait and returns PRECONDITION_ERROR with an empty
// extra value, leaving the future as it was. Destroying an unfinished future
// does not wait: the operation still runs and its result is dropped.
class StatusFuture final {
 public:
  using StringPair = std::pair<std::string, std::string>;
  using StringVector = std::vector<std::string>;
  using StringMap = std::map<std::string, std::string>;

  // What an operation and its future share: the result once it is there.
  // Thread-safe: one thread fulfils it while another waits.
  class State {
   public:
    explicit State(const std::type_info& extra_type) : extra_type_(extra_type) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    virtual ~State() = default;
    const std::type_info& GetExtraType() const { return extra_type_; }
    // The extra type, or typeid(void) once the result was taken.
    const std::type_info& GetCurrentExtraType() const;
    // Publishes the result, stored beforehand, wakes any waiter and posts the
    // registered token, if any.
    void MarkDone();
    // As StatusFuture::Wait.
    bool Wait(double timeout);
    // True once, for the first caller after the result was published: that
    // caller alone then reads the result. Call only after Wait returned true.
    bool Claim();
    // As StatusFuture::NotifyOnDone.
    void NotifyOnDone(std::shared_ptr<CompletionQueue> queue, uint64_t token);
    // As StatusFuture::Cancel; a state without an operation has nothing to
    // withdraw.
    virtual bool Withdraw() { return false; }

   private:
    const std::type_info& extra_type_;
    std::atomic<bool> done_{false};
    std::atomic<bool> taken_{false};
    // Guard the sleep of a waiter, the claim and the registration; the
    // finished case of Wait never takes them.
    std::mutex mutex_;
    std::condition_variable cond_;
    bool waiting_ = false;
    std::shared_ptr<CompletionQueue> queue_;
    uint64_t token_ = 0;
  };

  // The result of one kind: Status alone, or a pair of a Status and the extra
  // value of that kind.
  template <typename Result>
  class ResultState : public State {
   public:
    ResultState();
    Result result{};
  };

  // An empty future, holding no operation: Wait answers true at once and every
  // fetch fails with PRECONDITION_ERROR.
  StatusFuture() = default;
  // A future of |state|, which must be a ResultState of one of the six kinds.
  explicit StatusFuture(std::shared_ptr<State> state) : state_(std::move(state)) {}
  StatusFuture(StatusFuture&& rhs) noexcept = default;
  StatusFuture& operator=(StatusFuture&& rhs) noexcept = default;
  StatusFuture(const StatusFuture&) = delete;
  StatusFuture& operator=(const StatusFuture&) = delete;
  ~StatusFuture() = default;

  // Waits until the operation has finished, at most |timeout| seconds; a
  // negative or infinite timeout waits without a limit, zero or NaN only
  // looks. True when the operation has finished (or the result was already
  // taken, or there is none).
  bool Wait(double timeout = -1.0);

  // The type of the extra value: typeid(void) for a Status alone, else
  // std::string, StringPair, StringVector, StringMap or int64_t; typeid(void)
  // also once the result was taken or when there is none.
  const std::type_info& GetExtraType() const;

  // The fetches, one per kind. Each waits until the operation has finished.
  Status Get();
  std::pair<Status, std::string> GetString();
  std::pair<Status, StringPair> GetStringPair();
  std::pair<Status, StringVector> GetStringVector();
  std::pair<Status, StringMap> GetStringMap();
  std::pair<Status, int64_t> GetInteger();

  // Withdraws the operation if no worker has taken it yet: it then never
  // runs, its copied arguments are released and its result is CANCELED_ERROR.
  // True when withdrawn; false when the operation runs or ran already, or
  // there is none.
  bool Cancel();

  // Posts |token| to |queue| once the operation has finished, at once when it
  // has already (or when there is none). One registration per future; a later
  // one replaces an earlier one that has not fired.
  void NotifyOnDone(std::shared_ptr<CompletionQueue> queue, uint64_t token);

 private:
  template <typename Result>
  Result Take(Result failed);

  // Null when empty and once the result was taken.
  std::shared_ptr<State> state_;
};

class AsyncDBM final {
 public:
  // Starts |num_workers| worker threads (zero or less: one per CPU core; more
  // than MaxWorkers(): MaxWorkers()) over |dbm|, which the caller keeps alive
  // until this adapter is destroyed. If no thread can be started, every
  // operation runs in the caller's thread before it returns.
  AsyncDBM(DBM* dbm, int32_t num_workers);
  // The same over a shared database: the adapter and its queued operations
  // hold a share of it, so it outlives them whatever the caller does.
  AsyncDBM(std::shared_ptr<DBM> dbm, int32_t num_workers);
  AsyncDBM(const AsyncDBM&) = delete;
  AsyncDBM& operator=(const AsyncDBM&) = delete;
  // Runs every operation still queued, then joins the workers. Must not be
  // called while another thread hands over operations.
  ~AsyncDBM();

  // The number of worker threads running.
  size_t GetNumberOfWorkers() const { return workers_.size(); }

  // The most worker threads one adapter starts: four per CPU core, at least
  // 64. More would only contend for the database's locks, and an unchecked
  // count from a caller could exhaust the process's threads or address space.
  static size_t MaxWorkers();

  // The operations are safe to call from several threads at once. The result
  // kind of each is given after the arrow.

  // -> (Status, value).
  StatusFuture Get(std::string_view key);
  // -> Status.
  StatusFuture Set(std::string_view key, std::string_view value, bool overwrite = true);
  // -> Status.
  StatusFuture Remove(std::string_view key);
  // -> Status.
  StatusFuture Append(std::string_view key, std::string_view value, std::string_view delim = "");
  // Selectors as DBM::CompareExchange takes them: data() null is absent,
  // DBM::ANY_DATA any value; the meaning survives the copy. -> Status.
  StatusFuture CompareExchange(std::string_view key, std::string_view expected,
                               std::string_view desired);
  // -> (Status, the value after the increment).
  StatusFuture Increment(std::string_view key, int64_t increment = 1, int64_t initial = 0);
  // -> Status.
  StatusFuture Rekey(std::string_view old_key, std::string_view new_key, bool overwrite = true,
                     bool copying = false);
  // -> (Status, (key, value)).
  StatusFuture PopFirst();
  // -> Status.
  StatusFuture PushLast(std::string_view value, double wtime = -1);
  // -> Status.
  StatusFuture Clear();
  // -> Status.
  StatusFuture Rebuild(const ParamMap& params = {});
  // |proc| (may be null) is called on a worker thread; the caller keeps it
  // alive until the future has finished. -> Status.
  StatusFuture Synchronize(bool hard, DBM::FileProcessor* proc = nullptr,
                           const ParamMap& params = {});
  // A path with a NUL byte, which the system would cut there, is refused with
  // INVALID_ARGUMENT_ERROR without running anything. -> Status.
  StatusFuture CopyFileData(const std::string& dest_path, bool sync_hard = false);
  // Into |dest|, which the caller keeps alive until the future has finished.
  // -> Status.
  StatusFuture Export(DBM* dest);
  // Into a shared |dest|, kept alive by the operation until it has run.
  StatusFuture Export(std::shared_ptr<DBM> dest);
  // As ExportDBMToFlatRecords; raw |dest| as for Export. -> Status.
  StatusFuture ExportToFlatRecords(File* dest);
  StatusFuture ExportToFlatRecords(std::shared_ptr<File> dest);
  // As ImportDBMFromFlatRecords; raw |src| as for Export. -> Status.
  StatusFuture ImportFromFlatRecords(File* src);
  StatusFuture ImportFromFlatRecords(std::shared_ptr<File> src);
  // As SearchDBMModal. -> (Status, matching keys).
  StatusFuture SearchModal(std::string_view mode, std::string_view pattern,
                           size_t capacity = 0);
  // -> (Status, records found).
  StatusFuture GetMulti(const std::vector<std::string_view>& keys);
  // -> Status.
  StatusFuture SetMulti(const std::map<std::string_view, std::string_view>& records,
                        bool overwrite = true);
  // -> Status.
  StatusFuture AppendMulti(const std::map<std::string_view, std::string_view>& records,
                           std::string_view delim = "");
  // -> Status.
  StatusFuture RemoveMulti(const std::vector<std::string_view>& keys);
  // Selectors as for CompareExchange. -> Status.
  StatusFuture CompareExchangeMulti(
      const std::vector<std::pair<std::string_view, std::string_view>>& expected,
      const std::vector<std::pair<std::string_view, std::string_view>>& desired);

 private:
  class Task {
   public:
    virtual ~Task() = default;
    // Runs the operation, stores its result and releases its arguments, then
    // marks its future done; does nothing when the operation was withdrawn.
    virtual void Run() = 0;
  };
  template <typename Result, typename Op>
  class TaskImpl;

  // Queues |op|, which takes the database and returns a Result.
  template <typename Result, typename Op>
  StatusFuture Submit(Op&& op);
  void StartWorkers(int32_t num_workers);
  // Serves the queue; |num_workers| is the pool's intended size, which sets
  // each worker's share of a batch.
  void WorkerLoop(size_t num_workers);

  std::shared_ptr<DBM> dbm_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<std::shared_ptr<Task>> queue_;
  // The size of |queue_|, written under |mutex_| and read without it by idle
  // workers deciding whether to sleep.
  std::atomic<size_t> num_queued_{0};
  // Workers blocked on |cond_|; a producer signals only when one is.
  size_t num_idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace morvel

#endif  // MORVEL_ASYNC_DBM_H_
