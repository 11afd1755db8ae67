"""asyncio companion of morvel: awaiting an operation here suspends the coroutine.

Awaiting a morvel.Future directly blocks the event loop until the operation is
done. morvel_aio.result suspends the awaiting coroutine instead, so the loop
keeps running other coroutines while the engine works, and thousands of
operations can be in flight at once::

    adbm = morvel.AsyncDBM(db, 4)
    status = await morvel_aio.result(adbm.Set("k", "v"))
    status, value = await morvel_aio.result(adbm.Get("k"))

    aio = morvel_aio.AioDBM(adbm)
    status, value = await aio.Get("k")

How an awaiter is resumed: each event loop has one completion queue, whose
descriptor the loop watches (loop.add_reader). The worker thread that finishes
an operation posts it there without taking the interpreter lock; the loop
then wakes, takes at most BATCH finished operations per wake-up (the
descriptor stays readable for the rest, so other callbacks run in between),
and resolves their awaiters. No
timer and no polling is involved. The loop must be one whose selector can
watch descriptors (the default loops on Unix).

Cancellation: when the awaiting task (or the future of an AioDBM method) is
cancelled,

- an operation that no worker has taken yet is withdrawn: it never runs, and
  CancelledError propagates;
- an operation already running cannot be stopped: it completes and its
  result is dropped (result() waits for it, absorbing further
  cancellations, before it lets CancelledError propagate), except for the operations that take a record out
  of the database (PopFirst, PopFirstStr): when such an operation succeeded,
  its record is returned instead, so that it is never lost; it either stays
  in the database or reaches the caller.

Argument errors are raised when the AioDBM method is called, before anything
is awaited, so in ``asyncio.gather(aio.Set(a), aio.Set(bad), aio.Set(c))`` no
operation after the failing one is started.
"""

from __future__ import annotations

import asyncio
import weakref
from collections.abc import Callable
from typing import Any, TypeVar

import morvel

__all__ = ["AioDBM", "result", "BATCH"]

_T = TypeVar("_T")

# The most finished operations one wake-up of the loop resumes.
BATCH = 64


class _Waker:
    """The completion queue of one event loop and the reader that drains it."""

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        # No reference to the loop: the loop holds this object through its
        # reader, and the table of wakers must not keep a closed loop alive.
        self.queue = morvel.Future._CompletionQueue()
        loop.add_reader(self.queue.fileno(), self._on_ready)

    def _on_ready(self) -> None:
        for item in self.queue.Drain(BATCH):
            if type(item) is list:
                # A coroutine of result(): it takes the result itself.
                waiter = item[0]
                if not waiter.done():
                    waiter.set_result(None)
                continue
            # An operation of AioDBM: its result is made here, so one wake-up
            # materialises at most BATCH results.
            future, waiter = item
            waiter._operation = None
            try:
                got = future.Get()
            except BaseException as error:  # noqa: B902 - handed to the awaiter
                if not waiter.done():
                    waiter.set_exception(error)
                continue
            if not waiter.done():
                waiter.set_result(got)


_wakers: weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, _Waker] = (
    weakref.WeakKeyDictionary()
)


def _waker_of(loop: asyncio.AbstractEventLoop) -> _Waker:
    waker = _wakers.get(loop)
    if waker is None:
        waker = _Waker(loop)
        _wakers[loop] = waker
    return waker


async def result(future: morvel.Future[_T], *, _hands_over: bool = False) -> _T:
    """Suspends until |future| is done and returns what future.Get() returns.

    See the module's doc for what cancelling the awaiting task does.
    """
    # Always suspended once, even when the operation is done already, so a
    # coroutine awaiting fast operations in a row still lets the loop run.
    loop = asyncio.get_running_loop()
    # The slot is what the completion queue hands back; its waiter is
    # replaced when the first one is cancelled with the operation running.
    slot = [loop.create_future()]
    future._NotifyTo(_waker_of(loop).queue, slot)
    try:
        await slot[0]
    except asyncio.CancelledError:
        if future._Cancel():
            raise
        await _finish(future, slot, loop)
        got = future.Get()
        if _hands_over and got[0].IsOK():  # type: ignore[index]
            return got
        raise
    return future.Get()


class _OperationFuture(asyncio.Future):  # type: ignore[type-arg]
    """The asyncio future of one operation: cancelling it withdraws the
    operation when no worker has taken it yet. Done at cancel() itself, so a
    finished operation costs no done callback."""

    _operation: morvel.Future[Any] | None = None

    def cancel(self, msg: Any = None) -> bool:
        cancelled = super().cancel(msg)
        if cancelled and self._operation is not None:
            self._operation._Cancel()
        return cancelled


