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

How a coroutine is resumed: each event loop has one completion queue, whose
descriptor the loop watches (loop.add_reader). The worker thread that finishes
an operation posts it there without taking the interpreter lock; the loop
then wakes, takes at most BATCH finished operations per wake-up (the
descriptor stays readable for the rest, so other callbacks run in between),
and resumes their coroutines, each of which then takes its own result. No
timer and no polling is involved. The loop must be one whose selector can
watch descriptors (the default loops on Unix).

Cancellation: when the awaiting task is cancelled,

- an operation that no worker has taken yet is withdrawn: it never runs, and
  CancelledError propagates;
- an operation already running cannot be stopped: the coroutine waits for it
  to finish (further cancellations are absorbed meanwhile), then lets
  CancelledError propagate, except for the operations that take a record out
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
from typing import Any, TypeVar

import morvel

__all__ = ["AioDBM", "result", "BATCH"]

_T = TypeVar("_T")

# The most finished operations one wake-up of the loop resumes.
BATCH = 256


class _Waker:
    """The completion queue of one event loop and the reader that drains it."""

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        # No reference to the loop: the loop holds this object through its
        # reader, and the table of wakers must not keep a closed loop alive.
        self.queue = morvel._CompletionQueue()
        loop.add_reader(self.queue.fileno(), self._on_ready)

    def _on_ready(self) -> None:
        for slot in self.queue.Drain(BATCH):
            waiter = slot[0]
            if not waiter.done():
                waiter.set_result(None)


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
    """The methods of an AsyncDBM as awaitables: each starts the operation at
    once (converting its arguments, so argument errors are raised by the call)
    and the awaitable suspends until its result is ready.

    ``await aio.Set("k", "v")`` is ``await result(adbm.Set("k", "v"))``.
    """

    def __init__(self, adbm: morvel.AsyncDBM) -> None:
        self.adbm = adbm

    def Destruct(self) -> None:
        self.adbm.Destruct()

    def Get(self, key: Any) -> Any:
        return result(self.adbm.Get(key))

    def GetStr(self, key: Any) -> Any:
        return result(self.adbm.GetStr(key))

    def GetMulti(self, *keys: Any) -> Any:
        return result(self.adbm.GetMulti(*keys))

    def GetMultiStr(self, *keys: Any) -> Any:
        return result(self.adbm.GetMultiStr(*keys))

    def Set(self, key: Any, value: Any, overwrite: Any = True) -> Any:
        return result(self.adbm.Set(key, value, overwrite))

    def SetMulti(self, overwrite: Any = True, **records: Any) -> Any:
        return result(self.adbm.SetMulti(overwrite, **records))

    def Remove(self, key: Any) -> Any:
        return result(self.adbm.Remove(key))

    def RemoveMulti(self, *keys: Any) -> Any:
        return result(self.adbm.RemoveMulti(*keys))

    def Append(self, key: Any, value: Any, delim: Any = "") -> Any:
        return result(self.adbm.Append(key, value, delim))

    def AppendMulti(self, delim: Any = "", **records: Any) -> Any:
        return result(self.adbm.AppendMulti(delim, **records))

    def CompareExchange(self, key: Any, expected: Any, desired: Any) -> Any:
        return result(self.adbm.CompareExchange(key, expected, desired))

    def Increment(self, key: Any, inc: Any = 1, init: Any = 0) -> Any:
        return result(self.adbm.Increment(key, inc, init))

    def CompareExchangeMulti(self, expected: Any, desired: Any) -> Any:
        return result(self.adbm.CompareExchangeMulti(expected, desired))

    def Rekey(self, old_key: Any, new_key: Any, overwrite: Any = True,
              copying: Any = False) -> Any:
        return result(self.adbm.Rekey(old_key, new_key, overwrite, copying))

    def PopFirst(self) -> Any:
        return result(self.adbm.PopFirst(), _hands_over=True)

    def PopFirstStr(self) -> Any:
        return result(self.adbm.PopFirstStr(), _hands_over=True)

    def PushLast(self, value: Any, wtime: Any = -1.0) -> Any:
        return result(self.adbm.PushLast(value, wtime))

    def Clear(self) -> Any:
        return result(self.adbm.Clear())

    def Rebuild(self, **params: Any) -> Any:
        return result(self.adbm.Rebuild(**params))

    def Synchronize(self, hard: Any, **params: Any) -> Any:
        return result(self.adbm.Synchronize(hard, **params))

    def CopyFileData(self, dest_path: Any, sync_hard: Any = False) -> Any:
        return result(self.adbm.CopyFileData(dest_path, sync_hard))

    def Export(self, dest_dbm: Any) -> Any:
        return result(self.adbm.Export(dest_dbm))

    def ExportToFlatRecords(self, dest_file: Any) -> Any:
        return result(self.adbm.ExportToFlatRecords(dest_file))

    def ImportFromFlatRecords(self, src_file: Any) -> Any:
        return result(self.adbm.ImportFromFlatRecords(src_file))

    def Search(self, mode: Any, pattern: Any, capacity: Any = 0) -> Any:
        return result(self.adbm.Search(mode, pattern, capacity))
