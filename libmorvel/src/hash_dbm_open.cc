// Opening, synchronizing and closing a hash database file.
//
// The first write after an open or a synchronization clears the clean flag
// (and makes that durable) before any record changes; Synchronize and Close
// write the counts and set the flag again. A file whose flag is clear, whose
// dynamic header fails its checksum, which is shorter than recorded, or whose
// counts its size cannot hold, was not closed cleanly (or is damaged). Opened
// writable, it is restored (unless "restore_mode" is "noop"); opened as it is,
// it is unhealthy and its records are counted by walking the chains, since
// its stored counts cannot be trusted. A file shorter than its own bucket
// array is refused: nothing is sized from a header the file contradicts.
//
// Barriers, so that a power cut in any order of the disk's writes loses
// nothing a Synchronize to the device acknowledged:
//   - Synchronize(hard) and Close: the file is synced (records and links),
//     then the free marks of the records replaced since are written and
//     synced (hash_dbm_update.cc), then the clean header is written and
//     synced. A clean header is never on the disk before what it covers. A
//     Synchronize that is not to the device writes the counts but leaves a
//     file with unsynced changes marked not clean.
//   - Creation: the header goes out marked as a creation not finished, the
//     file and its directory are synced, then the header is marked clean. A
//     file whose header says unfinished, or a file of zeros only, holds no
//     record: a writable open makes it anew. A file with a zeroed or
//     otherwise unverifiable header but other content is damage: a writable
//     open restores its records when the open's tuning describes them (its
//     first record verifies), and refuses the file otherwise.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "morvel/str_util.h"
#include "file_util.h"
#include "hash_dbm_impl.h"

