// The power-cut run over every file database and mode: for each
// configuration, a workload is recorded at the file layer and every state a
// power cut could leave is opened and checked against what Synchronize(true)
// acknowledged. Each configuration runs in a child process under a time
// limit, so a crash or a hang is reported as such, and the others go on.
//
//   powercut_driver [--rounds N] [--ops N] [--keys N] [--stride N]
//                   [--configs GLOB] [--limit SECONDS] [--dir DIR]
//
// Prints one line of counts per configuration; exits 1 when any has a fault.

#include <fnmatch.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "morvel/poly_dbm.h"
#include "powercut_file.h"

using namespace morvel;

namespace {

struct Config {
  const char* name;
  const char* db_name;
  ParamMap params;
  int32_t options;
  // Without a record checksum a torn record cannot be told from a whole one:
  // wrong values are counted but expected.
  bool torn_values_expected = false;
};

std::vector<Config> AllConfigs() {
  const ParamMap hash = {{"dbm", "HashDBM"}, {"num_buckets", "16"}};
  const ParamMap tree = {{"dbm", "TreeDBM"}, {"num_buckets", "16"}, {"max_page_size", "600"}};
  auto with = [](ParamMap params, std::initializer_list<std::pair<const char*, const char*>> more) {
    for (const auto& [name, value] : more) params[name] = value;
    return params;
  };
  const char* kPositional = "PositionalParallelFile";
  const char* kMapped = "MemoryMapParallelFile";
  return {
      {"hash-in_place", "casket.mvh", with(hash, {{"file", kPositional}}), File::OPEN_DEFAULT},
      {"hash-in_place-mmap", "casket.mvh", with(hash, {{"file", kMapped}}), File::OPEN_DEFAULT},
      {"hash-in_place-crc_none", "casket.mvh",
       with(hash, {{"file", kPositional}, {"record_crc_mode", "none"}}), File::OPEN_DEFAULT,
       true},
      {"hash-in_place-sync_hard", "casket.mvh", with(hash, {{"file", kPositional}}),
       File::OPEN_SYNC_HARD},
      {"hash-appending", "casket.mvh",
       with(hash, {{"file", kPositional}, {"update_mode", "appending"}}), File::OPEN_DEFAULT},
      {"hash-appending-mmap", "casket.mvh",
       with(hash, {{"file", "MemoryMapAtomicFile"}, {"update_mode", "appending"}}),
       File::OPEN_DEFAULT},
      {"tree", "casket.mvt", with(tree, {{"file", kPositional}}), File::OPEN_DEFAULT},
      {"tree-mmap", "casket.mvt", with(tree, {{"file", kMapped}}), File::OPEN_DEFAULT},
      {"tree-appending", "casket.mvt",
       with(tree, {{"file", kPositional}, {"update_mode", "appending"}}), File::OPEN_DEFAULT},
      {"tiny-file", "casket.mvmt", {}, File::OPEN_DEFAULT},
      {"baby-file", "casket.mvmb", {}, File::OPEN_DEFAULT},
      {"cache-file", "casket.mvmc", {}, File::OPEN_DEFAULT},
  };
}

// Runs |config| in a child; gives the child's report, or what ended it.
std::string RunChild(const Config& config, const powercut::RunConfig& base, const std::string& dir,
                     int limit, bool* faulty) {
  int fds[2];
  if (pipe(fds) != 0) {
    *faulty = true;
    return "pipe failed";
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    alarm(limit);
    powercut::RunConfig run = base;
    run.db_name = config.db_name;
    run.params = config.params;
    run.open_options = config.options;
    run.dbm_factory = [] { return std::make_unique<PolyDBM>(); };
    const std::string work = dir + "/" + config.name + ".work";
    const std::string check = dir + "/" + config.name + ".check";
    mkdir(work.c_str(), 0755);
    mkdir(check.c_str(), 0755);
    const powercut::Tally tally = powercut::RunPowerCut(run, work, check);
    const int64_t faults =
        tally.Faults() - (config.torn_values_expected ? tally.wrong : 0);
    std::string report = (faults > 0 ? "F " : "O ") + tally.Summary();
    if (config.torn_values_expected) {
      report += "\n  (wrong values here are torn records, expected without a checksum)";
    }
    if (write(fds[1], report.data(), report.size()) < 0) _exit(3);
    _exit(0);
  }
  close(fds[1]);
  std::string report;
  char buf[4096];
  ssize_t got = 0;
  while ((got = read(fds[0], buf, sizeof(buf))) > 0) report.append(buf, got);
  close(fds[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (WIFSIGNALED(wstatus)) {
    *faulty = true;
    const int sig = WTERMSIG(wstatus);
    return sig == SIGALRM ? "HANG: over the time limit" : std::string("CRASH: ") + strsignal(sig);
  }
  if (report.size() < 2) {
    *faulty = true;
    return "no report";
  }
  *faulty = report[0] == 'F';
  return report.substr(2);
}

}  // namespace

int main(int argc, char** argv) {
  powercut::RunConfig base;
  base.rounds = 30;
  base.ops_per_round = 8;
  base.num_keys = 48;
  base.replay.num_subsets = 4;
  base.replay.num_drops = 4;
  base.replay.num_torn = 3;
  std::string pattern = "*";
  // Under TMPDIR, else in memory when the system has /dev/shm (the replay
  // writes every state to files), else /tmp.
  std::string dir = "/tmp";
  if (const char* env = std::getenv("TMPDIR"); env != nullptr && *env != '\0') {
    dir = env;
  } else if (access("/dev/shm", W_OK) == 0) {
    dir = "/dev/shm";
  }
  int limit = 900;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--rounds") {
      base.rounds = std::atoi(value);
    } else if (flag == "--ops") {
      base.ops_per_round = std::atoi(value);
    } else if (flag == "--keys") {
      base.num_keys = std::atoi(value);
    } else if (flag == "--stride") {
      base.replay.stride = std::max(1, std::atoi(value));
    } else if (flag == "--configs") {
      pattern = value;
    } else if (flag == "--limit") {
      limit = std::atoi(value);
    } else if (flag == "--dir") {
      dir = value;
    } else {
      std::fprintf(stderr, "unknown flag: %s\n", flag.c_str());
      return 2;
    }
  }
  char tmpl[4096];
  std::snprintf(tmpl, sizeof(tmpl), "%s/morvel_powercut.XXXXXX", dir.c_str());
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  const std::string root = tmpl;
  bool any_fault = false;
  for (const Config& config : AllConfigs()) {
    if (fnmatch(pattern.c_str(), config.name, 0) != 0) continue;
    bool faulty = false;
    const std::string report = RunChild(config, base, root, limit, &faulty);
    any_fault = any_fault || faulty;
    std::printf("%-24s %s %s\n", config.name, faulty ? "FAULTS" : "ok    ", report.c_str());
    std::fflush(stdout);
  }
  const std::string cleanup = "rm -rf '" + root + "'";
  if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", root.c_str());
  return any_fault ? 1 : 0;
}
