// The checker of the power-cut simulation and a whole run: the workload
// recorded, then every cut state opened and compared with what was
// synchronized.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>

#include "morvel/poly_dbm.h"
#include "powercut_file.h"

namespace morvel {
namespace powercut {

// Runs a recorded workload on a database, then rebuilds every cut state the recorded events allow
// and checks each against what the workload had synchronized. Workload and RunPowerCut log a mark
// before each operation and a synced mark after each successful hard synchronize. After recording
// stops, the expectation built from the operations and keys gives, per cut, the values each key
// may hold. CheckState writes a state's files into the check directory, opens the database
// read-only if its file exists, then writable, and Examine reads every key and walks the iterator.
// All findings go into one Tally, whose counters and at most 16 examples Summary prints, one
// example per indented line.
std::string Tally::Summary() const {
  char buf[512];
  std::snprintf(buf, sizeof(buf),
                "states=%lld distinct=%lld faulty=%lld missing=%lld wrong=%lld garbage=%lld "
                "unopenable=%lld hangs=%lld read_only_errors=%lld",
                static_cast<long long>(states), static_cast<long long>(distinct),
                static_cast<long long>(faulty_states),
                static_cast<long long>(missing), static_cast<long long>(wrong),
                static_cast<long long>(garbage), static_cast<long long>(unopenable),
                static_cast<long long>(hangs), static_cast<long long>(ro_errors));
  std::string summary = buf;
  for (const std::string& example : examples) summary += "\n  " + example;
  return summary;
}

namespace {

void ClearDir(const std::string& dir) {
  DIR* handle = opendir(dir.c_str());
  if (handle == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(handle)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(handle);
  for (const std::string& name : names) unlink((dir + "/" + name).c_str());
}

// Only a listed value passes; whether a key may be absent is the caller's check, through
// accept.absent.
bool Acceptable(const Expectation::Accept& accept, const std::string& value) {
  return std::find(accept.values.begin(), accept.values.end(), value) != accept.values.end();
}

// Reads every key and walks |dbm|; |strict| counts every error and absence
// as a fault (a writable open, or a read-only one of a healthy file), else
// they are allowed (and counted apart).
void Examine(DBM* dbm, bool strict, const std::map<std::string, Expectation::Accept>& accept,
             const std::string& where, Tally* tally) {
  // The counter always grows, but an example is kept only while that counter is under 3 and fewer
  // than 16 are kept in all: the fourth missing key is counted with no message.
  auto note = [&](int64_t* counter, const std::string& what) {
    // A few examples of each kind of fault.
    if (*counter < 3 && tally->examples.size() < 16) {
      tally->examples.push_back(where + ": " + what);
    }
    (*counter)++;
  };
  // A found value outside the accepted set is wrong even in a lenient open; a NOT_FOUND counts
  // only for keys that must be present, and any other error is garbage when strict.
  for (const auto& [key, acc] : accept) {
    std::string value;
    const Status status = dbm->Get(key, &value);
    if (status.IsOK()) {
      if (!Acceptable(acc, value)) note(&tally->wrong, "Get(" + key + ") gave a wrong value");
    } else if (status == Status::NOT_FOUND_ERROR) {
      if (!acc.absent) {
        if (strict) {
          note(&tally->missing, "Get(" + key + ") missing");
        } else {
          tally->ro_errors++;
        }
      }
    } else if (strict) {
      note(&tally->garbage, "Get(" + key + "): " + status.GetMessage() + " " +
                                StatusCodeName(status.GetCode()));
    } else {
      tally->ro_errors++;
    }
  }
  auto iter = dbm->MakeIterator();
  Status status = iter->First();
  // Bounds the walk so that a cycle in a damaged file ends it: with 100 accepted keys the walk
  // stops after 464 steps and counts a hang.
  const int64_t bound = static_cast<int64_t>(accept.size()) * 4 + 64;
  int64_t steps = 0;
  std::set<std::string> walked;
  while (status.IsOK()) {
    if (++steps > bound) {
      note(&tally->hangs, "the walk did not end");
      return;
    }
    std::string key, value;
    status = iter->Get(&key, &value);
    // A failed Get leaves its status in place for the end check; a NOT_FOUND from Get is taken as
    // a normal end of the walk.
    if (!status.IsOK()) break;
    const auto it = accept.find(key);
    if (it == accept.end()) {
      note(&tally->garbage, "the walk gave an unknown key");
    } else if (!walked.insert(key).second) {
      note(&tally->garbage, "the walk gave " + key + " twice");
    } else if (!Acceptable(it->second, value)) {
      note(&tally->wrong, "the walk gave a wrong value of " + key);
    }
    status = iter->Next();
  }
  // Only NOT_FOUND ends a walk cleanly; after any other status the missed-key pass is skipped,
  // since |walked| is incomplete.
  if (status != Status::NOT_FOUND_ERROR) {
    if (strict) {
      note(&tally->garbage, "the walk failed: " + status.GetMessage());
    } else {
      tally->ro_errors++;
    }
    return;
  }
  // After a complete walk, each key that must be present but was never walked counts as missing.
  for (const auto& [key, acc] : accept) {
    if (!acc.absent && walked.count(key) == 0) {
      if (strict) {
        note(&tally->missing, "the walk missed " + key);
      } else {
        tally->ro_errors++;
      }
    }
  }
}

}  // namespace

void CheckState(const CutState& state, const std::string& dir, const std::string& db_name,
                const std::function<std::unique_ptr<DBM>()>& dbm_factory,
                const ParamMap& params, const std::map<std::string, Expectation::Accept>& accept,
                Tally* tally) {
  // Empties the directory first, so a file of an earlier state cannot linger in a state that lacks
  // it.
  ClearDir(dir);
  for (const auto& [name, content] : state.files) {
    std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(content.data(), content.size());
  }
  const std::string path = dir + "/" + db_name;
  const std::string where = "cut " + std::to_string(state.cut) + " " + state.variant;
  // With POWERCUT_KEEP set to a directory, the files of the first states with
  // a fault are kept there for a closer look.
  struct Keeper {
    const CutState& state;
    Tally* tally;
    int64_t before;
    // Runs on every return, the early one for an unopenable file included, so a state whose checks
    // raised any fault counts once in faulty_states; |kept| is static, so at most 5 states are
    // kept per process.
    ~Keeper() {
      static int kept = 0;
      const char* keep = std::getenv("POWERCUT_KEEP");
      if (tally->Faults() != before) tally->faulty_states++;
      if (keep == nullptr || tally->Faults() == before || kept >= 5) return;
      kept++;
      const std::string into = std::string(keep) + "/cut" + std::to_string(state.cut) + "-" +
                               state.variant + "-" + std::to_string(kept);
      mkdir(into.c_str(), 0755);
      for (const auto& [name, content] : state.files) {
        std::ofstream out(into + "/" + name, std::ios::binary | std::ios::trunc);
        out.write(content.data(), content.size());
      }
    }
  } keeper{state, tally, tally->Faults()};
  struct stat sb;
  // The read-only open is tried only when the database file exists; its strictness follows
  // IsHealthy, so an unhealthy open tolerates errors and absences.
  if (stat(path.c_str(), &sb) == 0) {
    auto dbm = dbm_factory();
    const Status status = dbm->OpenAdvanced(path, false, File::OPEN_DEFAULT, params);
    if (status.IsOK()) {
      Examine(dbm.get(), dbm->IsHealthy(), accept, where + " read-only", tally);
      dbm->Close();
    } else {
      tally->ro_errors++;
    }
  }
  // The writable open is always strict, and one that fails is counted as unopenable.
  auto dbm = dbm_factory();
  const Status status = dbm->OpenAdvanced(path, true, File::OPEN_DEFAULT, params);
  if (!status.IsOK()) {
    if (tally->unopenable < 3 && tally->examples.size() < 16) {
      tally->examples.push_back(where + ": unopenable: " + status.GetMessage());
    }
    tally->unopenable++;
    return;
  }
  Examine(dbm.get(), true, accept, where + " writable", tally);
  dbm->Close();
}

Status Workload::Set(const std::string& key, const std::string& value) {
  // The mark carries the index the op gets in ops_, and is logged before the Set so the file
  // events it causes follow it.
  recorder_->Mark(static_cast<int>(ops_->size()));
  ops_->push_back(Op{key, value});
  return dbm_->Set(key, value);
}

Status Workload::Remove(const std::string& key) {
  recorder_->Mark(static_cast<int>(ops_->size()));
  ops_->push_back(Op{key, std::nullopt});
  return dbm_->Remove(key);
}

Status Workload::Sync() {
  Status status = dbm_->Synchronize(true);
  // A synced mark is logged only when the hard synchronize succeeded.
  if (status.IsOK()) recorder_->Mark(Expectation::kSynced);
  return status;
}

Tally RunPowerCut(const RunConfig& config, const std::string& work_dir,
                  const std::string& check_dir) {
  ClearDir(work_dir);
  std::vector<std::string> keys = config.keys;
  // Keys are generated only when none were given: num_keys 3 gives "key000", "key001" and
  // "key002".
  for (int i = 0; config.keys.empty() && i < config.num_keys; i++) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "key%03d", i);
    keys.push_back(buf);
  }
  std::vector<Op> ops;
  Tally tally;
  std::vector<Event> events;
  {
    // While the recorder lives, files the file layer opens in work_dir are wrapped and logged.
    Recorder recorder(work_dir);
    std::mt19937_64 rng(config.seed);
    auto dbm = config.dbm_factory();
    const std::string path = work_dir + "/" + config.db_name;
    Status status = dbm->OpenAdvanced(path, true, config.open_options, config.params);
    std::map<std::string, bool> present;
    // A script, when given, replaces the random rounds.
    if (config.script && status.IsOK()) {
      Workload workload(dbm.get(), &recorder, &ops);
      status = config.script(&workload);
    }
    for (int round = 0; !config.script && round < config.rounds && status.IsOK(); round++) {
      for (int j = 0; j < config.ops_per_round; j++) {
        const std::string& key = keys[rng() % keys.size()];
        Op op;
        op.key = key;
        // A key is removed only when set and on a one-in-four draw; else it gets "v<round>-<j>-"
        // plus a run of one letter, 500 to 1199 long on a one-in-three draw, else 0 to 47: round
        // 2, op 5, 3 extra gives "v2-5-ccc".
        if (present[key] && rng() % 4 == 0) {
          present[key] = false;
        } else {
          std::string value = "v" + std::to_string(round) + "-" + std::to_string(j) + "-";
          const size_t extra = rng() % 3 == 0 ? 500 + rng() % 700 : rng() % 48;
          value.append(extra, static_cast<char>('a' + rng() % 26));
          op.value = value;
          present[key] = true;
        }
        // The mark precedes the op's file events, as in Workload::Set.
        recorder.Mark(static_cast<int>(ops.size()));
        ops.push_back(op);
        status = op.value.has_value() ? dbm->Set(key, *op.value) : dbm->Remove(key);
        if (!status.IsOK()) break;
      }
      // Each round ends with a hard synchronize, and only its success logs the synced mark.
      if (status.IsOK()) status = dbm->Synchronize(true);
      if (status.IsOK()) recorder.Mark(Expectation::kSynced);
      // Rebuild runs once, in round rounds/2: round 2 of 5.
      if (status.IsOK() && config.rebuild && round == config.rounds / 2) {
        status = dbm->Rebuild();
      }
    }
    // Close runs even after an earlier failure.
    status |= dbm->Close();
    if (!status.IsOK()) {
      tally.garbage++;
      tally.examples.push_back("the workload failed: " + status.GetMessage());
    }
    // Stopping before the replay keeps the files that CheckState writes in check_dir out of the
    // log.
    recorder.Stop();
    events = recorder.Events();
  }
  // POWERCUT_DUMP holds a count of events to print, parsed as a decimal number.
  if (const char* dump = std::getenv("POWERCUT_DUMP"); dump != nullptr) {
    // Prints the log up to the cut given, for debugging a finding.
    const size_t upto = std::strtoul(dump, nullptr, 10);
    for (size_t i = 0; i < events.size() && i < upto; i++) {
      const Event& e = events[i];
      std::fprintf(stderr, "%zu kind=%d file=%d off=%lld size=%lld data=%zu name=%s other=%s mark=%d\n",
                   i, e.kind, e.file, static_cast<long long>(e.off), static_cast<long long>(e.size),
                   e.data.size(), e.name.c_str(), e.other.c_str(), e.mark);
    }
  }
  const Expectation expectation(ops, keys);
  // SIZE_MAX never equals a cut, so the first state computes |accept|; it is recomputed only when
  // the cut changes, since states of one cut share it.
  size_t cached_cut = SIZE_MAX;
  std::map<std::string, Expectation::Accept> accept;
  // Replay calls back once per cut state and fills the state and distinct counts.
  Replay(
      events, config.replay,
      [&](const CutState& state) {
        if (state.cut != cached_cut) {
          accept = expectation.At(events, state.cut);
          cached_cut = state.cut;
        }
        CheckState(state, check_dir, config.db_name, config.dbm_factory, config.params, accept,
                   &tally);
      },
      &tally.states, &tally.distinct);
  return tally;
}

}  // namespace powercut
}  // namespace morvel
