// The record behind a Future object, and the function that makes one from an
// engine future.

#ifndef MORVEL_PYTHON_ASYNC_FUTURE_H_
#define MORVEL_PYTHON_ASYNC_FUTURE_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>

#include "dbm/dbm.h"
#include "engine/engine.h"

struct FutureObject {
  PyObject_HEAD
  // The engine future; null before one is given and once Get has claimed the
  // result. Shared with the calls that wait on it with the interpreter lock
  // released, so that a Get from another thread never frees it under them.
  // Constructed in place, since the record is raw memory.
  std::shared_ptr<morvel::StatusFuture> future;
  // Whether waiting releases the interpreter lock; cleared once the operation
  // is known to be finished.
  bool concurrent;
  // Whether Get delivers texts as str rather than bytes.
  bool is_str;
  // The fork generation the operation was handed over in; in another
  // process, every call fails and deallocation abandons the engine future.
  uint64_t fork_generation;
  // The databases the operation uses, watched without holding them: the one
  // the adapter serves and, for Export, the destination. While a callable of
  // a callback method runs on either, waiting for an unfinished operation
  // could wait for the callable's own record locks, so it fails at once
  // instead. Constructed in place.
  std::weak_ptr<DBMCore> source;
  std::weak_ptr<DBMCore> target;
};

// A new Future taking over |future| (left empty), with the flags given and
// |source| and |target| (either may be empty) watched for the busy rule. Null
// with an error set on failure; the caller then destroys |future| as usual.
PyObject* CreatePyFuture(morvel::StatusFuture&& future, bool concurrent, bool is_str,
                         const std::weak_ptr<DBMCore>& source,
                         const std::weak_ptr<DBMCore>& target = std::weak_ptr<DBMCore>());

// Registers |pyobj| with the completion queue |pyqueue| (a Future._CompletionQueue,
// python/async/completion_queue.cc) to be handed out by
// its Drain once |future| has finished. False with TypeError when |pyqueue|
// is not a completion queue, or another error pending on failure.
bool RegisterCompletion(PyObject* pyqueue, morvel::StatusFuture* future, PyObject* pyobj);

#endif  // MORVEL_PYTHON_ASYNC_FUTURE_H_
