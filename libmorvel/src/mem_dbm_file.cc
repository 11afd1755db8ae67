// The file of a memory database: flat records, written whole.
//
// Layout (version 2, written by this code; numbers big-endian):
//   header   8 bytes: 0xFE "MVMDB" 0x00 and the format version 0x02
//   records  each: 0xFD, the key size and the value size (varints), a head
//            check (2 bytes), the key, the value, and a CRC-32 (4 bytes). Both
//            checks run over the record's own file offset (8 bytes) and its
//            bytes from the 0xFD on: the head check, the low 16 bits of the
//            CRC-32 of the offset and the head, rejects most false starts
//            cheaply, and the offset makes a record image copied elsewhere
//            (inside a value, say) fail its check there
//   trailer  16 bytes: 0xFE "END", the CRC-32 of every byte before the
//            trailer (4 bytes), and the number of those bytes (8 bytes)
// A file is whole when every record verifies, the records end where the
// trailer begins and the trailer matches.
//
// Older files load as they are: version 1 (the same header with 0x01, then
// flat-record frames, then the trailer) is whole when its trailer's checksum
// matches; files from before the header are frames alone, whole when every
// frame is. Neither keeps a check per record, so damage in a version-1 file
// cannot be located: it is refused in every mode rather than saved again.
//
// The file is held open and locked from Open to Close. Saving writes every
// record to "PATH.tmp", cuts it to its exact size, syncs it and renames it over
// PATH (then syncs the directory), so a crash leaves either the old file or the
// new one, never a mix. The temporary file is locked before the rename and the
// old file is closed after it, so the lock stays on the inode that PATH names
// and a rival waiting for the old file finds, once it gets that lock, that the
// path has moved on (the file layer then waits on the new one).
//
// A version-2 file that is not whole (a torn copy, a flipped byte, a zeroed
// block) is refused when opened read-only, and restored when opened writable:
// exactly the records that verify are kept (after a damaged stretch the
// reader looks for the next record that verifies), the file is written again
// at once, and what was kept and dropped is reported through Inspect. A
// record that does not verify is never written again.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "file_util.h"
#include "mem_dbm_internal.h"
#include "morvel/file_impl.h"
#include "morvel/flat_records.h"
#include "morvel/hash_util.h"
#include "morvel/mem_dbm.h"
#include "morvel/poly_file.h"
#include "morvel/str_util.h"

namespace morvel {

namespace {

constexpr char kHeader[] = "\xFE" "MVMDB\x00\x02";
constexpr char kHeaderV1[] = "\xFE" "MVMDB\x00\x01";
constexpr size_t kHeaderSize = 8;
constexpr char kTrailerMagic[] = "\xFE" "END";
constexpr size_t kTrailerMagicSize = 4;
constexpr size_t kTrailerSize = 16;
constexpr unsigned char kFrameMagic = 0xFF;
constexpr unsigned char kRecordMagic = 0xFD;
// The longest record head: the magic, two 10-byte varints and the head check.
constexpr size_t kMaxRecordHeadSize = 23;
constexpr size_t kRecordCrcSize = 4;
// A header differing from ours in at most this many bytes is ours, damaged.
constexpr int kMaxHeaderDamage = 2;
constexpr size_t kWriteBufferSize = 1 << 20;
constexpr int64_t kReadChunk = 1 << 20;

std::string_view HeaderView() { return std::string_view(kHeader, kHeaderSize); }

uint32_t CrcStart(int64_t offset) {
  const std::string off = IntToStrBigEndian(static_cast<uint64_t>(offset), 8);
  return HashCRC32Continuous(0xFFFFFFFFU, off.data(), off.size());
}

uint32_t HeadCheck(uint32_t state) { return (state ^ 0xFFFFFFFFU) & 0xFFFFU; }

// Writes the layout above: the header at once, records through a buffer, and
// the trailer at Finish, keeping the checksum of all it wrote.
class ImageWriter final {
 public:
  explicit ImageWriter(File* file) : file_(file) { buffer_.append(HeaderView()); }

  Status WriteRecord(std::string_view key, std::string_view value) {
    try {
      AppendRecord(key, value);
    } catch (const std::exception&) {
      return Status(Status::SYSTEM_ERROR, "out of memory for a record");
    }
    if (buffer_.size() >= kWriteBufferSize) return Flush();
    return Status();
  }

