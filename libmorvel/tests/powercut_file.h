// Power-cut simulation at the file layer, for tests and the reliability
// driver.
//
// A Recorder wraps every concrete file a PolyFile makes (see
// PolyFile::SetFileWrapperForTesting) with one that forwards each call to the
// real file and logs every change with its data: writes, appends, expansions,
// truncations and synchronizations, per file, and the directory's creations,
// renames and syncs. The workload adds its own marks to the log (an operation
// begun, a Synchronize(true) returned).
//
// Replay builds, for each point of the log where the power could fail, the
// states the disk may hold then: per file the image of its last sync to the
// device plus any subset of the changes made since, in their order (none, all,
// random subsets, all but one, one write torn at 512-byte sectors or 4 KiB
// pages, all with a tail of zeros as reserved space leaves it), and the
// directory as of its last sync plus each prefix of the
// changes made since.
//
// Check opens each state read-only and writable (restoring), reads every key,
// walks the whole database under a step bound, and compares with the
// workload: every record synchronized must be there with its synchronized
// value or a value given to it later; nothing else may appear.

#ifndef MORVEL_TESTS_POWERCUT_FILE_H_
#define MORVEL_TESTS_POWERCUT_FILE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "morvel/dbm.h"
#include "morvel/file.h"

namespace morvel {
namespace powercut {

// One logged event. Files are named by a number given at their creation (or
// first open); the directory by file names (the base name of the path).
struct Event {
  enum Kind {
    kWrite,      // |file|: |data| at |off|
    kTruncate,   // |file|: the size set to |size|
    kSync,       // |file|: synced to the device, [off, off+size) or all with size 0
    kCreate,     // directory: |name| made, naming |file|
    kRename,     // directory: |name| renamed to |other|
    kDirSync,    // directory: synced
    kMark,       // the workload's mark |mark|
  };
  Kind kind = kWrite;
  int file = -1;
  int64_t off = 0;
  int64_t size = 0;
  std::string data;
  std::string name;
  std::string other;
  int mark = 0;
};

class Recorder {
 public:
  // Starts recording the files made in directory |dir| (others are passed
  // through unlogged). Only one recorder may be active at a time.
  explicit Recorder(const std::string& dir);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Stops recording; the wrapper and observer are removed.
  void Stop();
  // Appends a mark of the workload.
  void Mark(int mark);
  const std::vector<Event>& Events() const { return events_; }

  // For the recording files and the directory observer.
  void Log(Event event);
  // The number of the file named |name|, made anew when |fresh| or unknown.
  int FileOf(const std::string& name, bool fresh);
  bool InDir(const std::string& path) const;
  static std::string BaseName(const std::string& path);
  void OnDirectoryEvent(const std::string& kind, const std::string& path,
                        const std::string& other);

 private:
  std::string dir_;
  std::mutex mutex_;
  std::vector<Event> events_;
  std::map<std::string, int> names_;
  int next_file_ = 0;
  bool active_ = false;
};

// A state the disk may hold after a power cut: file name to content.
struct CutState {
  std::map<std::string, std::string> files;
  // What kind of state it is ("none", "all", "subset", "drop", "torn512", ...).
  std::string variant;
  // The number of events before the cut.
  size_t cut = 0;
};

struct ReplayOptions {
  uint64_t seed = 1;
  // Random subsets of the unsynced changes per cut point.
  int num_subsets = 2;
  // States with one unsynced change dropped, per cut point (random picks).
  int num_drops = 2;
  // Torn states per cut point for each of 512 bytes and 4 KiB.
  int num_torn = 1;
  // Only every |stride|-th cut point is replayed (1: every one).
  size_t stride = 1;
};

// Calls |visit| with every state of every cut point of |events|. States equal
// to one already visited are skipped; |*num_states| counts all, |*num_distinct|
// the visited ones.
void Replay(const std::vector<Event>& events, const ReplayOptions& options,
            const std::function<void(const CutState&)>& visit, int64_t* num_states,
            int64_t* num_distinct);

// The workload's record operations, as marks refer to them.
struct Op {
  std::string key;
  std::optional<std::string> value;  // none: a removal
};

// What each cut may show: for the cut after |num_events| events, the
// operations acknowledged by the last Synchronize(true) before it and those
// begun after it.
class Expectation {
 public:
  // Mark values: >= 0 is the index of an operation begun; kSynced is a
  // Synchronize(true) that returned, covering every operation begun before.
  static constexpr int kSynced = -1;

