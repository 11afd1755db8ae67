// TreeDBM under power cuts: every file operation of a workload is recorded,
// and the states a disk could hold after a cut at some point are rebuilt:
// whatever a hard synchronization covered, plus any subset of the later
// writes, in any order, the last one possibly torn at a sector. Each state
// must open writable and read-only, and hold exactly the tree of the last
// completed Synchronize(true) or of the one in progress at the cut.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "morvel/file.h"
#include "morvel/poly_file.h"
#include "morvel/tree_dbm.h"
#include "test_util.h"

namespace {

using morvel::DBM;
using morvel::File;
using morvel::ParamMap;
using morvel::PolyFile;
using morvel::Status;
using morvel::TreeDBM;

using Records = std::map<std::string, std::string>;

// Every write, size change and synchronization of the files opened while it
// is installed, in the order they returned.
struct OpLog {
  enum Kind { kWrite, kResize, kSync };
  struct Op {
    int file;
    Kind kind;
    int64_t off;
    std::string data;
    // kResize: the new size; kSync: the synchronized length (0: all).
    int64_t size;
  };
  std::mutex mutex;
  std::vector<std::string> paths;
  std::vector<std::string> initial;
  std::vector<Op> ops;

  size_t Size() {
    std::lock_guard<std::mutex> lock(mutex);
    return ops.size();
  }
  void Add(Op op) {
    std::lock_guard<std::mutex> lock(mutex);
    ops.push_back(std::move(op));
  }
};

// Forwards to the real file and records what reached it.
class RecordingFile final : public File {
 public:
  RecordingFile(std::unique_ptr<File> file, OpLog* log) : file_(std::move(file)), log_(log) {}

  Status Open(const std::string& path, bool writable, int32_t options) override {
    Status status = file_->Open(path, writable, options);
    if (status.IsOK() && writable) {
      int64_t size = 0;
      file_->GetSize(&size);
      std::string content(size, '\0');
      if (size > 0) file_->Read(0, content.data(), size);
      std::lock_guard<std::mutex> lock(log_->mutex);
      id_ = static_cast<int>(log_->paths.size());
      log_->paths.push_back(path);
      log_->initial.push_back(content);
    }
    return status;
  }
  Status Close() override { return file_->Close(); }
  Status Read(int64_t off, void* buf, size_t size) override { return file_->Read(off, buf, size); }
  Status Write(int64_t off, const void* buf, size_t size) override {
    const Status status = file_->Write(off, buf, size);
    if (status.IsOK()) Record(OpLog::kWrite, off, buf, size, 0);
    return status;
  }
  Status Append(const void* buf, size_t size, int64_t* off) override {
    int64_t at = 0;
    const Status status = file_->Append(buf, size, &at);
    if (status.IsOK()) Record(OpLog::kWrite, at, buf, size, 0);
    if (off != nullptr) *off = at;
    return status;
  }
  Status Expand(size_t inc_size, int64_t* old_size) override {
    int64_t at = 0;
    const Status status = file_->Expand(inc_size, &at);
    if (status.IsOK()) Record(OpLog::kResize, 0, nullptr, 0, at + inc_size);
    if (old_size != nullptr) *old_size = at;
    return status;
  }
  Status Truncate(int64_t size) override {
    const Status status = file_->Truncate(size);
    if (status.IsOK()) Record(OpLog::kResize, 0, nullptr, 0, size);
    return status;
  }
  Status Synchronize(bool hard, int64_t off, int64_t size) override {
    const Status status = file_->Synchronize(hard, off, size);
    // Only a hard synchronization is a barrier for the device.
    if (status.IsOK() && hard) Record(OpLog::kSync, off, nullptr, 0, size);
    return status;
  }
  Status GetSize(int64_t* size) override { return file_->GetSize(size); }
  Status SetAllocationStrategy(int64_t init_size, double inc_factor) override {
    return file_->SetAllocationStrategy(init_size, inc_factor);
  }
  Status GetPath(std::string* path) override { return file_->GetPath(path); }
  Status Rename(const std::string& new_path) override { return file_->Rename(new_path); }
  bool IsOpen() const override { return file_->IsOpen(); }
  bool IsMemoryMapping() const override { return file_->IsMemoryMapping(); }
  bool IsAtomic() const override { return file_->IsAtomic(); }
  std::unique_ptr<File> MakeFile() const override { return file_->MakeFile(); }