  Status Finish() {
    Status status = Flush();
    if (!status.IsOK()) return status;
    std::string trailer(kTrailerMagic, kTrailerMagicSize);
    trailer += IntToStrBigEndian(crc_ ^ 0xFFFFFFFFU, 4);
    trailer += IntToStrBigEndian(static_cast<uint64_t>(size_), 8);
    return file_->Append(trailer.data(), trailer.size());
  }

 private:
  void AppendRecord(std::string_view key, std::string_view value) {
    const int64_t offset = size_ + static_cast<int64_t>(buffer_.size());
    char head[kMaxRecordHeadSize];
    head[0] = static_cast<char>(kRecordMagic);
    size_t head_size = 1 + WriteVarNum(head + 1, key.size());
    head_size += WriteVarNum(head + head_size, value.size());
    uint32_t state = HashCRC32Continuous(CrcStart(offset), head, head_size);
    const uint32_t check = HeadCheck(state);
    head[head_size++] = static_cast<char>(check >> 8);
    head[head_size++] = static_cast<char>(check & 0xFF);
    state = HashCRC32Continuous(state, key.data(), key.size());
    state = HashCRC32Continuous(state, value.data(), value.size());
    buffer_.append(head, head_size);
    buffer_.append(key);
    buffer_.append(value);
    buffer_.append(IntToStrBigEndian(state ^ 0xFFFFFFFFU, kRecordCrcSize));
  }

  Status Flush() {
    if (buffer_.empty()) return Status();
    Status status = file_->Append(buffer_.data(), buffer_.size());
    if (!status.IsOK()) return status;
    crc_ = HashCRC32Continuous(crc_, buffer_.data(), buffer_.size());
    size_ += static_cast<int64_t>(buffer_.size());
    buffer_.clear();
    return Status();
  }

  File* file_;
  std::string buffer_;
  uint32_t crc_ = 0xFFFFFFFFU;
  int64_t size_ = 0;
};

Status Damaged(const std::string& why, const std::string& path) {
  return Status(Status::BROKEN_DATA_ERROR,
                "the database file is damaged or unfinished (" + why + "): " + path);
}

// Reads byte ranges of a file below |end| through a window, so that small
// records cost no system call each.
class Window final {
 public:
  Window(File* file, int64_t end) : file_(file), end_(end) {}

  // Sets |*data| to the bytes [off, off + size), which must lie below the end.
  // The view stays valid until the next call.
  Status Get(int64_t off, int64_t size, std::string_view* data) {
    if (off < buf_off_ || off + size > buf_off_ + static_cast<int64_t>(buf_.size())) {
      const int64_t want = std::min(std::max(size, kReadChunk), end_ - off);
      buf_.resize(want);
      Status status = file_->Read(off, buf_.data(), want);
      if (!status.IsOK()) {
        buf_.clear();
        return status;
      }
      buf_off_ = off;
    }
    *data = std::string_view(buf_).substr(off - buf_off_, size);
    return Status();
  }

  int64_t End() const { return end_; }

