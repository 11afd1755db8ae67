// The recording file and the recorder of the power-cut simulation.

#include "powercut_file.h"

#include <sys/stat.h>

#include <string>

#include "morvel/poly_file.h"

namespace morvel {
namespace powercut {

namespace {

// Forwards every call to the real file and logs what changes it.
class RecordingFile final : public File {
 public:
  RecordingFile(Recorder* recorder, std::unique_ptr<File> inner)
      : recorder_(recorder), inner_(std::move(inner)) {}

  // Checks existence before the inner open, which may create the file.
  Status Open(const std::string& path, bool writable, int32_t options) override {
    struct stat sb;
    const bool existed = stat(path.c_str(), &sb) == 0;
    Status status = inner_->Open(path, writable, options);
    // A negative id makes every Log helper a no-op, so failed, read-only and out-of-directory
    // opens record nothing.
    id_ = -1;
    if (!status.IsOK() || !writable || !recorder_->InDir(path)) return status;
    const std::string name = Recorder::BaseName(path);
    // A file made by the file layer itself (a temporary file) was logged at
    // its creation.
    id_ = recorder_->FileOf(name, !existed);
    // With OPEN_SYNC_HARD every synchronize, hard or not, and each close are logged as syncs.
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
    // The inner file chooses where an append lands, so its offset is what gets logged.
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
    // Logged as a size change to old plus inc: 4096 grown by 1024 gives 5120.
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
  // Files made from this one share the recorder, so they are logged as well.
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
    // The bytes are copied into the event so that the replay can write them again.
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

// Installs the file wrapper and directory observer through PolyFile; Stop removes both.
Recorder::Recorder(const std::string& dir) : dir_(dir), active_(true) {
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
  // active_ makes Stop idempotent, so the destructor after an explicit Stop does nothing.
  if (!active_) return;
  active_ = false;
  PolyFile::SetFileWrapperForTesting(nullptr);
  PolyFile::SetDirectoryObserverForTesting(nullptr);
}

void Recorder::Mark(int mark) {
  Event event;
  event.kind = Event::kMark;
  event.mark = mark;
  Log(std::move(event));
}

void Recorder::Log(Event event) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A rename moves the old name's id to the new name, so a later open of the new name finds that
  // id.
  if (event.kind == Event::kRename) {
    const auto it = names_.find(event.name);
    if (it != names_.end()) {
      names_[event.other] = it->second;
      names_.erase(event.name);
    }
  }
  events_.push_back(std::move(event));
}

// fresh forces a new id and rebinds the name to it; otherwise the name's current id is reused, or
// a new one is made if the name is unknown.
int Recorder::FileOf(const std::string& name, bool fresh) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = names_.find(name);
  if (!fresh && it != names_.end()) return it->second;
  const int id = next_file_++;
  names_[name] = id;
  return id;
}

std::string Recorder::BaseName(const std::string& path) {
  // "d/x.mvh" gives "x.mvh"; a path with no slash is returned whole.
  const size_t pos = path.find_last_of('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

bool Recorder::InDir(const std::string& path) const {
  const size_t pos = path.find_last_of('/');
  // The text before the last slash must equal dir_ exactly, so files in subdirectories are not
  // recorded; a bare name counts as in ".".
  const std::string dir = pos == std::string::npos ? "." : path.substr(0, pos);
  return dir == dir_;
}

void Recorder::OnDirectoryEvent(const std::string& kind, const std::string& path,
                                const std::string& other) {
  if (!InDir(path)) return;
  Event event;
  // Other kinds are dropped; a rename carries no file id, as Log updates the name map, and a
  // directory sync names no file.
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

}  // namespace powercut
}  // namespace morvel
