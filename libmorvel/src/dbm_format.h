// Which kind of database a file holds, read from the file itself. The one
// detector used by PolyDBM's and ShardDBM's open and by restore's class
// detection, so that a file's content, not its name, decides how it is read
// and written. Private to the engine sources. Thread-safe.

#ifndef MORVEL_DBM_FORMAT_H_
#define MORVEL_DBM_FORMAT_H_

#include <string>

#include "morvel/status.h"

namespace morvel {

enum class FileFormat {
  kAbsent,   // no file, or an empty one: nothing to read yet
  kUnknown,  // a head that is none of ours: damaged or foreign
  kHash,     // a hash database
  kTree,     // a tree database (a hash file holding the tree's metadata)
  kHashOrTree,  // the hash magic, but nothing that tells a tree from a hash
  kMemory,   // a memory database's file (TinyDBM, BabyDBM and CacheDBM share it)
};

// Detects the format of the file at |path| from its magic and, for the hash
// format, from the tree's metadata record. Reads without taking the file's
// lock; a file that cannot be read is kUnknown, a missing one kAbsent.
// |unclean|, if not null, is set for a hash or tree file that was not closed
// cleanly and that no one holds open now (a writable open will restore it).
FileFormat DetectFileFormat(const std::string& path, bool* unclean = nullptr);

// The format a class name ("HashDBM", "TreeDBM", ...) writes; kUnknown for
// another name.
FileFormat FormatOfClass(const std::string& class_name);

// A name of |format| for messages ("TreeDBM", "a memory database", ...).
std::string FormatDescription(FileFormat format);

// The class that opens the existing file at |path|, given the class chosen
// from the parameters or the path's name (|chosen|) and whether the caller
// named it with "dbm" (|named|). The file's format wins over a name; a "dbm"
// that contradicts the file is INVALID_ARGUMENT_ERROR naming both. A file that
// is absent or unrecognised keeps |chosen|, and one too damaged to tell a
// tree from a hash keeps a hash or tree |chosen| (else it is a HashDBM).
// Memory classes share a format, so any of them reads another's file.
Status ResolveClassOfFile(const std::string& path, const std::string& chosen, bool named,
                          std::string* class_name, bool* unclean = nullptr);

}  // namespace morvel

#endif  // MORVEL_DBM_FORMAT_H_