 private:
  File* file_;
  int64_t end_;
  std::string buf_;
  int64_t buf_off_ = 0;
};

// Reads the record at |off|, which ends at or before the window's end. False
// (with OK) when no record verifies there; a read failure is its status.
Status ReadRecordAt(Window* window, int64_t off, bool* found, std::string* key,
                    std::string* value, int64_t* next) {
  *found = false;
  const int64_t avail = window->End() - off;
  if (avail < static_cast<int64_t>(1 + 1 + 1 + 2 + kRecordCrcSize)) return Status();
  std::string_view head;
  Status status =
      window->Get(off, std::min<int64_t>(avail, kMaxRecordHeadSize), &head);
  if (!status.IsOK()) return status;
  if (static_cast<unsigned char>(head[0]) != kRecordMagic) return Status();
  uint64_t key_size = 0, value_size = 0;
  size_t pos = 1;
  size_t step = ReadVarNum(head.data() + pos, head.size() - pos, &key_size);
  if (step == 0) return Status();
  pos += step;
  step = ReadVarNum(head.data() + pos, head.size() - pos, &value_size);
  if (step == 0 || pos + step + 2 > head.size()) return Status();
  pos += step;
  uint32_t state = HashCRC32Continuous(CrcStart(off), head.data(), pos);
  const uint32_t check = (static_cast<uint32_t>(static_cast<unsigned char>(head[pos])) << 8) |
                         static_cast<unsigned char>(head[pos + 1]);
  if (check != HeadCheck(state)) return Status();
  const int64_t head_size = static_cast<int64_t>(pos + 2);
  const uint64_t room = static_cast<uint64_t>(avail - head_size);
  if (key_size > room || value_size > room - key_size ||
      kRecordCrcSize > room - key_size - value_size) {
    return Status();
  }
  const int64_t body_size = static_cast<int64_t>(key_size + value_size + kRecordCrcSize);
  std::string_view body;
  status = window->Get(off + head_size, body_size, &body);
  if (!status.IsOK()) return status;
  state = HashCRC32Continuous(state, body.data(), key_size + value_size);
  if (static_cast<uint64_t>(StrToIntBigEndian(body.substr(key_size + value_size))) !=
      (state ^ 0xFFFFFFFFU)) {
    return Status();
  }
  key->assign(body.data(), key_size);
  value->assign(body.data() + key_size, value_size);
  *next = off + head_size + body_size;
  *found = true;
  return Status();
}

// The first offset at or after |off| where a record verifies, or the window's
// end when none does.
Status FindNextRecord(Window* window, int64_t off, int64_t* found_off) {
  std::string key, value;
  for (; off < window->End(); off++) {
    std::string_view chunk;
    const int64_t size = std::min<int64_t>(kReadChunk, window->End() - off);
    Status status = window->Get(off, size, &chunk);
    if (!status.IsOK()) return status;
    const void* hit = std::memchr(chunk.data(), kRecordMagic, chunk.size());
    if (hit == nullptr) {
      off += size - 1;
      continue;
    }
    off += static_cast<const char*>(hit) - chunk.data();
    bool found = false;
    int64_t next = 0;
    status = ReadRecordAt(window, off, &found, &key, &value, &next);
    if (!status.IsOK()) return status;
    if (found) {
      *found_off = off;
      return Status();
    }
  }
  *found_off = window->End();
  return Status();
}

// How many bytes of |head| differ from our header. A head cut shorter than
// the header counts as whole when it is the header's start, else as unknown.
int CountHeaderDamage(std::string_view head) {
  if (head.size() < kHeaderSize) {
    return HeaderView().substr(0, kHeaderSize - 1).substr(0, head.size()) == head
               ? 0
               : kMaxHeaderDamage + 1;
  }
  int diff = 0;
  for (size_t i = 0; i < kHeaderSize; i++) {
    if (head[i] != kHeader[i]) diff++;
  }
  return diff;
}

// The CRC-32 of the first |size| bytes of |file|.
Status ComputeChecksum(File* file, int64_t size, uint32_t* crc) {
  uint32_t value = 0xFFFFFFFFU;
  std::string buf;
  for (int64_t off = 0; off < size;) {
    const int64_t chunk = std::min(kReadChunk, size - off);
    buf.resize(chunk);
    Status status = file->Read(off, buf.data(), chunk);
    if (!status.IsOK()) return status;
    value = HashCRC32Continuous(value, buf.data(), chunk);
    off += chunk;
  }
  *crc = value ^ 0xFFFFFFFFU;
  return Status();
}

// Reads the trailer of a file of |size| bytes. |*found| when its magic is
// there and its size field says where it begins; |*crc| its checksum.
Status ReadTrailer(File* file, int64_t size, bool* found, uint32_t* crc) {
  *found = false;
  if (size < static_cast<int64_t>(kHeaderSize + kTrailerSize)) return Status();
  std::string trailer(kTrailerSize, '\0');
  Status status = file->Read(size - kTrailerSize, trailer.data(), kTrailerSize);
  if (!status.IsOK()) return status;
  const std::string_view view(trailer);
  *found = view.substr(0, kTrailerMagicSize) == std::string_view(kTrailerMagic, kTrailerMagicSize) &&
           StrToIntBigEndian(view.substr(8, 8)) == size - static_cast<int64_t>(kTrailerSize);
  *crc = static_cast<uint32_t>(StrToIntBigEndian(view.substr(4, 4)));
  return Status();
}

// Loads a version-1 file or a file of frames alone (|has_header| false).
Status ReadFramesImage(File* file, const std::string& path, int64_t size, bool has_header,
                       int64_t limit, bool salvage, const MemoryDBMFile::Loader& loader,
                       MemoryDBMFile::LoadReport* report) {
  int64_t start = 0;
  int64_t end = size;
  if (has_header) {
    bool found = false;
    uint32_t stored_crc = 0;
    Status status = ReadTrailer(file, size, &found, &stored_crc);
    if (!status.IsOK()) return status;
    uint32_t crc = 0;
    if (found) {
      status = ComputeChecksum(file, size - kTrailerSize, &crc);
      if (!status.IsOK()) return status;
    }
    if (!found || crc != stored_crc) {
      return Damaged(std::string(found ? "checksum mismatch" : "no trailer") +
                         "; this older format keeps no check per record, so no record of it"
                         " can be trusted",
                     path);
    }
    start = kHeaderSize;
    end = size - kTrailerSize;
  }
  if (limit >= 0 && limit < end) end = std::max(limit, start);
  FlatRecordReader reader(file, start, end);
  std::string key, value;
  while (true) {
    const int64_t off = reader.GetOffset();
    Status status = reader.ReadRecord(&key, &value);
    if (status == Status::NOT_FOUND_ERROR) break;
    if (status == Status::BROKEN_DATA_ERROR) {
      if (!salvage) return Damaged(status.GetMessage(), path);
      // Frames alone come from before any checksum: what parses before the
      // damage is all there is to keep.
      report->restored = true;
      report->dropped_bytes += end - off;
      report->reason = status.GetMessage();
      break;
    }
    if (!status.IsOK()) return status;
    loader(key, value);
    report->records++;
  }
  return Status();
}

// Loads a version-2 file, or one whose header is too damaged to name its
// format (|header_damage| high): then it must hold a record that verifies.
Status ReadRecordsImage(File* file, const std::string& path, int64_t size, int header_damage,
                        int64_t limit, bool salvage, const MemoryDBMFile::Loader& loader,
                        MemoryDBMFile::LoadReport* report) {
  bool trailer_found = false;
  uint32_t stored_crc = 0;
  Status status = ReadTrailer(file, size, &trailer_found, &stored_crc);
  if (!status.IsOK()) return status;
  const int64_t records_end = trailer_found ? size - kTrailerSize : size;
  std::string why;
  if (header_damage > 0) why = "damaged header";
  if (!trailer_found) why = why.empty() ? "no trailer" : why + ", no trailer";
  if (!why.empty() && !salvage) return Damaged(why, path);
  const bool known = header_damage <= kMaxHeaderDamage;
  Window window(file, records_end);
  // With a readable header the records start right after it; without one they
  // are looked for from the start.
  int64_t off = known ? std::min<int64_t>(kHeaderSize, records_end) : 0;
  int64_t dropped = 0;
  int64_t kept = 0;
  uint32_t crc = HashCRC32Continuous(0xFFFFFFFFU, kHeader, kHeaderSize);
  std::string key, value;
  while (off < records_end) {
    bool found = false;
    int64_t next = 0;
    status = ReadRecordAt(&window, off, &found, &key, &value, &next);
    if (!status.IsOK()) return status;
    if (!found) {
      if (!salvage) return Damaged("a record fails its check at offset " + std::to_string(off), path);
      if (why.empty()) why = "a record fails its check at offset " + std::to_string(off);
      int64_t resume = 0;
      status = FindNextRecord(&window, off + 1, &resume);
      if (!status.IsOK()) return status;
      dropped += resume - off;
      off = resume;
      continue;
    }
    if (limit >= 0 && next > limit) break;
    if (why.empty()) {
      std::string_view bytes;
      status = window.Get(off, next - off, &bytes);
      if (!status.IsOK()) return status;
      crc = HashCRC32Continuous(crc, bytes.data(), bytes.size());
    }
    loader(key, value);
    kept++;
    off = next;
  }
  if (why.empty() && limit < 0 && (crc ^ 0xFFFFFFFFU) != stored_crc) {
    if (!salvage) return Damaged("checksum mismatch", path);
    why = "checksum mismatch";
  }
  if (!known && kept == 0 && !trailer_found) {
    return Status(Status::BROKEN_DATA_ERROR, "not a memory database file: " + path);
  }
  report->records = kept;
  if (!why.empty()) {
    report->restored = true;
    report->dropped_bytes = dropped;
    report->reason = why;
  }
  return Status();
}

// Passes the records of the memory-database file |file| to |loader|, up to
// |limit| when it is not negative. A file that is not whole is
// BROKEN_DATA_ERROR, unless |salvage|: then the records that verify are loaded
// and |*report| says what was kept and dropped. A failure may come after some
// records were loaded; the caller discards them.
Status ReadImage(File* file, const std::string& path, int64_t limit, bool salvage,
                 const MemoryDBMFile::Loader& loader, MemoryDBMFile::LoadReport* report) {
  *report = MemoryDBMFile::LoadReport();
  int64_t size = 0;
  Status status = file->GetSize(&size);
  if (!status.IsOK()) return status;
  if (size == 0) return Status();
  std::string head(std::min<int64_t>(size, kHeaderSize), '\0');
  status = file->Read(0, head.data(), head.size());
  if (!status.IsOK()) return status;
  if (head.find_first_not_of('\0') == std::string::npos) {
    // Zeros only: a file created empty whose reserved space a power cut kept
    // without data. Nothing was ever saved in it, as a save replaces the
    // file whole; anything but zeros after the head is damage.
    bool all_zero = true;
    std::string chunk;
    for (int64_t off = head.size(); off < size && all_zero; off += chunk.size()) {
      chunk.assign(static_cast<size_t>(std::min<int64_t>(size - off, 1 << 16)), '\0');
      status = file->Read(off, chunk.data(), chunk.size());
      if (!status.IsOK()) return status;
      all_zero = chunk.find_first_not_of('\0') == std::string::npos;
    }
    if (all_zero) return Status();
  }
  if (head == std::string_view(kHeaderV1, kHeaderSize)) {
    return ReadFramesImage(file, path, size, true, limit, salvage, loader, report);
  }
  const int damage = CountHeaderDamage(head);
  if (damage > kMaxHeaderDamage && static_cast<unsigned char>(head[0]) == kFrameMagic) {
    return ReadFramesImage(file, path, size, false, limit, salvage, loader, report);
  }
  return ReadRecordsImage(file, path, size, damage, limit, salvage, loader, report);
}

// Writes every record into the open, empty |file| and cuts it to its size;
// with |hard|, syncs it to the device.
Status WriteImage(File* file, const MemoryDBMFile::Dumper& dumper, bool hard) {
  ImageWriter writer(file);
  Status status =
      dumper([&writer](std::string_view key, std::string_view value) {
        return writer.WriteRecord(key, value);
      });
  if (!status.IsOK()) return status;
  status = writer.Finish();
  if (!status.IsOK()) return status;
  return file->Synchronize(hard);
}

// Whether |a| and |b| name the same existing file.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat a_stat, b_stat;
  return stat(a.c_str(), &a_stat) == 0 && stat(b.c_str(), &b_stat) == 0 &&
         a_stat.st_dev == b_stat.st_dev && a_stat.st_ino == b_stat.st_ino;
}

}  // namespace

