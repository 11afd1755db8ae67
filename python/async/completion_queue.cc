// The Future._CompletionQueue class: what the asyncio companion watches to learn that
// operations have finished, without a timer and without the workers touching
// Python.
//
// A Future registers an object with the queue (Future._NotifyTo); the engine
// posts the registration's token from the worker thread when the operation
// finishes, which makes the descriptor (fileno) readable. The event loop then
// calls Drain, which hands out, with the interpreter lock held, the objects of
// at most the given number of finished operations; the descriptor stays
// readable while more are waiting. Every registration is handed out exactly
// once: an operation always finishes (or is withdrawn, which finishes it),
// and destroying the adapter finishes what is queued.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "async/future.h"
#include "module/arg_list.h"
#include "module/convert.h"
#include "module/errors.h"
#include "module/fork_guard.h"
#include "module/module.h"
#include "module/type_util.h"

namespace {

struct CompletionQueueObject {
  PyObject_HEAD
  // The engine queue, shared with the futures registered with it. Both
  // members are constructed in place, since the record is raw memory.
  std::shared_ptr<morvel::CompletionQueue> queue;
  // The registered objects by token, each holding a reference.
  std::unordered_map<uint64_t, PyObject*> pending;
  uint64_t next_token;
  uint64_t fork_generation;
};

MORVEL_DEFINE_STATIC_TYPE(type_completion_queue)

bool CheckSameProcess(CompletionQueueObject* self) {
  if (!OpenedInAnotherProcess(self->fork_generation)) return true;
  ThrowStatusException(morvel::Status(morvel::Status::PRECONDITION_ERROR, kForkedMessage));
  return false;
}

PyObject* completion_queue_new(PyTypeObject* pytype, PyObject* pyargs, PyObject* pykwds) {
  if (PyTuple_GET_SIZE(pyargs) != 0 || (pykwds != nullptr && PyDict_GET_SIZE(pykwds) != 0)) {
    ThrowInvalidArguments("too many arguments");
    return nullptr;
  }
  auto* self = reinterpret_cast<CompletionQueueObject*>(pytype->tp_alloc(pytype, 0));
  if (self == nullptr) return nullptr;
  new (&self->queue) std::shared_ptr<morvel::CompletionQueue>();
  new (&self->pending) std::unordered_map<uint64_t, PyObject*>();
  self->next_token = 0;
  self->fork_generation = CurrentForkGeneration();
  try {
    self->queue = std::make_shared<morvel::CompletionQueue>();
  } catch (const std::bad_alloc&) {
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  const morvel::Status status = self->queue->Open();
  if (!status.IsOK()) {
    Py_DECREF(self);
    ThrowStatusException(status);
    return nullptr;
  }
  return reinterpret_cast<PyObject*>(self);
}

void completion_queue_dealloc(CompletionQueueObject* self) {
  PyObject_GC_UnTrack(self);
  std::unordered_map<uint64_t, PyObject*> pending = std::move(self->pending);
  for (auto& [token, pyobj] : pending) Py_DECREF(pyobj);
  if (!OpenedInAnotherProcess(self->fork_generation)) {
    // Futures still registered keep the engine queue; their posts then go
    // to a queue nobody drains, which costs nothing.
    self->queue.~shared_ptr();
  }
  self->pending.~unordered_map();
  Py_TYPE(self)->tp_free(reinterpret_cast<PyObject*>(self));
}

int completion_queue_traverse(CompletionQueueObject* self, visitproc visit, void* arg) {
  for (auto& [token, pyobj] : self->pending) Py_VISIT(pyobj);
  return 0;
}

int completion_queue_clear(CompletionQueueObject* self) {
  std::unordered_map<uint64_t, PyObject*> pending = std::move(self->pending);
  self->pending.clear();
  for (auto& [token, pyobj] : pending) Py_DECREF(pyobj);
  return 0;
}

PyObject* completion_queue_fileno(CompletionQueueObject* self) {
  if (!CheckSameProcess(self)) return nullptr;
  return PyLong_FromLong(self->queue->GetFd());
}

PyObject* completion_queue_Drain(CompletionQueueObject* self, PyObject* const* pyargv,
                                 Py_ssize_t pyargc) {
  const ArgList pyargs(pyargv, pyargc);
  if (!CheckArgCount(pyargs, 1, 1)) return nullptr;
  const int64_t max_count = PyObjToInt(pyargs[0]);
  if (PyErr_Occurred()) return nullptr;
  if (!CheckSameProcess(self)) return nullptr;
  const std::vector<uint64_t> tokens =
      self->queue->Drain(max_count < 0 ? 0 : static_cast<size_t>(max_count));
  PyObject* pylist = PyList_New(0);
  bool ok = pylist != nullptr;
  for (uint64_t token : tokens) {
    auto it = self->pending.find(token);
    if (it == self->pending.end()) continue;
    PyObject* pyobj = it->second;
    self->pending.erase(it);
    // On failure the objects of the batch are dropped: their awaiters would
    // never be woken, but the error reaches the loop, which is all that can
    // be done without memory.
    if (ok && PyList_Append(pylist, pyobj) != 0) ok = false;
    Py_DECREF(pyobj);
  }
  if (!ok) {
    Py_XDECREF(pylist);
    return nullptr;
  }
  return pylist;
}

PyObject* completion_queue_len(CompletionQueueObject* self) {
  return PyLong_FromSize_t(self->pending.size());
}

PyMethodDef completion_queue_methods[] = {
    {"fileno", AsPyCFunction(completion_queue_fileno), METH_NOARGS,
     "The descriptor that is readable while finished operations wait."},
    {"Drain", AsPyCFunction(completion_queue_Drain), METH_FASTCALL,
     "Hands out the objects of at most the given number of finished operations."},
    {"Pending", AsPyCFunction(completion_queue_len), METH_NOARGS,
     "The number of registered objects not handed out yet."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool RegisterCompletion(PyObject* pyqueue, morvel::StatusFuture* future, PyObject* pyobj) {
  if (!PyObject_TypeCheck(pyqueue, &type_completion_queue)) {
    ThrowInvalidArguments("the argument is not a completion queue");
    return false;
  }
  auto* self = reinterpret_cast<CompletionQueueObject*>(pyqueue);
  if (!CheckSameProcess(self)) return false;
  const uint64_t token = self->next_token++;
  try {
    self->pending.emplace(token, Py_NewRef(pyobj));
  } catch (const std::bad_alloc&) {
    Py_DECREF(pyobj);
    PyErr_NoMemory();
    return false;
  }
  future->NotifyOnDone(self->queue, token);
  return true;
}

namespace {

PyTypeObject* FillCompletionQueueType() {
  PyTypeObject* type = &type_completion_queue;
  ClearTypeObject(type);
  type->tp_name = "morvel.Future._CompletionQueue";
  type->tp_basicsize = sizeof(CompletionQueueObject);
  type->tp_itemsize = 0;
  type->tp_doc = "Objects of finished operations, announced through a descriptor.";
  type->tp_flags = Py_TPFLAGS_HAVE_GC;
  type->tp_new = completion_queue_new;
  type->tp_dealloc = reinterpret_cast<destructor>(completion_queue_dealloc);
  type->tp_traverse = reinterpret_cast<traverseproc>(completion_queue_traverse);
  type->tp_clear = reinterpret_cast<inquiry>(completion_queue_clear);
  type->tp_methods = completion_queue_methods;
  return type;
}

}  // namespace

bool SetFutureConstants(PyTypeObject* future_type) {
  PyTypeObject* type = FillCompletionQueueType();
  if (PyType_Ready(type) != 0) return false;
  PyObject* pyname = PyUnicode_FromString("_CompletionQueue");
  if (pyname == nullptr) return false;
  // The type's own setattr refuses static types; the generic setter stores
  // into the type's dictionary.
  const int rv = PyObject_GenericSetAttr(reinterpret_cast<PyObject*>(future_type), pyname,
                                         reinterpret_cast<PyObject*>(type));
  Py_DECREF(pyname);
  if (rv != 0) return false;
  PyType_Modified(future_type);
  return true;
}
