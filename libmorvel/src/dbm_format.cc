// The format detector. A hash file and a tree file share the hash magic (a
// tree keeps its pages as records of an inner hash database), so a hash-magic
// file is a tree when its metadata record is there and decodes as tree
// metadata: a hash database that merely holds a record under the metadata's
// key stays a hash database.

#include "dbm_format.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>

#include "morvel/file_impl.h"
#include "morvel/hash_dbm.h"
#include "tree_dbm_page.h"

namespace morvel {

namespace {

// The memory database's magic without its version byte.
constexpr char kMemoryMagic[] = "\xFE" "MVMDB\x00";
constexpr size_t kMemoryMagicSize = 7;
constexpr int64_t kHeadSize = 64;
// The size of a tree page's key, and how many keys of a hash-magic file
// without the tree's metadata are looked at for one of another size.
constexpr size_t kPageIdSize = 8;
constexpr int kKeysLooked = 16;

// The format of the hash-magic file at |path|: a tree when it holds the
// tree's metadata record, a hash when it holds a record no tree has, and
// undecided otherwise (damage may hide the metadata). |*unclean| whether it was
// not closed cleanly.
FileFormat HashOrTree(const std::string& path, bool* unclean) {
  HashDBM dbm;
  if (!dbm.OpenAdvanced(path, false, File::OPEN_NO_LOCK, {{"restore_mode", "noop"}}).IsOK()) {
    *unclean = true;
    return FileFormat::kHashOrTree;
  }
  *unclean = !dbm.IsHealthy();
  std::string data;
  treedbm::Meta meta;
  const Status status = dbm.Get(treedbm::kMetaKey, &data);
  if (status.IsOK()) {
    dbm.Close();
    return treedbm::DecodeMeta(data, &meta) ? FileFormat::kTree : FileFormat::kHash;
  }
  // The record may be lost to damage (a zeroed bucket hides it), so its
  // absence proves nothing by itself: a hash database shows itself by a key
  // that no tree has (a tree's keys are 8-byte page ids).
  FileFormat format = FileFormat::kHashOrTree;
  if (status == Status::NOT_FOUND_ERROR) {
    auto iter = dbm.MakeIterator();
    std::string key;
    if (iter->First().IsOK()) {
      for (int i = 0; i < kKeysLooked && iter->Get(&key).IsOK(); i++) {
        if (key.size() != kPageIdSize) {
          format = FileFormat::kHash;
          break;
        }
        if (!iter->Next().IsOK()) break;
      }
    }
  }
  dbm.Close();
  return format;
}

}  // namespace

FileFormat DetectFileFormat(const std::string& path, bool* unclean) {
  bool ignored = false;
  if (unclean == nullptr) unclean = &ignored;
  *unclean = false;
  if (path.empty()) {
    return FileFormat::kAbsent;
  }
  PositionalParallelFile file;
  const Status status = file.Open(path, false, File::OPEN_NO_LOCK);
  if (status == Status::NOT_FOUND_ERROR) {
    return FileFormat::kAbsent;
  }
  if (!status.IsOK()) {
    return FileFormat::kUnknown;
  }
  const int64_t size = file.GetSizeSimple();
  const std::string head = size > 0 ? file.ReadSimple(0, std::min(size, kHeadSize)) : "";
  file.Close();
  if (size == 0) {
    return FileFormat::kAbsent;
  }
  if (HashDBM::IsHashDBMFileHead(head)) {
    // A file that a writer holds now is unclean only for the while: its state
    // tells nothing of what an open that waits for that writer will find. A
    // shared lock, taken without waiting and apart from the engine's own
    // (it is released by closing this descriptor alone), tells a file at rest.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool at_rest = fd >= 0 && flock(fd, LOCK_SH | LOCK_NB) == 0;
    const FileFormat format = HashOrTree(path, unclean);
    *unclean = *unclean && at_rest;
    if (fd >= 0) ::close(fd);
    return format;
  }
  if (head.size() > kMemoryMagicSize &&
      head.compare(0, kMemoryMagicSize, kMemoryMagic, kMemoryMagicSize) == 0) {
    return FileFormat::kMemory;
  }
  return FileFormat::kUnknown;
}

FileFormat FormatOfClass(const std::string& class_name) {
  if (class_name == "HashDBM") return FileFormat::kHash;
  if (class_name == "TreeDBM") return FileFormat::kTree;
  if (class_name == "TinyDBM" || class_name == "BabyDBM" || class_name == "CacheDBM") {
    return FileFormat::kMemory;
  }
  return FileFormat::kUnknown;
}

std::string FormatDescription(FileFormat format) {
  switch (format) {
    case FileFormat::kHash:
      return "HashDBM";
    case FileFormat::kTree:
      return "TreeDBM";
    case FileFormat::kHashOrTree:
      return "HashDBM or TreeDBM";
    case FileFormat::kMemory:
      return "a memory database (TinyDBM, BabyDBM or CacheDBM)";
    case FileFormat::kAbsent:
      return "nothing";
    case FileFormat::kUnknown:
      break;
  }
  return "an unknown format";
}

Status ResolveClassOfFile(const std::string& path, const std::string& chosen, bool named,
                          std::string* class_name, bool* unclean) {
  *class_name = chosen;
  const FileFormat found = DetectFileFormat(path, unclean);
  const FileFormat wanted = FormatOfClass(chosen);
  if (found == FileFormat::kAbsent || found == FileFormat::kUnknown || found == wanted ||
      (found == FileFormat::kHashOrTree &&
       (wanted == FileFormat::kHash || wanted == FileFormat::kTree))) {
    return Status();
  }
  if (named) {
    return Status(Status::INVALID_ARGUMENT_ERROR,
                  "the database class " + chosen + " contradicts the file, which holds " +
                      FormatDescription(found) + ": " + path);
  }
  switch (found) {
    case FileFormat::kHash:
    case FileFormat::kHashOrTree:
      *class_name = "HashDBM";
      break;
    case FileFormat::kTree:
      *class_name = "TreeDBM";
      break;
    default:
      *class_name = "TinyDBM";
      break;
  }
  return Status();
}

}  // namespace morvel
