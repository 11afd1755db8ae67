// NativeLock: releases the interpreter lock for the span of engine calls when
// the owning object is in concurrent mode; does nothing otherwise.

#ifndef MORVEL_PYTHON_MODULE_NATIVE_LOCK_H_
#define MORVEL_PYTHON_MODULE_NATIVE_LOCK_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

class NativeLock final {
 public:
  explicit NativeLock(bool concurrent)
      : thstate_(concurrent ? PyEval_SaveThread() : nullptr) {}
  NativeLock(const NativeLock&) = delete;
  NativeLock& operator=(const NativeLock&) = delete;
  // Not noexcept: when the interpreter is finalizing, retaking the lock ends
  // the calling thread by a forced unwind out of PyEval_RestoreThread. That
  // unwind must pass through this destructor; from a noexcept one it would
  // call std::terminate and abort the whole process at exit.
  ~NativeLock() noexcept(false) {
    if (thstate_ != nullptr) PyEval_RestoreThread(thstate_);
  }

 private:
  PyThreadState* thstate_;
};

#endif  // MORVEL_PYTHON_MODULE_NATIVE_LOCK_H_
