#include "morvel/poly_dbm.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "morvel/file.h"
#include "morvel/mem_dbm.h"
#include "test_util.h"

namespace morvel {
namespace {

class PolyDBMTest : public morvel_test::TempDirTest {};

std::string InspectClass(DBM* dbm) {
  for (const auto& item : dbm->Inspect()) {
    if (item.first == "class") return item.second;
  }
  return "";
}

TEST_F(PolyDBMTest, ChooseClassName) {
  const struct {
    const char* path;
    ParamMap params;
    const char* expected;
  } cases[] = {
      {"", {}, "TinyDBM"},
      {"x.mvh", {}, "HashDBM"},
      {"x.unknown", {}, "HashDBM"},
      {"noext", {}, "HashDBM"},
      {"x.mvt", {}, "TreeDBM"},
      {"x.TREE", {}, "TreeDBM"},
      {"x.mvmt", {}, "TinyDBM"},
      {"/d.mvmb/x.mvmb", {}, "BabyDBM"},
      {"x.mvmc", {}, "CacheDBM"},
      {"x.mvh", {{"dbm", "baby"}}, "BabyDBM"},
      {"", {{"dbm", "BabyDBM"}}, "BabyDBM"},
      {"", {{"dbm", "TREEDBM"}}, "TreeDBM"},
      {"", {{"dbm", "Tiny"}}, "TinyDBM"},
  };
  for (const auto& c : cases) {
    std::string name;
    ASSERT_TRUE(PolyDBM::ChooseClassName(c.path, c.params, &name).IsOK()) << c.path;
    EXPECT_EQ(name, c.expected) << c.path;
  }
  std::string name;
  EXPECT_EQ(PolyDBM::ChooseClassName("x.mvh", {{"dbm", "bogus"}}, &name),
            Status::INVALID_ARGUMENT_ERROR);
}

TEST_F(PolyDBMTest, OpensTheChosenClassAndForwards) {
  PolyDBM dbm;
  EXPECT_EQ(dbm.Get("a"), Status::PRECONDITION_ERROR);
  EXPECT_EQ(dbm.MakeIterator()->First(), Status::PRECONDITION_ERROR);
  EXPECT_EQ(dbm.GetInternalDBM(), nullptr);
  // A shard count is accepted by every class.
  ASSERT_TRUE(dbm.OpenAdvanced(Path("a.mvmb"), true, 0,
                               {{"num_shards", "3"}, {"key_comparator", "decimal"}})
                  .IsOK());
  EXPECT_EQ(InspectClass(&dbm), "BabyDBM");
  EXPECT_TRUE(dbm.IsOrdered());
  EXPECT_NE(dynamic_cast<BabyDBM*>(dbm.GetInternalDBM()), nullptr);
  ASSERT_TRUE(dbm.Set("10", "x").IsOK());
  ASSERT_TRUE(dbm.Set("9", "y").IsOK());
  int64_t current = 0;
  ASSERT_TRUE(dbm.Increment("50", 5, &current).IsOK());
  std::string key;
  ASSERT_TRUE(dbm.PopFirst(&key).IsOK());
  EXPECT_EQ(key, "9");
  EXPECT_EQ(dbm.OpenAdvanced("", true, 0, {}), Status::PRECONDITION_ERROR);
  ASSERT_TRUE(dbm.Close().IsOK());
  EXPECT_FALSE(dbm.IsOpen());
  EXPECT_EQ(dbm.Get("10"), Status::PRECONDITION_ERROR);
  // Reopening finds what was saved.
  ASSERT_TRUE(dbm.OpenAdvanced(Path("a.mvmb"), false, 0, {{"key_comparator", "decimal"}}).IsOK());
  std::string value;
  ASSERT_TRUE(dbm.Get("10", &value).IsOK());
  EXPECT_EQ(value, "x");
  EXPECT_EQ(dbm.CountSimple(), 2);
}

TEST_F(PolyDBMTest, UnknownNames) {
  PolyDBM dbm;
  EXPECT_EQ(dbm.OpenAdvanced("", true, 0, {{"dbm", "nosuch"}}), Status::INVALID_ARGUMENT_ERROR);
  std::unique_ptr<DBM> made;
  EXPECT_EQ(PolyDBM::MakeDBMByName("nosuch", &made), Status::INVALID_ARGUMENT_ERROR);
  ASSERT_TRUE(PolyDBM::MakeDBMByName("tiny", &made).IsOK());
  EXPECT_NE(dynamic_cast<TinyDBM*>(made.get()), nullptr);
}

TEST_F(PolyDBMTest, ExportIntoItselfIsHarmless) {
  PolyDBM dbm;
  ASSERT_TRUE(dbm.Open("", true).IsOK());
  ASSERT_TRUE(dbm.Set("a", "1").IsOK());
  EXPECT_TRUE(dbm.Export(&dbm).IsOK());
  EXPECT_EQ(dbm.CountSimple(), 1);
}

TEST_F(PolyDBMTest, RestoreDatabaseOfAMemoryFile) {
  const std::string path = Path("src.mvmt");
  {
    PolyDBM dbm;
    ASSERT_TRUE(dbm.Open(path, true).IsOK());
    for (int i = 0; i < 20; i++) {
      ASSERT_TRUE(dbm.Set("k" + std::to_string(i), "v").IsOK());
    }
    ASSERT_TRUE(dbm.Close().IsOK());
  }
  const std::string restored = Path("dest.mvmt");
  // The class comes from the extension; the parameter text is parsed and ignored.
  ASSERT_TRUE(PolyDBM::RestoreDatabase(path, restored, "", -1, "num_buckets=10, x = y").IsOK());
  PolyDBM dbm;
  ASSERT_TRUE(dbm.Open(restored, false).IsOK());
  EXPECT_EQ(dbm.CountSimple(), 20);
  // Named as a tree database, a memory file is not one.
  EXPECT_EQ(PolyDBM::RestoreDatabase(path, Path("t"), "tree", -1),
            Status::BROKEN_DATA_ERROR);
  EXPECT_EQ(PolyDBM::RestoreDatabase(path, Path("t"), "nosuch", -1),
            Status::INVALID_ARGUMENT_ERROR);
  EXPECT_EQ(PolyDBM::RestoreDatabase(Path("missing.mvmt"), Path("t"), "", -1),
            Status::NOT_FOUND_ERROR);
}

TEST_F(PolyDBMTest, RestoreDetectsAHashFileByItsHeadBeforeTheExtension) {
  // A hash database in a file whose extension names a memory class.
  const std::string path = Path("misnamed.mvmt");
  {
    PolyDBM dbm;
    ASSERT_TRUE(dbm.OpenAdvanced(path, true, 0, {{"dbm", "hash"}, {"num_buckets", "100"}}).IsOK());
    EXPECT_EQ(InspectClass(&dbm), "HashDBM");
    for (int i = 0; i < 10; i++) {
      ASSERT_TRUE(dbm.Set(std::to_string(i), "v").IsOK());
    }
    ASSERT_TRUE(dbm.Close().IsOK());
  }
  const std::string restored = Path("restored.mvh");
  ASSERT_TRUE(PolyDBM::RestoreDatabase(path, restored, "", -1, "num_buckets=50").IsOK());
  PolyDBM dbm;
  ASSERT_TRUE(dbm.Open(restored, false).IsOK());
  EXPECT_EQ(InspectClass(&dbm), "HashDBM");
  EXPECT_EQ(dbm.CountSimple(), 10);
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes records "k0".."k9" into a new database of |params| at |made_as|,
// then moves the file to |path|.
void MakeDatabase(const std::string& made_as, const ParamMap& params, const std::string& path) {
  PolyDBM dbm;
  ASSERT_TRUE(dbm.OpenAdvanced(made_as, true, 0, params).IsOK());
  for (int i = 0; i < 10; i++) {
    ASSERT_TRUE(dbm.Set("k" + std::to_string(i), "v" + std::to_string(i)).IsOK());
  }
  ASSERT_TRUE(dbm.Close().IsOK());
  if (made_as != path) std::filesystem::rename(made_as, path);
}

// Regression: the name alone chose the class, so a tree file under a hash
// name opened as a hash database (9 records, no key found) and a Set wrote a
// hash record into the tree's file.
TEST_F(PolyDBMTest, AnExistingFileDecidesItsClass) {
  const struct {
    const char* name;
    const char* made_as;  // extension the file is made under
    ParamMap made_params;
    const char* path;     // the name it is opened under
    ParamMap open_params;
    const char* expected;  // class opened, or "" when refused
  } cases[] = {
      {"tree under a hash name", "mvt", {}, "mvh", {}, "TreeDBM"},
      {"tree under no extension", "mvt", {}, "data", {}, "TreeDBM"},
      {"tree named as hash", "mvt", {}, "mvt", {{"dbm", "hash"}}, ""},
      {"tree named as memory", "mvt", {}, "mvt", {{"dbm", "baby"}}, ""},
      {"hash under a tree name", "mvh", {}, "mvt", {}, "HashDBM"},
      {"hash named as tree", "mvh", {}, "mvh", {{"dbm", "tree"}}, ""},
      {"hash under a memory name", "mvh", {}, "mvmb", {}, "HashDBM"},
      {"memory under a hash name", "mvmb", {}, "mvh", {}, "TinyDBM"},
      {"memory named as hash", "mvmt", {}, "mvmt", {{"dbm", "hash"}}, ""},
      {"memory named as another memory class", "mvmb", {}, "mvmb", {{"dbm", "tiny"}},
       "TinyDBM"},
      {"hash holding the tree's metadata key", "mvh", {}, "mvh", {}, "HashDBM"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string made_as = Path("made" + std::to_string(n) + "." + c.made_as);
    const std::string path = Path("file" + std::to_string(n++) + "." + c.path);
    MakeDatabase(made_as, c.made_params, path);
    if (std::string(c.name) == "hash holding the tree's metadata key") {
      PolyDBM dbm;
      ASSERT_TRUE(dbm.Open(path, true).IsOK());
      ASSERT_TRUE(dbm.Set("MorvTDB", "not a tree's metadata").IsOK());
      ASSERT_TRUE(dbm.Close().IsOK());
    }
    const std::string before = FileBytes(path);
    for (const bool writable : {false, true}) {
      PolyDBM dbm;
      const Status status = dbm.OpenAdvanced(path, writable, 0, c.open_params);
      if (*c.expected == '\0') {
        EXPECT_EQ(status, Status::INVALID_ARGUMENT_ERROR);
        EXPECT_NE(status.GetMessage().find(path), std::string::npos) << status;
        EXPECT_NE(status.GetMessage().find(std::string(c.made_as) == "mvt" ? "TreeDBM"
                                           : std::string(c.made_as) == "mvh" ? "HashDBM"
                                                                             : "memory"),
                  std::string::npos)
            << status;
        EXPECT_EQ(FileBytes(path), before);
        continue;
      }
      ASSERT_EQ(status, Status::SUCCESS);
      EXPECT_EQ(InspectClass(&dbm), c.expected);
      std::string value;
      ASSERT_TRUE(dbm.Get("k3", &value).IsOK());
      EXPECT_EQ(value, "v3");
      if (writable) {
        ASSERT_TRUE(dbm.Set("new", "record").IsOK());
      }
      ASSERT_TRUE(dbm.Close().IsOK());
    }
    if (*c.expected != '\0') {
      // The file is still of its own format: opened under the class it was
      // made as, it holds the old records and the new one.
      PolyDBM dbm;
      const std::string as_made = std::string(c.made_as) == "mvt"   ? "tree"
                                  : std::string(c.made_as) == "mvh" ? "hash"
                                                                    : "tiny";
      ASSERT_TRUE(dbm.OpenAdvanced(path, false, 0, {{"dbm", as_made}}).IsOK());
      std::string value;
      ASSERT_TRUE(dbm.Get("new", &value).IsOK());
      EXPECT_EQ(value, "record");
      ASSERT_TRUE(dbm.Get("k9", &value).IsOK());
      EXPECT_EQ(value, "v9");
    }
  }
  // Truncation replaces the content, so a name may choose another class.
  const std::string path = Path("replaced.mvh");
  MakeDatabase(Path("replaced.mvt"), {}, path);
  PolyDBM dbm;
  ASSERT_TRUE(dbm.OpenAdvanced(path, true, File::OPEN_TRUNCATE, {}).IsOK());
  EXPECT_EQ(InspectClass(&dbm), "HashDBM");
  EXPECT_EQ(dbm.CountSimple(), 0);
}

TEST_F(PolyDBMTest, RestoreDetectsATreeFileUnderAHashName) {
  const std::string path = Path("tree.mvh");
  MakeDatabase(Path("tree.mvt"), {}, path);
  const std::string restored = Path("restored.mvt");
  ASSERT_TRUE(PolyDBM::RestoreDatabase(path, restored, "", -1).IsOK());
  PolyDBM dbm;
  ASSERT_TRUE(dbm.OpenAdvanced(restored, false, 0, {{"dbm", "tree"}}).IsOK());
  EXPECT_EQ(dbm.CountSimple(), 10);
  std::string value;
  ASSERT_TRUE(dbm.Get("k0", &value).IsOK());
  EXPECT_EQ(value, "v0");
}

std::string InspectValue(DBM* dbm, const std::string& name) {
  for (const auto& item : dbm->Inspect()) {
    if (item.first == name) return item.second;
  }
  return "";
}

// Regression: a writable open that restored a damaged file returned success
// with nothing to tell it from a clean open.
TEST_F(PolyDBMTest, AnOpenThatRestoredSaysSo) {
  const struct {
    const char* name;
    int64_t damage_at;  // -1: the first byte of value "v5"
  } cases[] = {
      {"db.mvh", 32},  // the clean flag of the hash header, which then fails its check
      {"db.mvt", 32},  // the same in the tree's inner hash file
      {"db.mvmb", -1},
      {"db.mvmt", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(c.name);
    MakeDatabase(path, {}, path);
    std::string data = FileBytes(path);
    const size_t at = c.damage_at >= 0 ? c.damage_at : data.find("v5");
    data[at] ^= 0x01;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    PolyDBM dbm;
    const Status status = dbm.Open(path, true);
    ASSERT_TRUE(status.IsOK());
    EXPECT_NE(status.GetMessage().find("restored"), std::string::npos) << status;
    EXPECT_EQ(InspectValue(&dbm, "restored"), "true");
    EXPECT_EQ(InspectValue(&dbm, "restored_records"), std::to_string(dbm.CountSimple()));
    EXPECT_NE(InspectValue(&dbm, "restored_reason"), "");
    ASSERT_TRUE(dbm.Close().IsOK());
    EXPECT_EQ(dbm.Open(path, true).GetMessage(), "");
    EXPECT_EQ(InspectValue(&dbm, "restored"), "false");
    ASSERT_TRUE(dbm.Close().IsOK());
  }
}

// Regression: a tree file whose metadata record could not be read (it fails
// its checksum, or a zeroed bucket array hides it) was taken for a hash file
// and opened as a HashDBM serving its pages as records.
TEST_F(PolyDBMTest, ATreeFileTooDamagedToReadStaysATree) {
  const struct {
    const char* name;
    std::function<void(std::string*)> damage;
  } cases[] = {
      {"metadata fails its checksum",
       [](std::string* data) {
         const std::string meta_key = "MorvTDB";
         for (size_t at = data->find(meta_key); at != std::string::npos;
              at = data->find(meta_key, at + 1)) {
           (*data)[at + meta_key.size() + 10] ^= 0x01;  // inside the metadata
         }
       }},
      {"bucket array zeroed",
       [](std::string* data) { std::fill(data->begin() + 128, data->begin() + 1024, '\0'); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("damaged.mvt");
    std::filesystem::remove(path);
    MakeDatabase(path, {{"num_buckets", "1000"}}, path);
    std::string data = FileBytes(path);
    c.damage(&data);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    for (const bool writable : {false, true}) {
      PolyDBM dbm;
      const Status status = dbm.OpenAdvanced(path, writable, 0, {});
      if (status.IsOK()) {
        EXPECT_EQ(InspectClass(&dbm), "TreeDBM") << writable;
      } else {
        EXPECT_EQ(FileBytes(path), data) << writable;
      }
    }
  }
}

// Regression: the state of a file that another process was writing, seen
// while waiting for its lock, was taken for damage, and the open reported a
// restore of a file that its writer then closed cleanly.
TEST_F(PolyDBMTest, AFileBusyInAnotherProcessIsNotReportedRestored) {
  const std::string path = Path("busy.mvt");
  MakeDatabase(path, {{"num_buckets", "1000"}}, path);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    PolyDBM dbm;
    if (!dbm.OpenAdvanced(path, true, 0, {}).IsOK()) _exit(2);
    for (int i = 0; i < 2000; i++) {
      if (!dbm.Set("busy" + std::to_string(i), std::string(100, 'x')).IsOK()) _exit(3);
    }
    if (write(ready[1], "r", 1) != 1) _exit(4);
    // Holds the file a while, so that the parent's open waits for it.
    usleep(300000);
    _exit(dbm.Close().IsOK() ? 0 : 5);
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  PolyDBM dbm;
  const Status status = dbm.OpenAdvanced(path, true, 0, {});
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
  ASSERT_TRUE(status.IsOK()) << ToString(status);
  EXPECT_EQ(status.GetMessage(), "");
  EXPECT_EQ(InspectValue(&dbm, "restored"), "false");
  EXPECT_EQ(dbm.CountSimple(), 2010);
}

}  // namespace
}  // namespace morvel
