// The recorder, the replayer and the checker of the power-cut simulation.

#include "powercut_file.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <unordered_set>

#include "morvel/poly_dbm.h"
#include "morvel/poly_file.h"

namespace morvel {
namespace powercut {

namespace {

Recorder* g_active = nullptr;

// Forwards every call to the real file and logs what changes it.
class RecordingFile final : public File {
 public:
  RecordingFile(Recorder* recorder, std::unique_ptr<File> inner)
      : recorder_(recorder), inner_(std::move(inner)) {}

  Status Open(const std::string& path, bool writable, int32_t options) override {
    struct stat sb;
    const bool existed = stat(path.c_str(), &sb) == 0;
    Status status = inner_->Open(path, writable, options);
    id_ = -1;
    if (!status.IsOK() || !writable || !recorder_->InDir(path)) return status;
    const std::string name = Recorder::BaseName(path);
    // A file made by the file layer itself (a temporary file) was logged at
    // its creation.
    id_ = recorder_->FileOf(name, !existed);
    sync_hard_ = (options & OPEN_SYNC_HARD) != 0;
    if (!existed) {
      Event event;
      event.kind = Event::kCreate;
      event.file = id_;
      event.name = name;
      recorder_->Log(std::move(event));
    } else if (options & OPEN_TRUNCATE) {
      LogTruncate(0);
    }
    return status;
  }
  Status Close() override {
    Status status = inner_->Close();
    if (status.IsOK() && id_ >= 0 && sync_hard_) LogSync(0, 0);
    id_ = -1;
    return status;
  }
  Status Read(int64_t off, void* buf, size_t size) override {
    return inner_->Read(off, buf, size);
  }
  Status Write(int64_t off, const void* buf, size_t size) override {
    Status status = inner_->Write(off, buf, size);
    if (status.IsOK()) LogWrite(off, buf, size);
    return status;
  }
  Status Append(const void* buf, size_t size, int64_t* off) override {
    int64_t where = 0;
    Status status = inner_->Append(buf, size, &where);
    if (off != nullptr) *off = where;
    if (status.IsOK()) LogWrite(where, buf, size);
    return status;
  }
  Status Expand(size_t inc_size, int64_t* old_size) override {
    int64_t old = 0;
    Status status = inner_->Expand(inc_size, &old);
    if (old_size != nullptr) *old_size = old;
    if (status.IsOK()) LogTruncate(old + static_cast<int64_t>(inc_size));
    return status;
  }
  Status Truncate(int64_t size) override {
    Status status = inner_->Truncate(size);
    if (status.IsOK()) LogTruncate(size);
    return status;
  }
  Status Synchronize(bool hard, int64_t off, int64_t size) override {
    Status status = inner_->Synchronize(hard, off, size);
    if (status.IsOK() && (hard || sync_hard_)) LogSync(off, size);
    return status;
  }
  Status GetSize(int64_t* size) override { return inner_->GetSize(size); }
  Status SetAllocationStrategy(int64_t init_size, double inc_factor) override {
    return inner_->SetAllocationStrategy(init_size, inc_factor);
  }
  Status GetPath(std::string* path) override { return inner_->GetPath(path); }
  Status Rename(const std::string& new_path) override { return inner_->Rename(new_path); }
  bool IsOpen() const override { return inner_->IsOpen(); }
  bool IsMemoryMapping() const override { return inner_->IsMemoryMapping(); }
  bool IsAtomic() const override { return inner_->IsAtomic(); }
  std::unique_ptr<File> MakeFile() const override {
    return std::make_unique<RecordingFile>(recorder_, inner_->MakeFile());
  }