 private:
  void Record(OpLog::Kind kind, int64_t off, const void* buf, size_t size, int64_t new_size) {
    if (id_ < 0) return;
    OpLog::Op op{id_, kind, off, std::string(static_cast<const char*>(buf), buf ? size : 0),
                 new_size};
    log_->Add(std::move(op));
  }

  std::unique_ptr<File> file_;
  OpLog* log_;
  int id_ = -1;
};

void WriteAt(std::string* content, int64_t off, const std::string& data) {
  if (content->size() < off + data.size()) content->resize(off + data.size(), '\0');
  content->replace(off, data.size(), data);
}

// How the writes after the last barrier reach the disk.
enum class Loss { kNone, kAll, kSubset, kShuffled, kTorn };

// The content of every file, by path, after a cut once |count| operations
// had returned.
std::map<std::string, std::string> CutState(const OpLog& log, size_t count, Loss loss,
                                            std::mt19937* rng) {
  const size_t num_files = log.paths.size();
  std::vector<std::string> durable(log.initial), current(log.initial);
  std::vector<std::vector<OpLog::Op>> pending(num_files);
  for (size_t i = 0; i < count; i++) {
    const OpLog::Op& op = log.ops[i];
    std::string& cur = current[op.file];
    if (op.kind == OpLog::kWrite) {
      WriteAt(&cur, op.off, op.data);
      pending[op.file].push_back(op);
    } else if (op.kind == OpLog::kResize) {
      cur.resize(op.size, '\0');
      pending[op.file].push_back(op);
    } else if (op.size == 0 || op.off + op.size >= static_cast<int64_t>(cur.size())) {
      // A whole-file barrier (or one reaching the end).
      if (op.size == 0 || op.off == 0) {
        durable[op.file] = cur;
        pending[op.file].clear();
        continue;
      }
      WriteAt(&durable[op.file], op.off, cur.substr(std::min<size_t>(op.off, cur.size())));
    } else {
      // A barrier over a range: those bytes are durable, the rest waits.
      WriteAt(&durable[op.file], op.off, cur.substr(op.off, op.size));
      std::vector<OpLog::Op> rest;
      for (const OpLog::Op& w : pending[op.file]) {
        if (w.kind != OpLog::kWrite) {
          rest.push_back(w);
          continue;
        }
        const int64_t end = w.off + static_cast<int64_t>(w.data.size());
        if (w.off < op.off) {
          OpLog::Op head = w;
          head.data = w.data.substr(0, std::min<int64_t>(op.off, end) - w.off);
          rest.push_back(head);
        }
        if (end > op.off + op.size) {
          OpLog::Op tail = w;
          const int64_t from = std::max<int64_t>(w.off, op.off + op.size);
          tail.off = from;
          tail.data = w.data.substr(from - w.off);
          rest.push_back(tail);
        }
      }
      pending[op.file] = std::move(rest);
    }
  }
  std::map<std::string, std::string> result;
  for (size_t f = 0; f < num_files; f++) {
    std::string image = durable[f];
    std::vector<OpLog::Op> reach;
    for (const OpLog::Op& op : pending[f]) {
      const bool keep = loss == Loss::kAll || loss == Loss::kTorn ||
                        ((loss == Loss::kSubset || loss == Loss::kShuffled) && (*rng)() % 2 == 0);
      if (keep) reach.push_back(op);
    }
    if (loss == Loss::kShuffled) std::shuffle(reach.begin(), reach.end(), *rng);
    if (loss == Loss::kTorn && !reach.empty()) {
      // The last write stops at a sector boundary, the ones before it in
      // random part.
      const size_t cut = (*rng)() % reach.size();
      reach.resize(cut + 1);
      OpLog::Op& last = reach.back();
      if (last.kind == OpLog::kWrite && last.data.size() > 512) {
        last.data.resize(((*rng)() % (last.data.size() / 512)) * 512);
      }
    }
    for (const OpLog::Op& op : reach) {
      if (op.kind == OpLog::kWrite) {
        WriteAt(&image, op.off, op.data);
      } else {
        image.resize(op.size, '\0');
      }
    }
    // A later open of the same path sees the newest file made there.
    result[log.paths[f]] = image;
  }
  return result;
}

// Reads every record by a walk, which must end.
Status ReadAll(DBM* dbm, Records* records) {
  records->clear();
  auto iter = dbm->MakeIterator();
  Status status = iter->First();
  std::string key, value;
  for (int steps = 0; status.IsOK(); steps++) {
    if (steps > 1000000) return Status(Status::UNKNOWN_ERROR, "the walk does not end");
    status = iter->Get(&key, &value);
    if (status == Status::NOT_FOUND_ERROR) return Status();
    if (!status.IsOK()) return status;
    (*records)[key] = value;
    status = iter->Next();
  }
  return status;
}

struct Config {
  const char* name;
  ParamMap params;
};

class TreePowerCutTest : public morvel_test::TempDirTest,
                         public ::testing::WithParamInterface<Config> {
 protected:
  void TearDown() override { PolyFile::SetFileWrapperForTesting(nullptr); }
};

TEST_P(TreePowerCutTest, EveryCutLeavesASynchronizedTree) {
  ParamMap params = {{"max_page_size", "256"}, {"max_branches", "6"},
                     {"max_cached_pages", "1"}, {"num_buckets", "1000"}};
  for (const auto& [name, value] : GetParam().params) params[name] = value;
  const std::string path = Path("live.mvt");
  OpLog log;
  PolyFile::SetFileWrapperForTesting([&log](std::unique_ptr<File> file) {
    return std::make_unique<RecordingFile>(std::move(file), &log);
  });
  // The tree of each completed Synchronize(true) (and Clear) and the
  // operation count at its return.
  std::vector<Records> states;
  std::vector<size_t> marks;
  {
    TreeDBM dbm;
    ASSERT_TRUE(dbm.OpenAdvanced(path, true, File::OPEN_TRUNCATE, params).IsOK());
    states.push_back({});
    marks.push_back(log.Size());
    std::mt19937 rng(11);
    Records live;
    for (int round = 0; round < 6; round++) {
      const int num_ops = round == 0 || round == 3 ? 2500 : 700;
      if (round == 3) {
        // Clearing drops every page at once, durably when it returns.
        ASSERT_TRUE(dbm.Clear().IsOK());
        live.clear();
        states.push_back(live);
        marks.push_back(log.Size());
      }
      for (int i = 0; i < num_ops; i++) {
        const std::string key = "k" + std::to_string(rng() % 3000);
        if (round > 0 && rng() % 3 == 0) {
          dbm.Remove(key);
          live.erase(key);
        } else {
          const std::string value = std::to_string(round) + std::string(rng() % 24, 'v');
          ASSERT_TRUE(dbm.Set(key, value).IsOK());
          live[key] = value;
        }
      }
      ASSERT_TRUE(dbm.Synchronize(true).IsOK());
      states.push_back(live);
      marks.push_back(log.Size());
    }
    // Changes never synchronized: evicted pages reach the journal.
    for (int i = 0; i < 400; i++) {
      ASSERT_TRUE(dbm.Set("k" + std::to_string(i), "late").IsOK());
    }
    marks.push_back(log.Size());
    // The cuts stop here, as if the process died before Close.
    PolyFile::SetFileWrapperForTesting(nullptr);
    ASSERT_TRUE(dbm.Close().IsOK());
  }
  const size_t end = marks.back();
  ASSERT_GT(end, 1000u);
  // The cuts start once the inner database's creation is durable: its
  // header goes out marked unfinished and synchronized, and the mark is
  // cleared by the write that the next whole-file sync makes durable. A cut
  // before that is the inner database's own concern (it recreates the file).
  size_t first = 0;
  for (int syncs = 0; first < end && syncs < 2; first++) {
    if (log.ops[first].kind == OpLog::kSync && log.ops[first].file == 0 &&
        log.ops[first].size == 0) {
      syncs++;
    }
  }
  ASSERT_LE(first, marks[0]);
  std::mt19937 rng(7);
  // The states are opened in memory when it can, where synchronizing is free.
  char tmpl[] = "/dev/shm/morvel-cut-XXXXXX";
  const char* shm_dir = mkdtemp(tmpl);
  const std::string cut_dir = shm_dir != nullptr ? std::string(shm_dir) : Path("cut");
  struct RemoveAtEnd {
    std::string dir;
    ~RemoveAtEnd() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remove_at_end{cut_dir};
  const size_t num_cuts = 40;
  for (size_t c = 0; c < num_cuts; c++) {
    const size_t count = first + (end - first) * c / (num_cuts - 1);
    // The last Synchronize completed by then; the next may have committed.
    size_t done = 0;
    while (done + 1 < states.size() && marks[done + 1] <= count) done++;
    for (const Loss loss : {Loss::kNone, Loss::kAll, Loss::kShuffled, Loss::kTorn}) {
      const auto files = CutState(log, count, loss, &rng);
      for (const char* mode : {"read-only", "writable"}) {
        std::filesystem::remove_all(cut_dir);
        std::filesystem::create_directory(cut_dir);
        for (const auto& [file_path, content] : files) {
          const std::string name = std::filesystem::path(file_path).filename();
          std::FILE* out = std::fopen((cut_dir + "/" + name).c_str(), "wb");
          ASSERT_NE(out, nullptr);
          std::fwrite(content.data(), 1, content.size(), out);
          std::fclose(out);
        }
        const bool writable = std::string(mode) == "writable";
        const std::string where = std::string(mode) + " cut " + std::to_string(count) + "/" +
                                  std::to_string(end) + " loss " +
                                  std::to_string(static_cast<int>(loss));
        TreeDBM dbm;
        const Status opened = dbm.OpenAdvanced(cut_dir + "/live.mvt", writable, 0, params);
        ASSERT_TRUE(opened.IsOK()) << where << ": " << opened;
        if (writable) {
          EXPECT_TRUE(dbm.IsHealthy()) << where;
        }
        Records found;
        const Status read = ReadAll(&dbm, &found);
        ASSERT_TRUE(read.IsOK()) << where << ": " << read;
        const bool as_synced = found == states[done] ||
                               (done + 1 < states.size() && found == states[done + 1]);
        ASSERT_TRUE(as_synced) << where << ": " << found.size() << " records, synchronized "
                               << states[done].size();
        EXPECT_EQ(dbm.CountSimple(), static_cast<int64_t>(found.size())) << where;
        for (const auto& rec : states[done]) {
          if (found.count(rec.first) == 0) continue;
          std::string value;
          ASSERT_TRUE(dbm.Get(rec.first, &value).IsOK()) << where << ": " << rec.first;
        }
        ASSERT_TRUE(dbm.Close().IsOK()) << where;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    FileClasses, TreePowerCutTest,
    ::testing::Values(Config{"mmap", {}},
                      Config{"positional", {{"file", "PositionalParallelFile"}}},
                      Config{"appending", {{"update_mode", "appending"}}}),
    [](const ::testing::TestParamInfo<Config>& info) { return std::string(info.param.name); });

}  // namespace