  Expectation(std::vector<Op> ops, std::vector<std::string> keys)
      : ops_(std::move(ops)), keys_(std::move(keys)) {}

  // The acceptable states of every key at a cut: for each key the values it
  // may have, and whether it may be absent.
  struct Accept {
    std::vector<std::string> values;
    bool absent = false;
    bool synced_present = false;
  };
  std::map<std::string, Accept> At(const std::vector<Event>& events, size_t cut) const;
  const std::vector<std::string>& Keys() const { return keys_; }

 private:
  std::vector<Op> ops_;
  std::vector<std::string> keys_;
};

// The counts of a check run. The fault counts are per check (a key read, a
// walk, an open) of each state, read-only and writable.
struct Tally {
  int64_t states = 0;
  int64_t distinct = 0;
  int64_t missing = 0;      // a synchronized record absent after a writable open
  int64_t wrong = 0;        // a value never given, or older than the synchronized one
  int64_t garbage = 0;      // a key never written, or an error on a healthy database
  int64_t unopenable = 0;   // a writable open that failed
  int64_t hangs = 0;        // a walk past its step bound
  int64_t ro_errors = 0;    // reported errors read-only on an unhealthy state (allowed)
  int64_t faulty_states = 0;  // distinct states with any fault above
  std::vector<std::string> examples;

  int64_t Faults() const { return missing + wrong + garbage + unopenable + hangs; }
  std::string Summary() const;
};

// Opens |dbm_factory()| on the state files written into |dir| under the
// name |db_name| (with |params|), read-only then writable, and adds what it
// finds against |accept| to |tally|.
void CheckState(const CutState& state, const std::string& dir, const std::string& db_name,
                const std::function<std::unique_ptr<DBM>()>& dbm_factory,
                const ParamMap& params, const std::map<std::string, Expectation::Accept>& accept,
                Tally* tally);

// The workload's handle on the database: each call marks the log as the
// checker needs it.
class Workload {
 public:
  Workload(DBM* dbm, Recorder* recorder, std::vector<Op>* ops)
      : dbm_(dbm), recorder_(recorder), ops_(ops) {}
  Status Set(const std::string& key, const std::string& value);
  Status Remove(const std::string& key);
  // Synchronize(true), marked as acknowledged when it returns.
  Status Sync();
  DBM* dbm() { return dbm_; }

 private:
  DBM* dbm_;
  Recorder* recorder_;
  std::vector<Op>* ops_;
};

// A whole run: the workload (|rounds| rounds of Set/Remove over |num_keys|
// keys, Synchronize(true) after each, one Rebuild at the middle, Close) is
// recorded in |work_dir|, then every cut state is checked in |check_dir|.
struct RunConfig {
  std::string db_name = "casket.mvh";
  ParamMap params;
  std::function<std::unique_ptr<DBM>()> dbm_factory;
  int rounds = 6;
  int ops_per_round = 8;
  int num_keys = 24;
  int32_t open_options = File::OPEN_DEFAULT;
  bool rebuild = true;
  ReplayOptions replay;
  uint64_t seed = 7;
  // When set, runs instead of the rounds, between the open and the Close,
  // over keys named by |keys|.
  std::function<Status(Workload*)> script;
  std::vector<std::string> keys;
};
Tally RunPowerCut(const RunConfig& config, const std::string& work_dir,
                  const std::string& check_dir);

}  // namespace powercut
}  // namespace morvel

#endif  // MORVEL_TESTS_POWERCUT_FILE_H_