void MemoryDBMFile::AppendInspect(std::vector<std::pair<std::string, std::string>>* result) const {
  result->emplace_back("restored", report_.restored ? "true" : "false");
  if (report_.restored) {
    result->emplace_back("restored_records", std::to_string(report_.records));
    result->emplace_back("restored_dropped_bytes", std::to_string(report_.dropped_bytes));
    result->emplace_back("restored_reason", report_.reason);
  }
}

Status NoFileStatus() {
  return Status(Status::PRECONDITION_ERROR, "the memory database has no file");
}

Status MemoryDBMFile::Open(const std::string& path, bool writable, int32_t options,
                           const Loader& loader, const Dumper& dumper) {
  report_ = LoadReport();
  if (path.empty()) {
    return Status();
  }
  // Made through PolyFile so that tests which wrap files see this one too.
  std::unique_ptr<File> file = PolyFile::MakeFileByName("PositionalParallelFile");
  Status status = file->Open(path, writable, options);
  if (!status.IsOK()) {
    return status;
  }
  LoadReport report;
  status = ReadImage(file.get(), path, -1, writable, loader, &report);
  if (!status.IsOK()) {
    file->Close();
    return status;
  }
  report_ = report;
  file_ = std::move(file);
  path_ = path;
  writable_ = writable;
  options_ = options;
  if (report.restored) {
    // The restored records replace the damaged file at once, so that it is
    // whole again even if the process dies before the next save.
    status = Save(dumper, true);
    if (!status.IsOK()) {
      file_->Close();
      file_.reset();
      path_.clear();
      return status;
    }
  }
  return Status();
}

