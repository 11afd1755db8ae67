// The pthread_atfork child handler behind fork_guard.h.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pthread.h>

#include <cerrno>

#include "module/fork_guard.h"

std::atomic<uint64_t> g_fork_generation{0};

namespace {

// Runs in the child only, before fork() returns there: async-signal-safe work only.
void BumpForkGeneration() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

bool InstallForkGuard() {
  static bool installed = false;
  if (installed) return true;
  const int error = pthread_atfork(nullptr, nullptr, BumpForkGeneration);
  if (error != 0) {
    errno = error;
    PyErr_SetFromErrno(PyExc_OSError);
    return false;
  }
  installed = true;
  return true;
}
