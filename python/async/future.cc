// The Future class: the pending result of one operation handed to the engine's
// asynchronous adapter. Made only by CreatePyFuture; Future() always fails.
//
// Waiting (Wait, Get, await) releases the interpreter lock only while the
// concurrent flag is set, which is cleared once the operation is known to be
// finished. The workers never touch Python, so waiting with the lock held
// cannot deadlock on them, except when the operation's database is busy in a
// callback: the callable's caller then holds engine locks the operation may
// need, and waiting for an unfinished operation fails at once with the busy
// status instead. A Future without an engine future (made by __new__, or
// after Get) raises TypeError from Wait, Get and await.
//
// Get claims the result with the interpreter lock held before it waits, so
// of two threads (or a conversion re-entering) only one takes it and the
// other gets TypeError; waiting calls hold a share of the engine future, so a
// Get elsewhere never frees it under them. In a process other than the one
// that made it, every call fails with PRECONDITION_ERROR.

#include "async/future.h"

#include <cmath>
#include <initializer_list>
#include <map>
#include <new>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "module/arg_list.h"
#include "module/convert.h"
#include "module/errors.h"
#include "module/fork_guard.h"
#include "module/module.h"
#include "module/native_lock.h"
#include "module/type_util.h"

namespace {

using morvel::Status;
using morvel::StatusFuture;

MORVEL_DEFINE_STATIC_TYPE(type_future)
PyAsyncMethods future_as_async;
PyMappingMethods future_as_mapping;

// Whether |self| belongs to this process; false with StatusException when it
// was made before a fork.
bool CheckSameProcess(FutureObject* self) {
  if (!OpenedInAnotherProcess(self->fork_generation)) return true;
  ThrowStatusException(Status(Status::PRECONDITION_ERROR, kForkedMessage));
  return false;
}

// A share of the engine future of |self|, or null with an error: TypeError
// when there is none, StatusException in another process.
std::shared_ptr<StatusFuture> ShareEngineFuture(FutureObject* self) {
  if (!CheckSameProcess(self)) return nullptr;
  if (self->future == nullptr) {
    ThrowInvalidArguments("the result was already taken");
    return nullptr;
  }
  return self->future;
}

// False, with StatusException pending, when the operation is unfinished and
// a database it uses is busy in a callback, so that a wait without a limit
// could never end.
bool CheckWaitable(FutureObject* self, StatusFuture* future) {
  for (const std::weak_ptr<DBMCore>* watched : {&self->source, &self->target}) {
    std::shared_ptr<DBMCore> core = watched->lock();
    if (core != nullptr && IsBusyInCallback(*core) && !future->Wait(0)) {
      ThrowStatusException(BusyCallbackStatus());
      return false;
    }
  }
  return true;
}

PyObject* CreatePyTextTuple(const std::vector<std::string>& items, bool is_str) {
  PyObject* pytuple = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
  if (pytuple == nullptr) return nullptr;
  for (size_t i = 0; i < items.size(); i++) {
    PyObject* pyitem = CreatePyText(items[i], is_str);
    if (pyitem == nullptr) {
      Py_DECREF(pytuple);
      return nullptr;
    }
    PyTuple_SET_ITEM(pytuple, static_cast<Py_ssize_t>(i), pyitem);
  }
  return pytuple;
}

// A new tuple of the status and |pyitems| (new references, any of which may be
// null after a failed creation: then all are released and null is returned).
PyObject* CreatePyResultTuple(Status&& status, std::initializer_list<PyObject*> pyitems) {
  PyObject* pystatus = CreatePyStatusMove(std::move(status));
  bool ok = pystatus != nullptr;
  for (PyObject* pyitem : pyitems) ok = ok && pyitem != nullptr;
  PyObject* pytuple = ok ? PyTuple_New(static_cast<Py_ssize_t>(pyitems.size() + 1)) : nullptr;
  if (pytuple == nullptr) {
    Py_XDECREF(pystatus);
    for (PyObject* pyitem : pyitems) Py_XDECREF(pyitem);
    return nullptr;
  }
  PyTuple_SET_ITEM(pytuple, 0, pystatus);
  Py_ssize_t index = 1;
  for (PyObject* pyitem : pyitems) PyTuple_SET_ITEM(pytuple, index++, pyitem);
  return pytuple;
}

// Whether waiting for |future| of |self| should release the interpreter lock:
// in concurrent mode, unless the operation has finished, when the wait cannot
// block and switching the thread state would only cost time.
bool ShouldReleaseLock(FutureObject* self, StatusFuture* future) {
  return self->concurrent && !future->Wait(0);
}

// Claims the result of |self| with the interpreter lock held, so that a second
// Get, from another thread or from code this one runs, finds no future; then
// runs |fetch| under the native lock. The engine future goes with |future|,
// the caller's share, before any Python object is made from the result.
template <typename Fetch>
auto TakeResult(FutureObject* self, const std::shared_ptr<StatusFuture>& future, Fetch fetch) {
  self->future.reset();
  NativeLock lock(ShouldReleaseLock(self, future.get()));
  return fetch(future.get());
}

PyObject* future_new(PyTypeObject* pytype, PyObject*, PyObject*) {
  FutureObject* self = reinterpret_cast<FutureObject*>(pytype->tp_alloc(pytype, 0));
  if (self == nullptr) return nullptr;
  new (&self->future) std::shared_ptr<StatusFuture>();
  self->concurrent = false;
  self->is_str = false;
  self->fork_generation = CurrentForkGeneration();
  new (&self->source) std::weak_ptr<DBMCore>();
  new (&self->target) std::weak_ptr<DBMCore>();
  return reinterpret_cast<PyObject*>(self);
}

void future_dealloc(FutureObject* self) {
  // Destroying an unfinished engine future does not wait: its operation runs
  // on and its result is dropped. In a child process the engine future is
  // abandoned: its operation may hold the last share of a database, whose
  // closing would write to files the parent still uses.
  if (!OpenedInAnotherProcess(self->fork_generation)) {
    self->future.~shared_ptr();
    self->source.~weak_ptr();
    self->target.~weak_ptr();
  }
  Py_TYPE(self)->tp_free(reinterpret_cast<PyObject*>(self));
}

int future_init(FutureObject*, PyObject* pytuple, PyObject*) {
  const ArgList pyargs(PySequence_Fast_ITEMS(pytuple), PyTuple_GET_SIZE(pytuple));
  if (pyargs.size() != 0) {
    ThrowInvalidArguments("too many arguments");
    return -1;
  }
  ThrowStatusException(Status(Status::NOT_IMPLEMENTED_ERROR));
  return -1;
}

PyObject* future_repr(FutureObject* self) {
  return CreatePyString(morvel::SPrintF("<morvel.Future: %p>", static_cast<void*>(self->future.get())));
}

PyObject* future_str(FutureObject* self) {
  return CreatePyString(morvel::SPrintF("Future:%p", static_cast<void*>(self->future.get())));
}

PyObject* future_iter(FutureObject* self) {
  return Py_NewRef(reinterpret_cast<PyObject*>(self));
}

PyObject* future_iternext(FutureObject*) {
  PyErr_SetString(PyExc_StopIteration, "end of iteration");
  return nullptr;
}

PyObject* future_await(FutureObject* self) {
  std::shared_ptr<StatusFuture> future = ShareEngineFuture(self);
  if (future == nullptr || !CheckWaitable(self, future.get())) return nullptr;
  {
    NativeLock lock(ShouldReleaseLock(self, future.get()));
    future->Wait(-1.0);
  }
  self->concurrent = false;
  return Py_NewRef(reinterpret_cast<PyObject*>(self));
}

PyObject* future_Wait(FutureObject* self, PyObject* const* pyargv, Py_ssize_t pyargc) {
  const ArgList pyargs(pyargv, pyargc);
  if (!CheckArgCount(pyargs, 0, 1)) return nullptr;
  // The timeout is converted before the future is looked at: its conversion
  // may run Python code that takes the result.
  const double timeout = pyargs.size() > 0 ? PyObjToDouble(pyargs[0]) : -1.0;
  if (PyErr_Occurred()) return nullptr;
  std::shared_ptr<StatusFuture> future = ShareEngineFuture(self);
  if (future == nullptr) return nullptr;
  // A limited wait ends by itself; only an unlimited one obeys the busy rule.
  if ((timeout < 0 || std::isinf(timeout)) && !CheckWaitable(self, future.get())) {
    return nullptr;
  }
  bool done = false;
  {
    NativeLock lock(ShouldReleaseLock(self, future.get()));
    done = future->Wait(timeout);
  }
  if (!done) Py_RETURN_FALSE;
  self->concurrent = false;
  Py_RETURN_TRUE;
}

PyObject* future_Get(FutureObject* self) {
  std::shared_ptr<StatusFuture> future = ShareEngineFuture(self);
  if (future == nullptr) return nullptr;
  const std::type_info& type = future->GetExtraType();
  const bool is_str = self->is_str;
  const bool known = type == typeid(void) || type == typeid(std::string) ||
                     type == typeid(StatusFuture::StringPair) ||
                     type == typeid(StatusFuture::StringVector) ||
                     type == typeid(StatusFuture::StringMap) || type == typeid(int64_t);
  if (!known) {
    ThrowStatusException(Status(Status::NOT_IMPLEMENTED_ERROR));
    return nullptr;
  }
  if (!CheckWaitable(self, future.get())) return nullptr;
  if (type == typeid(void)) {
    return CreatePyStatusMove(TakeResult(self, future, [](StatusFuture* f) { return f->Get(); }));
  }
  if (type == typeid(std::string)) {
    auto [status, value] =
        TakeResult(self, future, [](StatusFuture* f) { return f->GetString(); });
    return CreatePyResultTuple(std::move(status), {CreatePyText(value, is_str)});
  }
  if (type == typeid(StatusFuture::StringPair)) {
    auto [status, pair] =
        TakeResult(self, future, [](StatusFuture* f) { return f->GetStringPair(); });
    PyObject* pyfirst = CreatePyText(pair.first, is_str);
    PyObject* pysecond = CreatePyText(pair.second, is_str);
    return CreatePyResultTuple(std::move(status), {pyfirst, pysecond});
  }
  if (type == typeid(StatusFuture::StringVector)) {
    auto [status, items] =
        TakeResult(self, future, [](StatusFuture* f) { return f->GetStringVector(); });
    return CreatePyResultTuple(std::move(status), {CreatePyTextTuple(items, is_str)});
  }
  if (type == typeid(StatusFuture::StringMap)) {
    auto [status, records] =
        TakeResult(self, future, [](StatusFuture* f) { return f->GetStringMap(); });
    return CreatePyResultTuple(std::move(status), {CreatePyTextDict(records, is_str)});
  }
  auto [status, value] = TakeResult(self, future, [](StatusFuture* f) { return f->GetInteger(); });
  return CreatePyResultTuple(std::move(status), {PyLong_FromLongLong(value)});
}

// Withdraws the operation when no worker has taken it yet (it then never runs
// and its result is CANCELED_ERROR). True when withdrawn. For the asyncio
// companion.
PyObject* future_Cancel(FutureObject* self) {
  std::shared_ptr<StatusFuture> future = ShareEngineFuture(self);
  if (future == nullptr) return nullptr;
  return PyBool_FromLong(future->Cancel());
}

// Registers an object with a completion queue, to be handed out by its Drain
// once the operation has finished. For the asyncio companion.
PyObject* future_NotifyTo(FutureObject* self, PyObject* const* pyargv, Py_ssize_t pyargc) {
  const ArgList pyargs(pyargv, pyargc);
  if (!CheckArgCount(pyargs, 2, 2)) return nullptr;
  std::shared_ptr<StatusFuture> future = ShareEngineFuture(self);
  if (future == nullptr || !RegisterCompletion(pyargs[0], future.get(), pyargs[1])) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyMethodDef future_methods[] = {
    {"Wait", AsPyCFunction(future_Wait), METH_FASTCALL, "Waits for the operation to be done."},
    {"Get", AsPyCFunction(future_Get), METH_NOARGS,
     "Waits for the operation to be done and gets the result status."},
    {"_Cancel", AsPyCFunction(future_Cancel), METH_NOARGS,
     "Withdraws the operation if no worker has taken it yet; True when withdrawn."},
    {"_NotifyTo", AsPyCFunction(future_NotifyTo), METH_FASTCALL,
     "Hands an object to a completion queue once the operation is done."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject* CreatePyFuture(StatusFuture&& future, bool concurrent, bool is_str,
                         const std::weak_ptr<DBMCore>& source,
                         const std::weak_ptr<DBMCore>& target) {
  FutureObject* self = reinterpret_cast<FutureObject*>(cls_future->tp_alloc(cls_future, 0));
  if (self == nullptr) return nullptr;
  new (&self->future) std::shared_ptr<StatusFuture>();
  new (&self->source) std::weak_ptr<DBMCore>(source);
  new (&self->target) std::weak_ptr<DBMCore>(target);
  self->concurrent = concurrent;
  self->is_str = is_str;
  self->fork_generation = CurrentForkGeneration();
  try {
    self->future = std::make_shared<StatusFuture>(std::move(future));
  } catch (const std::bad_alloc&) {
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  return reinterpret_cast<PyObject*>(self);
}

PyTypeObject* FillFutureType() {
  PyTypeObject* type = &type_future;
  ClearTypeObject(type);
  type->tp_name = "morvel.Future";
  type->tp_basicsize = sizeof(FutureObject);
  type->tp_itemsize = 0;
  type->tp_doc = "Future to monitor the result of asynchronous operations.";
  type->tp_flags = Py_TPFLAGS_BASETYPE;
  type->tp_new = future_new;
  type->tp_dealloc = reinterpret_cast<destructor>(future_dealloc);
  type->tp_init = reinterpret_cast<initproc>(future_init);
  type->tp_repr = reinterpret_cast<reprfunc>(future_repr);
  type->tp_str = reinterpret_cast<reprfunc>(future_str);
  type->tp_iter = reinterpret_cast<getiterfunc>(future_iter);
  type->tp_iternext = reinterpret_cast<iternextfunc>(future_iternext);
  future_as_async = PyAsyncMethods{};
  future_as_async.am_await = reinterpret_cast<unaryfunc>(future_await);
  type->tp_as_async = &future_as_async;
  future_as_mapping = PyMappingMethods{};
  type->tp_as_mapping = &future_as_mapping;
  type->tp_methods = future_methods;
  return type;
}