 private:
  void LogWrite(int64_t off, const void* buf, size_t size) {
    if (id_ < 0) return;
    Event event;
    event.kind = Event::kWrite;
    event.file = id_;
    event.off = off;
    event.data.assign(static_cast<const char*>(buf), size);
    recorder_->Log(std::move(event));
  }
  void LogTruncate(int64_t size) {
    if (id_ < 0) return;
    Event event;
    event.kind = Event::kTruncate;
    event.file = id_;
    event.size = size;
    recorder_->Log(std::move(event));
  }
  void LogSync(int64_t off, int64_t size) {
    if (id_ < 0) return;
    Event event;
    event.kind = Event::kSync;
    event.file = id_;
    event.off = off;
    event.size = size;
    recorder_->Log(std::move(event));
  }

  Recorder* recorder_;
  std::unique_ptr<File> inner_;
  int id_ = -1;
  bool sync_hard_ = false;
};

}  // namespace

Recorder::Recorder(const std::string& dir) : dir_(dir), active_(true) {
  g_active = this;
  PolyFile::SetFileWrapperForTesting([this](std::unique_ptr<File> file) -> std::unique_ptr<File> {
    return std::make_unique<RecordingFile>(this, std::move(file));
  });
  PolyFile::SetDirectoryObserverForTesting(
      [this](const std::string& kind, const std::string& path, const std::string& other) {
        OnDirectoryEvent(kind, path, other);
      });
}

Recorder::~Recorder() { Stop(); }

void Recorder::Stop() {
  if (!active_) return;
  active_ = false;
  PolyFile::SetFileWrapperForTesting(nullptr);
  PolyFile::SetDirectoryObserverForTesting(nullptr);
  if (g_active == this) g_active = nullptr;
}

void Recorder::Mark(int mark) {
  Event event;
  event.kind = Event::kMark;
  event.mark = mark;
  Log(std::move(event));
}

void Recorder::Log(Event event) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (event.kind == Event::kRename) {
    const auto it = names_.find(event.name);
    if (it != names_.end()) {
      names_[event.other] = it->second;
      names_.erase(event.name);
    }
  }
  events_.push_back(std::move(event));
}

int Recorder::FileOf(const std::string& name, bool fresh) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = names_.find(name);
  if (!fresh && it != names_.end()) return it->second;
  const int id = next_file_++;
  names_[name] = id;
  return id;
}