Status MemoryDBMFile::Save(const Dumper& dumper, bool hard) {
  if (file_ == nullptr || !writable_) {
    return Status();
  }
  std::string tmp_path;
  Status created = CreateTempFile(path_, "save", &tmp_path);
  if (!created.IsOK()) {
    return created;
  }
  auto tmp_file = file_->MakeFile();
  // Only the holder of the database's lock saves, so a held temporary file
  // is a stray holder: it is reported rather than waited for.
  const int32_t tmp_options =
      File::OPEN_TRUNCATE | File::OPEN_NO_WAIT | (options_ & File::OPEN_NO_LOCK);
  hard = hard || (options_ & File::OPEN_SYNC_HARD);
  Status status = tmp_file->Open(tmp_path, true, tmp_options);
  if (!status.IsOK()) {
    unlink(tmp_path.c_str());
    return status;
  }
  status = WriteImage(tmp_file.get(), dumper, hard);
  if (status.IsOK()) {
    status = tmp_file->Rename(path_);
  }
  if (!status.IsOK()) {
    tmp_file->Close();
    unlink(tmp_path.c_str());
    return status;
  }
  file_->Close();
  file_ = std::move(tmp_file);
  return Status();
}

Status MemoryDBMFile::Close(const Dumper& dumper) {
  if (file_ == nullptr) {
    return Status();
  }
  Status status = Save(dumper, false);
  status |= file_->Close();
  file_.reset();
  path_.clear();
  return status;
}