def _start(method: Callable[..., morvel.Future[Any]], *args: Any,
           **kwargs: Any) -> asyncio.Future[Any]:
    """Starts |method| and gives an asyncio future of its result, resolved from
    the reader of the running loop's completion queue; cancelling it withdraws
    the operation when no worker has taken it yet."""
    loop = asyncio.get_running_loop()
    future = method(*args, **kwargs)
    waiter = _OperationFuture(loop=loop)
    waiter._operation = future
    future._NotifyTo(_waker_of(loop).queue, (future, waiter))
    return waiter


async def _finish(future: morvel.Future[Any], slot: list[Any],
                  loop: asyncio.AbstractEventLoop) -> None:
    """Waits for a running operation that a cancellation could not withdraw.

    The token of the operation is still registered, so a new waiter in the
    slot is resolved when it finishes; until then cancellations are absorbed.
    """
    while not future.Wait(0):
        slot[0] = loop.create_future()
        try:
            await slot[0]
        except asyncio.CancelledError:
            pass


class AioDBM:
    """The methods of an AsyncDBM as awaitables, called from a coroutine of a
    running loop: each starts the operation at once (converting its
    arguments, so argument errors are raised by the call) and gives an
    asyncio future, resolved with what Future.Get returns once the operation
    has finished. PopFirst and PopFirstStr give coroutines instead, which
    deliver a record whose operation ran despite a cancellation.

    No task is made per operation: ``asyncio.gather`` over thousands of them
    costs little, and the results are made by the loop's completion reader,
    at most BATCH per wake-up.
    """

    def __init__(self, adbm: morvel.AsyncDBM) -> None:
        self.adbm = adbm

    def Destruct(self) -> None:
        self.adbm.Destruct()

    def Get(self, key: Any) -> Any:
        return _start(self.adbm.Get, key)

    def GetStr(self, key: Any) -> Any:
        return _start(self.adbm.GetStr, key)

    def GetMulti(self, *keys: Any) -> Any:
        return _start(self.adbm.GetMulti, *keys)

    def GetMultiStr(self, *keys: Any) -> Any:
        return _start(self.adbm.GetMultiStr, *keys)

    def Set(self, key: Any, value: Any, overwrite: Any = True) -> Any:
        return _start(self.adbm.Set, key, value, overwrite)

    def SetMulti(self, overwrite: Any = True, **records: Any) -> Any:
        return _start(self.adbm.SetMulti, overwrite, **records)

    def Remove(self, key: Any) -> Any:
        return _start(self.adbm.Remove, key)

    def RemoveMulti(self, *keys: Any) -> Any:
        return _start(self.adbm.RemoveMulti, *keys)

    def Append(self, key: Any, value: Any, delim: Any = "") -> Any:
        return _start(self.adbm.Append, key, value, delim)

    def AppendMulti(self, delim: Any = "", **records: Any) -> Any:
        return _start(self.adbm.AppendMulti, delim, **records)

    def CompareExchange(self, key: Any, expected: Any, desired: Any) -> Any:
        return _start(self.adbm.CompareExchange, key, expected, desired)

    def Increment(self, key: Any, inc: Any = 1, init: Any = 0) -> Any:
        return _start(self.adbm.Increment, key, inc, init)

    def CompareExchangeMulti(self, expected: Any, desired: Any) -> Any:
        return _start(self.adbm.CompareExchangeMulti, expected, desired)

    def Rekey(self, old_key: Any, new_key: Any, overwrite: Any = True,
              copying: Any = False) -> Any:
        return _start(self.adbm.Rekey, old_key, new_key, overwrite, copying)

    def PopFirst(self) -> Any:
        return result(self.adbm.PopFirst(), _hands_over=True)

    def PopFirstStr(self) -> Any:
        return result(self.adbm.PopFirstStr(), _hands_over=True)

    def PushLast(self, value: Any, wtime: Any = -1.0) -> Any:
        return _start(self.adbm.PushLast, value, wtime)

    def Clear(self) -> Any:
        return _start(self.adbm.Clear)

    def Rebuild(self, **params: Any) -> Any:
        return _start(self.adbm.Rebuild, **params)

    def Synchronize(self, hard: Any, **params: Any) -> Any:
        return _start(self.adbm.Synchronize, hard, **params)

    def CopyFileData(self, dest_path: Any, sync_hard: Any = False) -> Any:
        return _start(self.adbm.CopyFileData, dest_path, sync_hard)

    def Export(self, dest_dbm: Any) -> Any:
        return _start(self.adbm.Export, dest_dbm)

    def ExportToFlatRecords(self, dest_file: Any) -> Any:
        return _start(self.adbm.ExportToFlatRecords, dest_file)

    def ImportFromFlatRecords(self, src_file: Any) -> Any:
        return _start(self.adbm.ImportFromFlatRecords, src_file)

    def Search(self, mode: Any, pattern: Any, capacity: Any = 0) -> Any:
        return _start(self.adbm.Search, mode, pattern, capacity)