namespace morvel {

using namespace hashdbm;

namespace {

// Whether the counts of |dyn| can be those of a record region ending at
// |file_size|: every record takes at least the smallest slot, and the data
// sizes are within the region. Damage or a forged header fails this, and
// nothing is sized from such counts.
bool CountsFit(const Layout& layout, const DynamicHeader& dyn, int64_t file_size) {
  const int64_t region = file_size - layout.record_base;
  const int64_t min_slot = layout.MinSlot(0, 0);
  return region >= 0 && dyn.num_records <= region / min_slot && dyn.live_size <= region &&
         dyn.eff_data_size <= dyn.live_size &&
         dyn.num_records * min_slot <= dyn.live_size;
}

}  // namespace

// Whether |layout| describes the file of |size| bytes: the first record of
// its region is whole and passes its checksum, and the first bucket heads
// lead to whole records of their own buckets. Without a checksum nothing can
// be told, and the answer is no.
bool HashDBM::Impl::DescribesRecords(const Layout& layout, int64_t size) {
  if (layout.crc_width == 0 || size <= layout.record_base) {
    return false;
  }
  std::string buf(static_cast<size_t>(std::min<int64_t>(kScanWindow, size - layout.record_base)),
                  '\0');
  if (!file_->Read(layout.record_base, buf.data(), buf.size()).IsOK()) {
    return false;
  }
  RecordHead head;
  std::string_view key, value;
  if (!CheckRecord(layout, buf.data(), buf.size(), &head, &key, &value)) {
    return false;
  }
  const uint64_t count = std::min<uint64_t>(layout.num_buckets, kBucketBatch);
  std::vector<char> heads(count * layout.offset_width);
  if (!file_->Read(layout.BucketPos(0), heads.data(), heads.size()).IsOK()) {
    return false;
  }
  int checked = 0;
  RecordRead rec;
  for (uint64_t bucket = 0; bucket < count && checked < 64; bucket++) {
    const int64_t off =
        static_cast<int64_t>(GetBE(heads.data() + bucket * layout.offset_width,
                                   layout.offset_width))
        << layout.align_pow;
    if (off == 0) {
      continue;
    }
    CycleGuard guard;
    if (!ReadChainRecord(file_.get(), layout, size, off, &guard, &rec).IsOK() ||
        PrimaryHash(rec.key, layout.num_buckets) != bucket) {
      return false;
    }
    checked++;
  }
  return checked > 0;
}

// Whether the first |size| bytes of the file are all zero.
Status HashDBM::Impl::AllZero(int64_t size, bool* all_zero) {
  *all_zero = true;
  std::string buf;
  for (int64_t off = 0; off < size && *all_zero;) {
    const size_t chunk = static_cast<size_t>(std::min<int64_t>(kScanWindow, size - off));
    buf.resize(chunk);
    Status status = file_->Read(off, buf.data(), chunk);
    if (!status.IsOK()) {
      return status;
    }
    *all_zero = std::all_of(buf.begin(), buf.end(), [](char c) { return c == 0; });
    off += chunk;
  }
  return Status();
}

namespace hashdbm {

Status SyncAndRenameOver(File* file, const std::string& path, bool* renamed) {
  *renamed = false;
  std::string old_path;
  Status status = file->GetPath(&old_path);
  if (status.IsOK()) {
    status = file->Synchronize(true);
  }
  if (status.IsOK()) {
    // Syncs the file, renames it, then syncs the directory. A failure of the
    // last step comes after the rename: the old name is then gone.
    status = file->Rename(path);
    struct stat sb;
    *renamed = status.IsOK() || (stat(old_path.c_str(), &sb) != 0 && errno == ENOENT);
  }
  return status;
}

}  // namespace hashdbm

Status HashDBM::Impl::OpenFile(const std::string& path, bool writable, int32_t options,
                               const ParamMap& params) {
  file_ = std::make_unique<PolyFile>();
  Status status = file_->OpenAdvanced(path, writable, options, params);
  if (!status.IsOK()) {
    file_.reset();
  }
  raw_ = file_ == nullptr ? nullptr : file_->GetInternalFile();
  return status;
}

Status HashDBM::Impl::CreateNew(const Layout& layout) {
  layout_ = layout;
  counts_.Reset(0, 0, 0);
  file_end_ = layout_.record_base;
  timestamp_us_ = NowMicros();
  dirty_ = false;
  no_strays_ = true;
  ClearPendingFrees();
  Status status = file_->Truncate(layout_.record_base);
  if (!status.IsOK()) {
    return status;
  }
  // The whole header in one write, marked as a creation not finished.
  char buf[kHeaderSize];
  std::memset(buf, 0, sizeof(buf));
  MakeStaticHeader(layout_, buf);
  MakeDynamicHeader(MakeDynamic(false, true), buf + kDynBegin);
  status = file_->Write(0, buf, sizeof(buf));
  // Whatever part of this the disk keeps, the next open sees an unfinished
  // creation or the whole empty file; the directory sync makes the name last.
  if (status.IsOK()) {
    status = file_->Synchronize(true);
  }
  if (status.IsOK()) {
    status = SyncDirectory(path_);
  }
  if (status.IsOK()) {
    status = WriteDynamic(true);
  }
  return status;
}

Status HashDBM::Impl::WriteDynamic(bool clean, bool creating) {
  char buf[kDynEnd - kDynBegin];
  MakeDynamicHeader(MakeDynamic(clean, creating), buf);
  return file_->Write(kDynBegin, buf, sizeof(buf));
}

DynamicHeader HashDBM::Impl::MakeDynamic(bool clean, bool creating) {
  DynamicHeader dyn;
  dyn.clean = clean;
  dyn.creating = creating;
  dyn.num_records = counts_.NumRecords();
  dyn.eff_data_size = counts_.EffDataSize();
  dyn.live_size = counts_.LiveSize();
  dyn.file_size = FileEnd();
  dyn.timestamp_us = timestamp_us_.load();
  dyn.no_strays = no_strays_.load();
  return dyn;
}

Status HashDBM::Impl::MarkDirty() {
  if (dirty_.load(std::memory_order_acquire)) {
    return Status();
  }
  std::lock_guard<std::mutex> lock(header_mutex_);
  if (dirty_.load(std::memory_order_relaxed)) {
    return Status();
  }
  Status status = WriteDynamic(false);
  if (status.IsOK()) {
    // The mark must reach the device before any record changes.
    status = file_->Synchronize(true, 0, kHeaderSize);
  }
  if (status.IsOK()) {
    dirty_.store(true, std::memory_order_release);
  }
  return status;
}

Status HashDBM::Impl::SyncImpl(bool hard) {
  hard = hard || (options_ & File::OPEN_SYNC_HARD);
  const bool dirty = dirty_.load();
  if (!hard) {
    // Nothing here reaches the device, so a file with changes since the
    // last barrier stays marked not clean: a clean mark must never be on
    // the disk before the records it covers.
    Status status = WriteDynamic(healthy_ && !dirty);
    if (status.IsOK()) {
      status = file_->Synchronize(false);
    }
    return status;
  }
  // Records and links, then the free marks of what they replaced (both in
  // FlushPendingFrees), then the clean header.
  Status status = FlushPendingFrees();
  if (!status.IsOK()) {
    return status;
  }
  if (dirty) {
    timestamp_us_ = NowMicros();
  }
  // A database opened without restoring stays marked as not cleanly closed,
  // so that a later open still restores it rather than trusting its chains.
  const bool clean = healthy_;
  status = WriteDynamic(clean);
  if (status.IsOK()) {
    status = file_->Synchronize(true, 0, kHeaderSize);
  }
  if (status.IsOK()) {
    dirty_ = !clean;
  }
  return status;
}

// Takes over the file and the state of |other|, which is left closed.
void HashDBM::Impl::Adopt(Impl* other) {
  file_ = std::move(other->file_);
  raw_ = other->raw_;
  layout_ = other->layout_;
  counts_.Reset(other->counts_.NumRecords(), other->counts_.EffDataSize(),
                other->counts_.LiveSize());
  file_end_ = other->file_end_.load();
  dirty_ = other->dirty_.load();
  timestamp_us_ = other->timestamp_us_.load();
  no_strays_ = other->no_strays_.load();
  fbp_.Clear();
  ClearPendingFrees();
  // The adopted file was made durable whole.
  durable_end_.store(file_end_.load(), std::memory_order_release);
  other->open_ = false;
}

Status HashDBM::Impl::Open(const std::string& path, bool writable, int32_t options,
                           const ParamMap& params) {
  Layout layout;
  Status status = ParseTuning(params, &layout);
  if (!status.IsOK()) {
    return status;
  }
  fbp_capacity_ = StrToInt(SearchMap(params, "fbp_capacity", ""), kDefaultFbpCapacity);
  restore_mode_ = StrLowerCase(SearchMap(params, "restore_mode", "default"));
  if (restore_mode_ != "default" && restore_mode_ != "noop") {
    return Status(Status::INVALID_ARGUMENT_ERROR, "unknown restore_mode: " + restore_mode_);
  }
  fbp_.Configure(fbp_capacity_, layout.align_pow);
  fbp_.Clear();
  file_params_.clear();
  for (const char* name : {"file", "alloc_init_size", "alloc_inc_factor"}) {
    auto it = params.find(name);
    if (it != params.end()) {
      file_params_.emplace(it->first, it->second);
    }
  }
  options_ = options;
  status = OpenFile(path, writable, options, file_params_);
  if (!status.IsOK()) {
    return status;
  }
  path_ = path;
  writable_ = writable;
  healthy_ = true;
  restored_ = false;
  if (writable && !(options & File::OPEN_NO_LOCK)) {
    // Only the holder of the lock replaces the file, so any temporary file
    // of this database was left by a holder that died.
    RemoveLeftoverTempFiles(path);
  }
  int64_t size = 0;
  status = file_->GetSize(&size);
  if (status.IsOK()) {
    bool unfinished = size == 0;
    bool header_zeroed = false;
    char header[kHeaderSize];
    std::memset(header, 0, sizeof(header));
    if (size > 0) {
      status = file_->Read(0, header, std::min<int64_t>(size, kHeaderSize));
    }
    if (status.IsOK() && size > 0) {
      DynamicHeader dyn;
      unfinished = size >= kHeaderSize && ParseStaticHeader(header, &layout_).IsOK() &&
                   ParseDynamicHeader(header, &dyn) && dyn.creating;
      if (!unfinished && std::all_of(header, header + kDynBegin, [](char c) { return c == 0; })) {
        // A creation cut short before its header reached the disk leaves
        // zeros only; a zeroed header over records is damage.
        bool all_zero = false;
        status = AllZero(size, &all_zero);
        unfinished = all_zero;
        header_zeroed = !all_zero;
      }
    }
    if (!status.IsOK()) {
      // Reported below.
    } else if (unfinished && writable) {
      // Nothing acknowledged can live in a file whose creation did not end.
      if (size > 0) {
        status = file_->Truncate(0);
      }
      if (status.IsOK()) {
        status = CreateNew(layout);
      }
    } else if (unfinished) {
      status = BrokenData("the creation of the hash database did not finish");
    } else if (size < kHeaderSize) {
      status = BrokenData("the file is too short for a hash database");
    } else {
      status = header_zeroed ? BrokenData("the header of the hash database is zeroed")
                             : ParseStaticHeader(header, &layout_);
      bool restored = false;
      if (!status.IsOK() && writable && restore_mode_ != "noop" && DescribesRecords(layout, size)) {
        // The header is damaged, but the tuning of this open describes the
        // records that follow it: they are restored with that tuning rather
        // than refused.
        layout_ = layout;
        status = RestoreInPlace(size);
        restored = true;
      }
      if (status.IsOK() && !restored && size < layout_.record_base &&
          !(writable && restore_mode_ != "noop")) {
        // Creation sizes the file for its bucket array before it writes the
        // header, so this is damage. Opening it as it is would mean growing
        // the file to what the header claims; restoring makes a new one.
        status = BrokenData("the file is too short for its bucket array");
      }
      if (status.IsOK() && !restored) {
        DynamicHeader dyn;
        const bool dyn_ok = ParseDynamicHeader(header, &dyn);
        const bool clean = dyn_ok && dyn.clean && dyn.file_size >= layout_.record_base &&
                           dyn.file_size <= size &&
                           (dyn.file_size - layout_.record_base) % layout_.align == 0 &&
                           CountsFit(layout_, dyn, dyn.file_size);
        timestamp_us_ = dyn_ok ? dyn.timestamp_us : 0;
        counts_scanned_ = false;
        no_strays_ = false;
        if (clean) {
          counts_.Reset(dyn.num_records, dyn.eff_data_size, dyn.live_size);
          no_strays_ = dyn.no_strays;
          // What lies past the recorded size was never part of the database:
          // space reserved ahead of appends, or bytes added by someone else.
          file_end_ = dyn.file_size;
          if (writable && size > dyn.file_size) {
            status = file_->Truncate(dyn.file_size);
          }
          dirty_ = false;
        } else if (writable && restore_mode_ != "noop") {
          status = RestoreInPlace(size);
          restored_ = status.IsOK();
        } else {
          healthy_ = false;
          file_end_ = size;
          dirty_ = !dyn_ok || !dyn.clean;
          if (writable && (size - layout_.record_base) % layout_.align != 0) {
            const int64_t aligned =
                layout_.record_base + AlignUp(size - layout_.record_base, layout_.align);
            status = file_->Truncate(aligned);
            file_end_ = aligned;
          }
          // The stored counts may be stale or damaged: they are counted
          // again, so that Count agrees with what iteration yields.
          if (status.IsOK()) {
            status = RecountFromChains();
          }
        }
      }
    }
  }
  if (!status.IsOK()) {
    if (file_ != nullptr) {
      file_->Close();
      file_.reset();
    }
    return status;
  }
  fbp_.Configure(fbp_capacity_, layout_.align_pow);
  num_buckets_hint_.store(layout_.num_buckets);
  // Growth follows the records unless the caller sized the buckets itself.
  const std::string growth = StrLowerCase(SearchMap(params, "bucket_growth", "auto"));
  grow_enabled_ =
      writable_ && (growth == "on" || (growth == "auto" && params.count("num_buckets") == 0));
  ResetGrowThreshold();
  // What the file held at open is kept as if a barrier had just passed.
  durable_end_.store(FileEnd(), std::memory_order_release);
  open_ = true;
  return Status();
}

// Counts the live records by walking every chain; a broken chain counts up to
// the break, where iteration reports the damage. The caller holds every stripe.
Status HashDBM::Impl::RecountFromChains() {
  int64_t records = 0;
  int64_t eff_data = 0;
  int64_t live = 0;
  std::vector<ChainEntry> entries;
  uint64_t bucket = 0;
  while (true) {
    Status status = NextNonEmptyBucket(bucket, &bucket, false);
    if (!status.IsOK()) {
      return status;
    }
    if (bucket >= layout_.num_buckets) {
      break;
    }
    ReadChain(bucket, false, &entries);
    for (const auto& entry : entries) {
      records++;
      eff_data += entry.data_size;
      live += entry.slot;
    }
    bucket++;
  }
  counts_.Reset(records, eff_data, live);
  counts_scanned_ = true;
  return Status();
}

Status HashDBM::Impl::ReplaceWith(Impl* dest, const std::string& tmp_path, Status status,
                                  bool* replaced) {
  *replaced = false;
  if (status.IsOK()) {
    status = dest->SyncImpl(true);
  }
  bool renamed = false;
  if (status.IsOK()) {
    status = hashdbm::SyncAndRenameOver(dest->file_.get(), path_, &renamed);
  }
  if (!renamed) {
    dest->CloseImpl();
    std::remove(tmp_path.c_str());
    return status;
  }
  file_->Close();
  Adopt(dest);
  *replaced = true;
  return status;
}

Status HashDBM::Impl::CloseImpl() {
  Status status;
  // An unhealthy database stays marked as not cleanly closed, so that a later
  // open still restores it.
  // Closing is a barrier like a Synchronize to the device: the clean mark
  // it writes must not reach the disk before the records it covers.
  if (writable_ && healthy_ && file_ != nullptr) {
    status |= dirty_.load() || num_pending_frees_.load() > 0 ? SyncImpl(true) : SyncImpl(false);
  }
  if (file_ != nullptr) {
    status |= file_->Close();
    file_.reset();
  }
  raw_ = nullptr;
  open_ = false;
  fbp_.Clear();
  ClearPendingFrees();
  return status;
}

}  // namespace morvel