Status MemoryDBMFile::GetFileSize(int64_t* size) {
  if (file_ == nullptr) {
    return NoFileStatus();
  }
  return file_->GetSize(size);
}

Status MemoryDBMFile::GetTimestamp(double* timestamp) {
  if (file_ == nullptr) {
    return NoFileStatus();
  }
  struct stat sbuf;
  if (stat(path_.c_str(), &sbuf) != 0) {
    return Status(Status::SYSTEM_ERROR, std::string("stat failed: ") + std::strerror(errno));
  }
  *timestamp = sbuf.st_mtim.tv_sec + sbuf.st_mtim.tv_nsec / 1e9;
  return Status();
}

Status MemoryDBMFile::CopyTo(const std::string& dest_path, const Dumper& dumper,
                             bool sync_hard) {
  if (file_ == nullptr) {
    return NoFileStatus();
  }
  // Opening the destination would truncate the database's own file, whatever
  // name reaches it.
  if (dest_path == path_ || SameFile(dest_path, path_)) {
    return Status(Status::INVALID_ARGUMENT_ERROR, "the copy would overwrite the database file");
  }
  // The destination's lock is taken, so a database that has it open (in this
  // process or another) is not overwritten under its feet.
  auto dest = file_->MakeFile();
  Status status = dest->Open(dest_path, true, File::OPEN_TRUNCATE);
  if (!status.IsOK()) {
    return status;
  }
  status = WriteImage(dest.get(), dumper, sync_hard);
  status |= dest->Close();
  return status;
}

Status RestoreMemoryDatabaseFile(const std::string& old_path, const std::string& new_path,
                                 int64_t end_offset) {
  if (old_path == new_path) {
    return Status(Status::INVALID_ARGUMENT_ERROR, "the new path is the old path");
  }
  PositionalParallelFile old_file;
  Status status = old_file.Open(old_path, false, File::OPEN_NO_LOCK);
  if (!status.IsOK()) {
    return status;
  }
  PositionalParallelFile new_file;
  status = new_file.Open(new_path, true, File::OPEN_TRUNCATE);
  if (!status.IsOK()) {
    old_file.Close();
    return status;
  }
  // Keeps the records that verify, up to the end offset.
  Status write_status;
  status = WriteImage(
      &new_file,
      [&](const MemoryDBMFile::RecordWriter& write) {
        MemoryDBMFile::LoadReport report;
        Status read_status = ReadImage(
            &old_file, old_path, end_offset > 0 ? end_offset : -1, true,
            [&](std::string_view key, std::string_view value) {
              if (write_status.IsOK()) write_status = write(key, value);
            },
            &report);
        return read_status.IsOK() ? write_status : read_status;
      },
      true);
  status |= new_file.Close();
  status |= old_file.Close();
  return status;
}

}  // namespace morvel