std::string Recorder::BaseName(const std::string& path) {
  const size_t pos = path.find_last_of('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

bool Recorder::InDir(const std::string& path) const {
  const size_t pos = path.find_last_of('/');
  const std::string dir = pos == std::string::npos ? "." : path.substr(0, pos);
  return dir == dir_;
}

void Recorder::OnDirectoryEvent(const std::string& kind, const std::string& path,
                                const std::string& other) {
  if (!InDir(path)) return;
  Event event;
  if (kind == "create") {
    event.kind = Event::kCreate;
    event.name = BaseName(path);
    event.file = FileOf(event.name, true);
  } else if (kind == "sync-file") {
    event.kind = Event::kSync;
    event.file = FileOf(BaseName(path), false);
  } else if (kind == "rename") {
    event.kind = Event::kRename;
    event.name = BaseName(path);
    event.other = BaseName(other);
  } else if (kind == "sync-dir") {
    event.kind = Event::kDirSync;
  } else {
    return;
  }
  Log(std::move(event));
}

namespace {

void ApplyEvent(const Event& event, std::string* image) {
  if (event.kind == Event::kTruncate) {
    image->resize(static_cast<size_t>(event.size), '\0');
    return;
  }
  const size_t end = static_cast<size_t>(event.off) + event.data.size();
  if (image->size() < end) image->resize(end, '\0');
  image->replace(static_cast<size_t>(event.off), event.data.size(), event.data);
}

// Applies |event|, a write, in units of |unit| bytes, each kept when |keep|
// says so.
void ApplyTorn(const Event& event, int64_t unit, std::mt19937_64* rng, std::string* image) {
  const int64_t begin = event.off;
  const int64_t end = event.off + static_cast<int64_t>(event.data.size());
  for (int64_t pos = begin / unit * unit; pos < end; pos += unit) {
    if ((*rng)() % 2 == 0) continue;
    const int64_t from = std::max(pos, begin);
    const int64_t to = std::min(pos + unit, end);
    if (static_cast<int64_t>(image->size()) < to) image->resize(to, '\0');
    image->replace(from, to - from, event.data.substr(from - begin, to - from));
  }
}

struct PendingChange {
  size_t index;
  bool durable;
};

struct FileModel {
  std::string base;
  std::vector<PendingChange> pending;
};

// How each unsynced change of a state is taken: applied, left out, or torn.
enum class Take { kApply, kSkip, kTorn512, kTorn4K };

}  // namespace

void Replay(const std::vector<Event>& events, const ReplayOptions& options,
            const std::function<void(const CutState&)>& visit, int64_t* num_states,
            int64_t* num_distinct) {
  std::mt19937_64 rng(options.seed);
  std::map<int, FileModel> files;
  std::map<std::string, int> durable_dir;
  std::vector<size_t> pending_dir;
  std::unordered_set<size_t> seen;
  *num_states = 0;
  *num_distinct = 0;

  auto dir_after = [&](size_t prefix) {
    std::map<std::string, int> dir = durable_dir;
    for (size_t i = 0; i < prefix && i < pending_dir.size(); i++) {
      const Event& event = events[pending_dir[i]];
      if (event.kind == Event::kCreate) {
        dir[event.name] = event.file;
      } else if (event.kind == Event::kRename) {
        const auto it = dir.find(event.name);
        if (it != dir.end()) {
          dir[event.other] = it->second;
          dir.erase(event.name);
        }
      }
    }
    return dir;
  };

  // |pad_tail|: every file longer by zeros up to a multiple of 64 KiB, as
  // space reserved ahead of appends leaves it.
  auto emit = [&](size_t cut, const std::string& variant, const std::map<std::string, int>& dir,
                  const std::function<Take(size_t index)>& take, bool pad_tail = false) {
    CutState state;
    state.cut = cut;
    state.variant = variant;
    std::map<int, std::string> images;
    for (const auto& [name, id] : dir) {
      auto image_it = images.find(id);
      if (image_it == images.end()) {
        const FileModel& model = files[id];
        std::string image = model.base;
        for (const PendingChange& change : model.pending) {
          const Event& event = events[change.index];
          const Take how = change.durable ? Take::kApply : take(change.index);
          if (how == Take::kApply) {
            ApplyEvent(event, &image);
          } else if (how == Take::kTorn512 || how == Take::kTorn4K) {
            ApplyTorn(event, how == Take::kTorn512 ? 512 : 4096, &rng, &image);
          }
        }
        if (pad_tail) image.resize((image.size() / 65536 + 1) * 65536, '\0');
        image_it = images.emplace(id, std::move(image)).first;
      }
      state.files[name] = image_it->second;
    }
    (*num_states)++;
    std::string digest;
    for (const auto& [name, content] : state.files) {
      digest += name;
      digest += '\0';
      digest += std::to_string(std::hash<std::string>()(content));
      digest += '\0';
    }
    if (!seen.insert(std::hash<std::string>()(digest)).second) return;
    (*num_distinct)++;
    visit(state);
  };

  for (size_t i = 0; i < events.size(); i++) {
    const Event& event = events[i];
    switch (event.kind) {
      case Event::kWrite:
      case Event::kTruncate:
        files[event.file].pending.push_back({i, false});
        break;
      case Event::kSync: {
        FileModel& model = files[event.file];
        if (event.off == 0 && event.size == 0) {
          for (const PendingChange& change : model.pending) ApplyEvent(events[change.index], &model.base);
          model.pending.clear();
        } else {
          for (PendingChange& change : model.pending) {
            const Event& pending = events[change.index];
            if (pending.kind == Event::kWrite && pending.off >= event.off &&
                pending.off + static_cast<int64_t>(pending.data.size()) <= event.off + event.size) {
              change.durable = true;
            }
          }
        }
        break;
      }
      case Event::kCreate:
        files[event.file];
        pending_dir.push_back(i);
        break;
      case Event::kRename:
        pending_dir.push_back(i);
        break;
      case Event::kDirSync:
        durable_dir = dir_after(pending_dir.size());
        pending_dir.clear();
        break;
      case Event::kMark:
        continue;
    }
    if ((i + 1) % options.stride != 0 && i + 1 != events.size()) continue;
    const size_t cut = i + 1;
    // The unsynced changes of every file, for the picks below.
    std::vector<size_t> unsynced;
    std::vector<size_t> unsynced_writes;
    for (const auto& [id, model] : files) {
      for (const PendingChange& change : model.pending) {
        if (change.durable) continue;
        unsynced.push_back(change.index);
        if (events[change.index].kind == Event::kWrite) unsynced_writes.push_back(change.index);
      }
    }
    const auto full_dir = dir_after(pending_dir.size());
    emit(cut, "none", durable_dir, [](size_t) { return Take::kSkip; });
    emit(cut, "all", full_dir, [](size_t) { return Take::kApply; });
    emit(cut, "reserved-tail", full_dir, [](size_t) { return Take::kApply; }, true);
    for (size_t prefix = 0; prefix < pending_dir.size(); prefix++) {
      emit(cut, "dir-prefix", dir_after(prefix), [](size_t) { return Take::kApply; });
    }
    if (unsynced.empty()) continue;
    for (int n = 0; n < options.num_subsets; n++) {
      std::set<size_t> chosen;
      for (size_t index : unsynced) {
        if (rng() % 2 == 0) chosen.insert(index);
      }
      emit(cut, "subset", full_dir, [&](size_t index) {
        return chosen.count(index) > 0 ? Take::kApply : Take::kSkip;
      });
    }
    for (int n = 0; n < options.num_drops; n++) {
      const size_t dropped = unsynced[rng() % unsynced.size()];
      emit(cut, "drop", full_dir, [&](size_t index) {
        return index == dropped ? Take::kSkip : Take::kApply;
      });
    }
    if (unsynced_writes.empty()) continue;
    for (int n = 0; n < options.num_torn; n++) {
      for (const Take torn : {Take::kTorn512, Take::kTorn4K}) {
        const size_t victim = unsynced_writes[rng() % unsynced_writes.size()];
        // The changes after the torn one are dropped or kept at random.
        const bool keep_later = rng() % 2 == 0;
        emit(cut, torn == Take::kTorn512 ? "torn512" : "torn4k", full_dir, [&](size_t index) {
          if (index == victim) return torn;
          return index < victim || keep_later ? Take::kApply : Take::kSkip;
        });
      }
    }
  }
}

std::map<std::string, Expectation::Accept> Expectation::At(const std::vector<Event>& events,
                                                           size_t cut) const {
  size_t begun = 0;
  size_t synced = 0;
  for (size_t i = 0; i < cut && i < events.size(); i++) {
    const Event& event = events[i];
    if (event.kind != Event::kMark) continue;
    if (event.mark == kSynced) {
      synced = begun;
    } else {
      begun = static_cast<size_t>(event.mark) + 1;
    }
  }
  std::map<std::string, std::optional<std::string>> state;
  for (size_t i = 0; i < synced; i++) state[ops_[i].key] = ops_[i].value;
  std::map<std::string, Accept> result;
  for (const std::string& key : keys_) {
    Accept& accept = result[key];
    const auto it = state.find(key);
    if (it != state.end() && it->second.has_value()) {
      accept.values.push_back(*it->second);
      accept.synced_present = true;
    } else {
      accept.absent = true;
    }
  }
  for (size_t i = synced; i < begun; i++) {
    Accept& accept = result[ops_[i].key];
    if (ops_[i].value.has_value()) {
      accept.values.push_back(*ops_[i].value);
    } else {
      accept.absent = true;
    }
  }
  return result;
}

std::string Tally::Summary() const {
  char buf[512];
  std::snprintf(buf, sizeof(buf),
                "states=%lld distinct=%lld missing=%lld wrong=%lld garbage=%lld "
                "unopenable=%lld hangs=%lld read_only_errors=%lld",
                static_cast<long long>(states), static_cast<long long>(distinct),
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

bool Acceptable(const Expectation::Accept& accept, const std::string& value) {
  return std::find(accept.values.begin(), accept.values.end(), value) != accept.values.end();
}

// Reads every key and walks |dbm|; |strict| counts every error and absence
// as a fault (a writable open, or a read-only one of a healthy file), else
// they are allowed (and counted apart).
void Examine(DBM* dbm, bool strict, const std::map<std::string, Expectation::Accept>& accept,
             const std::string& where, Tally* tally) {
  auto note = [&](int64_t* counter, const std::string& what) {
    // A few examples of each kind of fault.
    if (*counter < 3 && tally->examples.size() < 16) {
      tally->examples.push_back(where + ": " + what);
    }
    (*counter)++;
  };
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
  if (status != Status::NOT_FOUND_ERROR) {
    if (strict) {
      note(&tally->garbage, "the walk failed: " + status.GetMessage());
    } else {
      tally->ro_errors++;
    }
    return;
  }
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
    ~Keeper() {
      static int kept = 0;
      const char* keep = std::getenv("POWERCUT_KEEP");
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
  if (status.IsOK()) recorder_->Mark(Expectation::kSynced);
  return status;
}

Tally RunPowerCut(const RunConfig& config, const std::string& work_dir,
                  const std::string& check_dir) {
  ClearDir(work_dir);
  std::vector<std::string> keys = config.keys;
  for (int i = 0; config.keys.empty() && i < config.num_keys; i++) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "key%03d", i);
    keys.push_back(buf);
  }
  std::vector<Op> ops;
  Tally tally;
  std::vector<Event> events;
  {
    Recorder recorder(work_dir);
    std::mt19937_64 rng(config.seed);
    auto dbm = config.dbm_factory();
    const std::string path = work_dir + "/" + config.db_name;
    Status status = dbm->OpenAdvanced(path, true, config.open_options, config.params);
    std::map<std::string, bool> present;
    if (config.script && status.IsOK()) {
      Workload workload(dbm.get(), &recorder, &ops);
      status = config.script(&workload);
    }
    for (int round = 0; !config.script && round < config.rounds && status.IsOK(); round++) {
      for (int j = 0; j < config.ops_per_round; j++) {
        const std::string& key = keys[rng() % keys.size()];
        Op op;
        op.key = key;
        if (present[key] && rng() % 4 == 0) {
          present[key] = false;
        } else {
          std::string value = "v" + std::to_string(round) + "-" + std::to_string(j) + "-";
          const size_t extra = rng() % 3 == 0 ? 500 + rng() % 700 : rng() % 48;
          value.append(extra, static_cast<char>('a' + rng() % 26));
          op.value = value;
          present[key] = true;
        }
        recorder.Mark(static_cast<int>(ops.size()));
        ops.push_back(op);
        status = op.value.has_value() ? dbm->Set(key, *op.value) : dbm->Remove(key);
        if (!status.IsOK()) break;
      }
      if (status.IsOK()) status = dbm->Synchronize(true);
      if (status.IsOK()) recorder.Mark(Expectation::kSynced);
      if (status.IsOK() && config.rebuild && round == config.rounds / 2) {
        status = dbm->Rebuild();
      }
    }
    status |= dbm->Close();
    if (!status.IsOK()) {
      tally.garbage++;
      tally.examples.push_back("the workload failed: " + status.GetMessage());
    }
    recorder.Stop();
    events = recorder.Events();
  }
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
  size_t cached_cut = SIZE_MAX;
  std::map<std::string, Expectation::Accept> accept;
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
