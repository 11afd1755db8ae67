// TreeDBM's redo journal: writing, reading and replay bookkeeping.

#include "tree_dbm_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <random>

#include "file_util.h"
#include "hash_crc.h"
#include "morvel/poly_file.h"
#include "morvel/str_util.h"

namespace morvel {
namespace treedbm {

namespace {

// An entry is one type byte, an 8-byte big-endian id and a 4-byte big-endian payload size, then
// the payload, then a 4-byte CRC. A 100-byte page therefore takes 13 + 100 + 4 = 117 bytes.
constexpr size_t kEntryHead = 1 + 8 + 4;
constexpr size_t kEntryTail = 4;
// A page or metadata record larger than this is damage, not data.
constexpr uint32_t kMaxPayload = 1U << 31;

// One generator is seeded once and shared by every caller, so the mutex serialises draws. Zero is
// redrawn because Load treats a nonce of 0 as meaning no valid header was read.
uint64_t NewNonce() {
  static std::mt19937_64 rng([] {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device() ^
           static_cast<uint64_t>(
               std::chrono::steady_clock::now().time_since_epoch().count());
  }());
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  uint64_t nonce = 0;
  while (nonce == 0) {
    nonce = rng();
  }
  return nonce;
}

// CRC-32 of the nonce (8 bytes, big-endian) followed by |body|.
uint32_t EntryCRC(uint64_t nonce, std::string_view body) {
  // The nonce is folded into every entry's CRC. After a header rewrite picks a new nonce, leftover
  // entries from the previous generation stop verifying, and the scan ends there.
  unsigned char seed[8];
  for (int i = 7; i >= 0; i--) {
    seed[i] = static_cast<unsigned char>(nonce & 0xFF);
    nonce >>= 8;
  }
  uint32_t crc = SliceCRC32Update(0xFFFFFFFFU, seed, sizeof(seed));
  const auto* data = reinterpret_cast<const unsigned char*>(body.data());
  // Long bodies take the folding routine when the build allows it. Shorter ones continue the
  // sliced update from the seeded CRC.
  if (hash_crc_internal::kCanFold && body.size() >= hash_crc_internal::kFoldMinSize) {
    crc = hash_crc_internal::FoldCRC32(crc, data, body.size());
  } else {
    crc = SliceCRC32Update(crc, data, body.size());
  }
  // The register started at all ones and is complemented at the end, as CRC-32 conventionally
  // does.
  return crc ^ 0xFFFFFFFFU;
}

std::string JournalError(const std::string& path, const char* what) {
  return "journal " + path + ": " + what;
}

}  // namespace

// Closing here never removes the file, and any close error is dropped.
Journal::~Journal() {
  if (file_ != nullptr) {
    file_->Close();
  }
}

// O_EXCL and O_NOFOLLOW make creation fail if anything, even a symlink, already sits at the path.
// The descriptor is closed and the path reopened through PolyFile. The inode and device seen right
// after creation must match the reopened file, or the open is refused. The directory is synced
// before the header goes in.
Status Journal::Create(const std::string& db_path, int32_t options, uint32_t mode,
                       uint64_t base_tag) {
  path_ = PathOf(db_path);
  const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      static_cast<mode_t>(mode & 0777));
  if (fd < 0) {
    if (errno == EEXIST) {
      return Status(Status::INFEASIBLE_ERROR, JournalError(path_, "something is at the path"));
    }
    return SystemError("open", errno);
  }
  // The umask may have narrowed the mode; the journal holds the same data
  // as the database, so it gets the database's bits, no more.
  fchmod(fd, static_cast<mode_t>(mode & 0777));
  close(fd);
  NotifyDirectoryEvent("create", path_);
  struct stat made {};
  lstat(path_.c_str(), &made);
  auto file = PolyFile::MakeFileByName("PositionalParallelFile");
  // Only the no-lock and no-wait bits of the caller's options reach the file.
  Status status = file->Open(path_, true, options & (File::OPEN_NO_LOCK | File::OPEN_NO_WAIT));
  struct stat opened {};
  if (status.IsOK() && (lstat(path_.c_str(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
                        opened.st_ino != made.st_ino || opened.st_dev != made.st_dev)) {
    status = Status(Status::INFEASIBLE_ERROR, JournalError(path_, "replaced while opening"));
  }
  if (status.IsOK()) {
    status = SyncDirectory(path_);
  }
  if (!status.IsOK()) {
    file->Close();
    return status;
  }
  file_ = std::move(file);
  writable_ = true;
  return Reset(false, base_tag);
}

// The file is checked before opening, so symlinks and other non-regular files are rejected, and
// OPEN_NO_CREATE keeps a missing journal from being made. A missing file yields NOT_FOUND_ERROR.
// If Load fails, the file is closed and released, so the object is left closed.
Status Journal::OpenExisting(const std::string& db_path, bool writable, int32_t options) {
  path_ = PathOf(db_path);
  struct stat before {};
  if (lstat(path_.c_str(), &before) != 0) {
    if (errno == ENOENT) {
      return Status(Status::NOT_FOUND_ERROR);
    }
    return SystemError("lstat", errno);
  }
  if (!S_ISREG(before.st_mode)) {
    return Status(Status::INFEASIBLE_ERROR, JournalError(path_, "not a regular file"));
  }
  auto file = PolyFile::MakeFileByName("PositionalParallelFile");
  Status status = file->Open(path_, writable,
                             File::OPEN_NO_CREATE |
                                 (options & (File::OPEN_NO_LOCK | File::OPEN_NO_WAIT)));
  struct stat after {};
  if (status.IsOK() && (lstat(path_.c_str(), &after) != 0 || !S_ISREG(after.st_mode) ||
                        after.st_ino != before.st_ino || after.st_dev != before.st_dev)) {
    status = Status(Status::INFEASIBLE_ERROR, JournalError(path_, "replaced while opening"));
  }
  if (!status.IsOK()) {
    file->Close();
    return status;
  }
  file_ = std::move(file);
  writable_ = writable;
  status = Load();
  if (!status.IsOK()) {
    file_->Close();
    file_.reset();
  }
  return status;
}

// The path is removed before the handle is closed. A failed remove is still followed by the close,
// and both statuses are merged.
Status Journal::Close(bool remove) {
  if (file_ == nullptr) {
    return Status();
  }
  Status status;
  if (remove) {
    if (std::remove(path_.c_str()) != 0) {
      status = SystemError("remove", errno);
    } else {
      NotifyDirectoryEvent("remove", path_);
    }
  }
  status |= file_->Close();
  file_.reset();
  pages_.clear();
  dropped_.clear();
  return status;
}

// Scans entries from offset 0 and stops quietly at the first one that is short, oversized, fails
// its CRC or has an unknown type. Everything from there on is treated as torn and uncommitted.
Status Journal::Load() {
  pages_.clear();
  dropped_.clear();
  cleared_ = false;
  has_commit_ = false;
  meta_.clear();
  nonce_ = 0;
  base_tag_ = 0;
  commit_tags_.clear();
  header_end_ = 0;
  int64_t size = 0;
  Status status = file_->GetSize(&size);
  if (!status.IsOK()) {
    return status;
  }
  // What was read since the last commit, applied to the committed state only
  // when the next commit verifies.
  std::unordered_map<int64_t, std::pair<int64_t, uint32_t>> pages;
  std::unordered_set<int64_t> dropped;
  bool cleared = false;
  int64_t off = 0;
  int64_t committed_end = 0;
  std::string head(kEntryHead, '\0');
  std::string body;
  // At least a head and a tail must remain for another entry to be possible.
  while (size - off >= static_cast<int64_t>(kEntryHead + kEntryTail)) {
    status = file_->Read(off, head.data(), kEntryHead);
    if (!status.IsOK()) {
      return status;
    }
    const char type = head[0];
    const int64_t id = StrToIntBigEndian(std::string_view(head).substr(1, 8));
    const uint32_t payload_size =
        static_cast<uint32_t>(StrToIntBigEndian(std::string_view(head).substr(9, 4)));
    // The payload must fit between the head and a tail. For example, a 100-byte file at offset 83
    // has 17 bytes left, so only an empty payload passes.
    if (payload_size > kMaxPayload ||
        static_cast<int64_t>(payload_size) > size - off - static_cast<int64_t>(kEntryHead) -
                                                 static_cast<int64_t>(kEntryTail)) {
      break;
    }
    body.resize(kEntryHead + payload_size + kEntryTail);
    status = file_->Read(off, body.data(), body.size());
    if (!status.IsOK()) {
      return status;
    }
    const std::string_view covered(body.data(), kEntryHead + payload_size);
    const uint32_t stored = static_cast<uint32_t>(
        StrToIntBigEndian(std::string_view(body).substr(kEntryHead + payload_size, 4)));
    const std::string_view payload = covered.substr(kEntryHead);
    // The first entry must be the header: type H, an 8-byte payload holding the nonce, and a CRC
    // seeded with nonce 0 because the nonce is not yet known. Its id is the base tag.
    if (off == 0) {
      if (type != 'H' || payload_size != 8 || stored != EntryCRC(0, covered)) {
        break;
      }
      nonce_ = static_cast<uint64_t>(StrToIntBigEndian(payload));
      base_tag_ = static_cast<uint64_t>(id);
    } else if (stored != EntryCRC(nonce_, covered)) {
      break;
    } else if (type == 'P') {
      // Only the payload's offset and size are kept; ReadPage fetches the bytes later. A later P
      // entry for the same id replaces the earlier location.
      pages[id] = {off + static_cast<int64_t>(kEntryHead), payload_size};
      dropped.erase(id);
    } else if (type == 'D') {
      pages.erase(id);
      dropped.insert(id);
    } else if (type == 'Z') {
      pages.clear();
      dropped.clear();
      cleared = true;
    } else if (type == 'C') {
      if (cleared) {
        pages_.clear();
        dropped_.clear();
        cleared_ = true;
      }
      for (const auto& [page_id, loc] : pages) {
        pages_[page_id] = loc;
        dropped_.erase(page_id);
      }
      for (const int64_t page_id : dropped) {
        pages_.erase(page_id);
        dropped_.insert(page_id);
      }
      pages.clear();
      dropped.clear();
      cleared = false;
      has_commit_ = true;
      meta_ = std::string(payload);
      commit_tags_.insert(static_cast<uint64_t>(id));
      committed_end = off + static_cast<int64_t>(body.size());
    } else {
      break;
    }
    off += static_cast<int64_t>(body.size());
    // The header counts as committed, so a journal holding only a header keeps it rather than
    // truncating it away.
    if (header_end_ == 0) {
      header_end_ = off;
      committed_end = off;
    }
  }
  // Appends resume at the last commit, so any uncommitted tail gets overwritten.
  end_ = committed_end;
  // The committed state is then marked wholly unapplied: every committed page, every drop and the
  // clear flag are left pending for replay.
  MarkApplied();
  for (const auto& entry : pages_) {
    unapplied_pages_.insert(entry.first);
  }
  unapplied_drops_ = dropped_;
  unapplied_clear_ = cleared_;
  if (writable_) {
    // A nonce of 0 means the header did not verify. Read-only opens leave the file as found.
    if (nonce_ == 0) {
      // Not even a whole header: nothing in it was ever committed.
      return Reset(false, 0);
    }
    // The uncommitted tail goes, so that what comes next follows the commit.
    if (end_ < size) {
      status = file_->Truncate(end_);
    }
  }
  return status;
}

// A fresh nonce per header invalidates any old entries still sitting beyond the header. For base
// tag B and nonce N, the header is H, B, size 8, N and a CRC with seed 0: 25 bytes in all.
Status Journal::WriteHeader() {
  nonce_ = NewNonce();
  std::string entry(1, 'H');
  entry.append(IntToStrBigEndian(base_tag_, 8));
  entry.append(IntToStrBigEndian(8, 4));
  entry.append(IntToStrBigEndian(nonce_, 8));
  entry.append(IntToStrBigEndian(EntryCRC(0, entry), 4));
  const Status status = file_->Write(0, entry.data(), entry.size());
  if (status.IsOK()) {
    end_ = static_cast<int64_t>(entry.size());
    header_end_ = end_;
  }
  return status;
}

// In-memory state is cleared before the file is touched, so it is empty even if truncation fails.
// Only hard resets sync afterwards.
Status Journal::Reset(bool hard, uint64_t base_tag) {
  base_tag_ = base_tag;
  commit_tags_.clear();
  pages_.clear();
  dropped_.clear();
  cleared_ = false;
  has_commit_ = false;
  meta_.clear();
  MarkApplied();
  end_ = 0;
  header_end_ = 0;
  Status status = file_->Truncate(0);
  if (status.IsOK()) {
    status = WriteHeader();
  }
  if (status.IsOK() && hard) {
    status = file_->Synchronize(true);
  }
  return status;
}

// Writes at end_, which follows the last commit after Load. end_ advances only on success, so a
// failed write is overwritten by the next append. payload_off receives the payload's file offset
// for ReadPage.
Status Journal::AppendEntry(char type, int64_t id, std::string_view payload,
                            int64_t* payload_off) {
  if (payload.size() > kMaxPayload) {
    return Status(Status::INFEASIBLE_ERROR, JournalError(path_, "a page too large"));
  }
  std::string entry;
  entry.reserve(kEntryHead + payload.size() + kEntryTail);
  entry.push_back(type);
  entry.append(IntToStrBigEndian(id, 8));
  entry.append(IntToStrBigEndian(payload.size(), 4));
  entry.append(payload);
  entry.append(IntToStrBigEndian(EntryCRC(nonce_, entry), 4));
  const Status status = file_->Write(end_, entry.data(), entry.size());
  if (!status.IsOK()) {
    return status;
  }
  if (payload_off != nullptr) {
    *payload_off = end_ + static_cast<int64_t>(kEntryHead);
  }
  end_ += static_cast<int64_t>(entry.size());
  return Status();
}

// pages_ is updated at once, so reads see the page before any commit; after Load it holds only
// committed pages. The id also becomes a pending, unapplied page instead of a pending drop.
Status Journal::AppendPage(int64_t id, std::string_view data) {
  int64_t off = 0;
  const Status status = AppendEntry('P', id, data, &off);
  if (status.IsOK()) {
    pages_[id] = {off, static_cast<uint32_t>(data.size())};
    dropped_.erase(id);
    unapplied_pages_.insert(id);
    unapplied_drops_.erase(id);
  }
  return status;
}

// Marks the id dropped in the live view and pending for replay, undoing any earlier page for that
// id.
Status Journal::AppendDrop(int64_t id) {
  const Status status = AppendEntry('D', id, "", nullptr);
  if (status.IsOK()) {
    pages_.erase(id);
    dropped_.insert(id);
    unapplied_pages_.erase(id);
    unapplied_drops_.insert(id);
  }
  return status;
}

// MarkApplied runs before unapplied_clear_ is set, so after a clear only the clear itself is
// pending, and later appends add to it.
Status Journal::AppendClear() {
  const Status status = AppendEntry('Z', 0, "", nullptr);
  if (status.IsOK()) {
    pages_.clear();
    dropped_.clear();
    cleared_ = true;
    MarkApplied();
    unapplied_clear_ = true;
  }
  return status;
}

// The tag travels as the entry id, and Load collects it into commit_tags_. Nothing is synced here;
// durability needs a separate Sync.
Status Journal::AppendCommit(std::string_view meta, uint64_t tag) {
  const Status status = AppendEntry('C', static_cast<int64_t>(tag), meta, nullptr);
  if (status.IsOK()) {
    commit_tags_.insert(tag);
    has_commit_ = true;
    meta_ = std::string(meta);
  }
  return status;
}

Status Journal::Sync(bool hard) { return file_->Synchronize(hard); }

// Ids not in pages_, including dropped ones, give NOT_FOUND_ERROR. Otherwise the stored size and
// offset drive a direct read.
Status Journal::ReadPage(int64_t id, std::string* data) const {
  const auto it = pages_.find(id);
  if (it == pages_.end()) {
    return Status(Status::NOT_FOUND_ERROR);
  }
  data->resize(it->second.second);
  return file_->Read(it->second.first, data->data(), data->size());
}

}  // namespace treedbm
}  // namespace morvel
