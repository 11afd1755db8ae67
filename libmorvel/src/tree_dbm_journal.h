// TreeDBM's redo journal: an append-only file beside the database (its path
// plus ".journal") that holds changed pages until they may go into the inner
// database. Private to the engine sources.
//
// Why: the inner database is changed only once a commit of the journal is
// durable, so that a power cut, which may write the unsynchronized blocks of
// either file in any order, or some and not others, or tear one, never leaves
// a mix of old and new pages: a committed journal is replayed over the inner
// database (replaying is idempotent), an uncommitted tail is dropped.
//
// Entries (numbers big-endian):
//   type (1), page id (8), payload size (4), payload, CRC-32 (4)
// The CRC covers the journal's nonce, then the type, id, size and payload.
// Types: 'H' starts the journal, its payload the nonce (8), its id the tag of
// the tree in the inner database it applies to, and its CRC covers the entry
// alone; 'P' a page as the inner database stores it; 'D' a page dropped from
// the tree; 'Z' every page dropped (the database cleared); 'C' a commit, its
// payload the metadata record of the tree made by the entries before it, its
// id that tree's tag. A tag (a hash of the metadata record) tells a journal that
// belongs to the inner file beside it from one left by another database that
// was there before. A new journal gets a new random nonce, so entries left
// from an older one past the new one's end never pass their CRC.
//
// Reading stops at the first entry that does not verify; what it read up to
// the last commit is the committed tree. Every offset and size read is checked
// against the file size first.
//
// Not thread-safe by itself: TreeDBM calls the writing members under its
// exclusive tree lock and ReadPage under the shared one.

#ifndef MORVEL_TREE_DBM_JOURNAL_H_
#define MORVEL_TREE_DBM_JOURNAL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "morvel/file.h"
#include "morvel/status.h"

namespace morvel {
namespace treedbm {

class Journal final {
 public:
  static std::string PathOf(const std::string& db_path) { return db_path + ".journal"; }

  Journal() = default;
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Creates the journal of |db_path| exclusively (never following or
  // replacing anything at the path) with the permission bits |mode|, locked
  // as |options| say (OPEN_NO_LOCK, OPEN_NO_WAIT), and syncs the directory
  // so that the new name survives a power cut. INFEASIBLE_ERROR when
  // something is at the path already.
  Status Create(const std::string& db_path, int32_t options, uint32_t mode, uint64_t base_tag);

  // Opens an existing journal of |db_path| and reads it. NOT_FOUND_ERROR when
  // there is none; INFEASIBLE_ERROR when the path is not a regular file.
  // What verifies up to the last commit is kept (HasCommit); writable, the
  // uncommitted tail is cut off and the next entry goes after the commit.
  Status OpenExisting(const std::string& db_path, bool writable, int32_t options);

  bool IsOpen() const { return file_ != nullptr; }

  // Closes the file; with |remove|, deletes it first (only once it is empty
  // or all of it is in the inner database).
  Status Close(bool remove);

  // Appends a page, a drop of one, a clear, or a commit with the metadata
  // record |meta|. Nothing is synchronized.
  Status AppendPage(int64_t id, std::string_view data);
  Status AppendDrop(int64_t id);
  Status AppendClear();
  Status AppendCommit(std::string_view meta, uint64_t tag);

  // Synchronizes the file (hard: to the device).
  Status Sync(bool hard);

  // Empties the journal and starts a new one over the tree tagged |base_tag|;
  // synchronized to the device with |hard|. Every page read from it before
  // is forgotten.
  Status Reset(bool hard, uint64_t base_tag);

  // Whether the journal applies over an inner database whose tree has the
  // tag |tag|: the tag it started over, or one it committed (applied already).
  bool AppliesTo(uint64_t tag) const {
    return tag == base_tag_ || commit_tags_.count(tag) != 0;
  }

  // The latest page |id| appended (or committed, when opened read-only).
  // NOT_FOUND_ERROR when the journal has none.
  bool HasPage(int64_t id) const { return pages_.count(id) != 0; }
  Status ReadPage(int64_t id, std::string* data) const;

  // The committed state: whether any commit verified, whether a clear is in
  // it, the pages (ids), the dropped ids and the last metadata record.
  bool HasCommit() const { return has_commit_; }
  bool Cleared() const { return cleared_; }
  const std::unordered_map<int64_t, std::pair<int64_t, uint32_t>>& Pages() const {
    return pages_;
  }
  const std::unordered_set<int64_t>& Dropped() const { return dropped_; }
  const std::string& CommittedMeta() const { return meta_; }
  // What was appended (or, after OpenExisting, committed) since the last
  // MarkApplied: the part of the journal that the inner database may lack.
  const std::unordered_set<int64_t>& UnappliedPages() const { return unapplied_pages_; }
  const std::unordered_set<int64_t>& UnappliedDrops() const { return unapplied_drops_; }
  bool UnappliedClear() const { return unapplied_clear_; }
  void MarkApplied() {
    unapplied_pages_.clear();
    unapplied_drops_.clear();
    unapplied_clear_ = false;
  }
  // Whether anything was appended since the journal was last reset.
  bool Empty() const { return end_ <= header_end_; }
  int64_t Size() const { return end_; }

 private:
  Status AppendEntry(char type, int64_t id, std::string_view payload, int64_t* payload_off);
  Status WriteHeader();
  Status Load();

  std::unique_ptr<File> file_;
  std::string path_;
  uint64_t nonce_ = 0;
  uint64_t base_tag_ = 0;
  std::unordered_set<uint64_t> commit_tags_;
  int64_t end_ = 0;
  int64_t header_end_ = 0;
  bool writable_ = false;
  // Page id -> offset and size of its latest payload.
  std::unordered_map<int64_t, std::pair<int64_t, uint32_t>> pages_;
  std::unordered_set<int64_t> dropped_;
  bool cleared_ = false;
  std::unordered_set<int64_t> unapplied_pages_;
  std::unordered_set<int64_t> unapplied_drops_;
  bool unapplied_clear_ = false;
  bool has_commit_ = false;
  std::string meta_;
};

}  // namespace treedbm
}  // namespace morvel

#endif  // MORVEL_TREE_DBM_JOURNAL_H_
