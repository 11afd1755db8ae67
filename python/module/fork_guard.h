// A handle belongs to the process that opened it. After fork() the child
// shares the parent's descriptors, file locks and mapped pages; a write, a
// flush or a close made from the child would interleave with the parent's and
// corrupt the file, and the child has none of the parent's worker threads.
//
// The fork generation is bumped in every child by a pthread_atfork handler
// that the module installs at import. A handle records the generation it was
// opened in and compares it with the current one at each call: one relaxed
// atomic load. A handle from another process refuses every call with
// PRECONDITION_ERROR and kForkedMessage, and its deallocation in the child
// abandons the engine object instead of closing it.

#ifndef MORVEL_PYTHON_MODULE_FORK_GUARD_H_
#define MORVEL_PYTHON_MODULE_FORK_GUARD_H_

#include <atomic>
#include <cstdint>

inline constexpr const char kForkedMessage[] =
    "opened in another process; open it again after fork";

extern std::atomic<uint64_t> g_fork_generation;

// The generation of the running process: 0 in the process that imported the
// module, one more in each generation of children.
inline uint64_t CurrentForkGeneration() {
  return g_fork_generation.load(std::memory_order_relaxed);
}

// Whether a handle opened at generation |generation| is now used in another
// process.
inline bool OpenedInAnotherProcess(uint64_t generation) {
  return generation != CurrentForkGeneration();
}

// Installs the child handler once; false with a Python error pending when
// pthread_atfork fails. Needs the interpreter lock.
bool InstallForkGuard();

#endif  // MORVEL_PYTHON_MODULE_FORK_GUARD_H_
