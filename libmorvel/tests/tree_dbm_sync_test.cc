// The order of TreeDBM's writes and synchronizations: the inner file is
// written only after the journal's commit was synchronized, Rebuild renames
// a synchronized new file over the database and synchronizes the directory,
// and a new journal's directory entry is synchronized. The program
// interposes pwrite, fdatasync, fsync and rename to log them, so it is a
// program of its own; the inner database uses the positional file class.

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morvel/file.h"
#include "morvel/tree_dbm.h"
#include "test_util.h"

namespace {

struct Event {
  std::string call;  // "write", "sync" or "rename"
  std::string path;  // what was written or synchronized, or the new name
  std::string from;  // the old name of a rename
  long long off = -1;  // where a write went
};

std::mutex g_mutex;
std::vector<Event> g_events;

std::string FdPath(int fd) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t size = readlink(link.c_str(), buf, sizeof(buf));
  return size < 0 ? std::string() : std::string(buf, size);
}

void Log(Event event) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_events.push_back(std::move(event));
}

}  // namespace

extern "C" ssize_t pwrite(int fd, const void* buf, size_t size, off_t off) {
  static const auto real =
      reinterpret_cast<ssize_t (*)(int, const void*, size_t, off_t)>(dlsym(RTLD_NEXT, "pwrite"));
  Log({"write", FdPath(fd), "", static_cast<long long>(off)});
  return real(fd, buf, size, off);
}

extern "C" int fdatasync(int fd) {
  static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
  Log({"sync", FdPath(fd), ""});
  return real(fd);
}

extern "C" int fsync(int fd) {
  static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  Log({"sync", FdPath(fd), ""});
  return real(fd);
}

extern "C" int rename(const char* old_path, const char* new_path) {
  static const auto real =
      reinterpret_cast<int (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "rename"));
  Log({"rename", new_path, old_path});
  return real(old_path, new_path);
}

namespace morvel {
namespace {

const ParamMap kParams = {
    {"max_page_size", "256"}, {"max_cached_pages", "1"}, {"file", "PositionalParallelFile"}};

class TreeDBMSyncTest : public morvel_test::TempDirTest {
 protected:
  void Reset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_events.clear();
  }

  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_events;
  }

  // Every write of the inner file at |path| comes after a synchronization of
  // the journal that follows every journal write before it.
  void ExpectJournalFirst(const std::string& path) {
    const std::vector<Event> events = Events();
    const std::string journal = path + ".journal";
    bool journal_synced = false;
    int inner_writes = 0;
    for (const Event& event : events) {
      if (event.path == journal) {
        // A write at the start begins a new, empty journal: nothing in it
        // waits for a synchronization.
        const bool resets = event.call == "write" && event.off == 0;
        journal_synced =
            event.call == "sync" || resets || (journal_synced && event.call != "write");
      } else if (event.path == path && event.call == "write") {
        inner_writes++;
        ASSERT_TRUE(journal_synced) << "the inner file was written before the journal's commit "
                                       "was synchronized";
      }
    }
    EXPECT_GT(inner_writes, 0);
  }
};

TEST_F(TreeDBMSyncTest, InnerFileIsWrittenOnlyAfterTheCommitIsDurable) {
  const std::string path = Path("order.mvt");
  TreeDBM dbm;
  ASSERT_TRUE(dbm.OpenAdvanced(path, true, File::OPEN_TRUNCATE, kParams).IsOK());
  for (const bool hard : {true, false}) {
    for (int i = 0; i < 3000; i++) {
      ASSERT_TRUE(dbm.Set("key" + std::to_string(i), std::string(i % 30, 'v')).IsOK());
    }
    Reset();
    ASSERT_TRUE(dbm.Synchronize(hard).IsOK());
    ExpectJournalFirst(path);
  }
  for (int i = 0; i < 3000; i += 2) {
    ASSERT_TRUE(dbm.Remove("key" + std::to_string(i)).IsOK());
  }
  Reset();
  ASSERT_TRUE(dbm.Close().IsOK());
  ExpectJournalFirst(path);
  // After a hard synchronization the inner file is synchronized last.
  ASSERT_TRUE(dbm.OpenAdvanced(path, true, 0, kParams).IsOK());
  ASSERT_TRUE(dbm.Set("last", "1").IsOK());
  Reset();
  ASSERT_TRUE(dbm.Synchronize(true).IsOK());
  bool inner_synced = false;
  for (const Event& event : Events()) {
    if (event.path == path) {
      inner_synced = event.call == "sync" || (inner_synced && event.call != "write");
    }
  }
  EXPECT_TRUE(inner_synced);
  ASSERT_TRUE(dbm.Close().IsOK());
}

TEST_F(TreeDBMSyncTest, NewJournalIsInTheDirectoryBeforeItIsUsed) {
  const std::string path = Path("dir.mvt");
  TreeDBM dbm;
  Reset();
  ASSERT_TRUE(dbm.OpenAdvanced(path, true, File::OPEN_TRUNCATE, kParams).IsOK());
  const std::vector<Event> events = Events();
  // The inner file's own creation comes first; from the journal's first
  // write on, the inner file waits for the directory.
  bool journal_seen = false, dir_synced = false;
  for (const Event& event : events) {
    if (event.call == "sync" && event.path + "/" == Path("")) dir_synced = true;
    journal_seen |= event.path == path + ".journal";
    if (journal_seen && event.path == path && event.call == "write" && !dir_synced) {
      ADD_FAILURE() << "the inner file was written before the journal's directory was synced";
      break;
    }
  }
  EXPECT_TRUE(dir_synced);
  ASSERT_TRUE(dbm.Close().IsOK());
}

TEST_F(TreeDBMSyncTest, RebuildReplacesTheFileDurably) {
  const std::string path = Path("rebuild.mvt");
  // The new file's name: "<path>.tmp.rebuild." and a unique suffix.
  const std::string tmp_prefix = path + ".tmp.rebuild.";
  std::string tmp_path;
  TreeDBM dbm;
  ASSERT_TRUE(dbm.OpenAdvanced(path, true, File::OPEN_TRUNCATE, kParams).IsOK());
  for (int i = 0; i < 500; i++) {
    ASSERT_TRUE(dbm.Set("key" + std::to_string(i), "value").IsOK());
  }
  Reset();
  ASSERT_TRUE(dbm.Rebuild().IsOK());
  const std::vector<Event> events = Events();
  size_t rename_at = events.size();
  for (size_t i = 0; i < events.size(); i++) {
    if (events[i].call == "rename" && events[i].from.rfind(tmp_prefix, 0) == 0 &&
        events[i].path == path) {
      EXPECT_EQ(rename_at, events.size()) << "renamed twice";
      rename_at = i;
      tmp_path = events[i].from;
    }
  }
  ASSERT_LT(rename_at, events.size()) << "no rename of " << tmp_prefix << "*";
  bool file_synced = false;
  for (size_t i = 0; i < rename_at; i++) {
    if (events[i].path == tmp_path) {
      file_synced = events[i].call == "sync" || (file_synced && events[i].call != "write");
    }
  }
  EXPECT_TRUE(file_synced) << "the new file was not synchronized before the rename";
  bool dir_synced = false;
  for (size_t i = rename_at + 1; i < events.size(); i++) {
    dir_synced |= events[i].call == "sync" && events[i].path + "/" == Path("");
  }
  EXPECT_TRUE(dir_synced) << "the directory was not synchronized after the rename";
  EXPECT_EQ(dbm.CountSimple(), 500);
  ASSERT_TRUE(dbm.Close().IsOK());
}

}  // namespace
}  // namespace morvel
