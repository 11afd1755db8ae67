"""morvel_aio: awaiting an engine operation suspends the coroutine, so many
operations are in flight at once and the event loop keeps running."""

import asyncio
import contextlib
import gc
import select
import subprocess
import sys
import threading
import warnings

import pytest

import morvel
import morvel_aio

Status = morvel.Status
NUM_COROUTINES = 2000


@pytest.fixture(params=[False, True], ids=["plain", "concurrent"])
def adbm(request, make_db):
    db = make_db("hash", concurrent=request.param)
    adbm = morvel.AsyncDBM(db, 4)
    yield adbm
    adbm.Destruct()


class Loop:
    """Counts coroutines between starting an operation and getting its
    result, and the ticks of a timer coroutine seen meanwhile."""

    def __init__(self):
        self.in_flight = 0
        self.most_in_flight = 0
        self.ticks_while_in_flight = 0
        self.finished = False

    async def operation(self, start):
        future = start()
        self.in_flight += 1
        self.most_in_flight = max(self.most_in_flight, self.in_flight)
        try:
            return await morvel_aio.result(future)
        finally:
            self.in_flight -= 1

    async def ticker(self):
        while not self.finished:
            if self.in_flight:
                self.ticks_while_in_flight += 1
            await asyncio.sleep(0)

    async def run_all(self, starts):
        ticker = asyncio.create_task(self.ticker())
        try:
            return await asyncio.gather(*(self.operation(s) for s in starts))
        finally:
            self.finished = True
            await ticker


def test_thousands_of_operations_are_in_flight_while_the_loop_runs(adbm):
    loop = Loop()
    sets = [lambda i=i: adbm.Set(f"k{i}", f"v{i}") for i in range(NUM_COROUTINES)]
    statuses = asyncio.run(loop.run_all(sets))
    assert all(status == Status.SUCCESS for status in statuses)
    assert loop.most_in_flight == NUM_COROUTINES
    assert loop.ticks_while_in_flight > 0
    assert loop.in_flight == 0

    loop = Loop()
    gets = [lambda i=i: adbm.GetStr(f"k{i}") for i in range(NUM_COROUTINES)]
    results = asyncio.run(loop.run_all(gets))
    assert [value for _, value in results] == [f"v{i}" for i in range(NUM_COROUTINES)]
    assert loop.most_in_flight == NUM_COROUTINES and loop.ticks_while_in_flight > 0


def test_the_blocking_await_of_a_future_keeps_one_in_flight(adbm):
    # The contrast: awaiting the Future itself blocks the loop, so no other
    # coroutine starts an operation or ticks until it is done.
    loop = Loop()

    async def operation(i):
        future = adbm.Set(f"k{i}", "v")
        loop.in_flight += 1
        loop.most_in_flight = max(loop.most_in_flight, loop.in_flight)
        await future
        loop.in_flight -= 1
        return future.Get()

    async def run_all():
        ticker = asyncio.create_task(loop.ticker())
        statuses = await asyncio.gather(*(operation(i) for i in range(50)))
        loop.finished = True
        await ticker
        return statuses

    assert all(status == Status.SUCCESS for status in asyncio.run(run_all()))
    assert loop.most_in_flight == 1 and loop.ticks_while_in_flight == 0


def test_results_have_the_shape_of_future_get(adbm):
    aio = morvel_aio.AioDBM(adbm)

    async def session():
        assert await aio.Set("a", "1") == Status.SUCCESS
        assert await aio.Set("a", "2", False) == Status.DUPLICATION_ERROR
        status, value = await aio.Get("a")
        assert (status, value) == (Status.SUCCESS, b"1")
        status, value = await aio.GetStr("missing")
        assert status == Status.NOT_FOUND_ERROR
        status, number = await aio.Increment("n", 5, 100)
        assert (status, number) == (Status.SUCCESS, 105)
        status, records = await aio.GetMultiStr("a", "missing")
        assert records == {"a": "1"}
        assert await aio.Remove("a") == Status.SUCCESS
        assert await aio.Remove("a") == Status.NOT_FOUND_ERROR

    asyncio.run(session())


def test_no_timer_drives_the_wait(adbm, monkeypatch):
    # Coroutines are resumed by completions alone: nothing sleeps or polls.
    def forbidden(*args, **kwargs):
        raise AssertionError("the companion slept")

    monkeypatch.setattr(asyncio, "sleep", forbidden)
    aio = morvel_aio.AioDBM(adbm)

    async def session():
        statuses = await asyncio.gather(*(aio.Set(f"k{i}", i) for i in range(500)))
        values = await asyncio.gather(*(aio.GetStr(f"k{i}") for i in range(500)))
        return statuses, values

    statuses, values = asyncio.run(session())
    assert statuses == [Status.SUCCESS] * 500
    assert values == [(Status.SUCCESS, str(i)) for i in range(500)]


@contextlib.contextmanager
def held_worker(db, adapter, key="held"):
    """Keeps |adapter|'s single worker busy: another thread runs a callback on
    |key| of |db| that waits for the block to end, and the worker runs a Set of
    |key|, which waits for that callback's record lock. Operations handed over
    meanwhile stay queued."""
    inside = threading.Event()
    release = threading.Event()
    blocker = []

    def callable_(k, v):
        blocker.append(adapter.Set(key, "x"))
        inside.set()
        release.wait()
        return None

    thread = threading.Thread(target=db.Process, args=(key, callable_, True))
    thread.start()
    inside.wait()
    try:
        yield release
    finally:
        release.set()
        thread.join()
        assert blocker[0].Get() == Status.SUCCESS


@pytest.fixture
def queue_db(make_db):
    # Not concurrent: Process, which holds the worker, refuses that mode.
    db = make_db("tiny")
    db.Set("first", "record")
    adapter = morvel.AsyncDBM(db, 1)
    yield db, adapter
    adapter.Destruct()


def test_an_operation_finishing_while_the_loop_idles_wakes_it(queue_db):
    db, adapter = queue_db
    aio = morvel_aio.AioDBM(adapter)
    with held_worker(db, adapter) as release:
        async def session():
            pending = asyncio.ensure_future(aio.Increment("n", 7))
            # The loop has nothing else to do until the worker is let go by
            # another thread and the completion wakes it.
            threading.Timer(0.01, release.set).start()
            return await pending

        assert asyncio.run(session()) == (Status.SUCCESS, 7)


def test_cancelled_before_a_worker_took_it_never_runs(queue_db):
    db, adapter = queue_db
    aio = morvel_aio.AioDBM(adapter)
    with held_worker(db, adapter):
        async def session():
            tasks = [asyncio.ensure_future(c) for c in (
                aio.Set("a", "1"), aio.Increment("n", 5), aio.PopFirst(), aio.Remove("first"))]
            await asyncio.sleep(0)
            for task in tasks:
                task.cancel()
            return await asyncio.gather(*tasks, return_exceptions=True)

        outcomes = asyncio.run(session())
        assert all(isinstance(o, asyncio.CancelledError) for o in outcomes), outcomes
    assert adapter.Get("n").Get()[0] == Status.NOT_FOUND_ERROR
    assert db.GetMulti("a", "first") == {b"first": b"record"}


@pytest.mark.parametrize("call, hands_over", [
    (lambda a: a.PopFirst(), True), (lambda a: a.Set("a", "1"), False),
])
def test_cancelled_after_it_ran(queue_db, call, hands_over):
    db, adapter = queue_db
    aio = morvel_aio.AioDBM(adapter)
    futures = []
    original = adapter.PopFirst if hands_over else adapter.Set

    def recording(*args):
        futures.append(original(*args))
        return futures[-1]

    async def session():
        with pytest.MonkeyPatch.context() as patch:
            patch.setattr(aio, "adbm", type("Recorder", (), {
                "PopFirst": staticmethod(recording), "Set": staticmethod(recording)})())
            task = asyncio.ensure_future(call(aio))
            await asyncio.sleep(0)
        # The operation has finished, but its coroutine was not resumed yet.
        futures[0].Wait()
        task.cancel()
        return await task

    if hands_over:
        # The record left the database, so it is delivered, not dropped.
        assert asyncio.run(session()) == (Status.SUCCESS, b"first", b"record")
        assert db.Count() == 0
    else:
        with pytest.raises(asyncio.CancelledError):
            asyncio.run(session())
        assert db.Get("a") == b"1"


def test_timeouts_on_pop_first_lose_no_record(make_db):
    db = make_db("tiny", concurrent=True)
    expected = {f"key{i:05d}".encode(): f"value{i}".encode() for i in range(2000)}
    db.SetMulti(**{k.decode(): v.decode() for k, v in expected.items()})
    adapter = morvel.AsyncDBM(db, 2)
    aio = morvel_aio.AioDBM(adapter)

    async def drain():
        received = {}
        while True:
            try:
                status, key, value = await asyncio.wait_for(aio.PopFirst(), 0.0002)
            except TimeoutError:
                continue
            if status == Status.NOT_FOUND_ERROR:
                return received
            assert status == Status.SUCCESS and key not in received
            received[key] = value

    async def session():
        parts = await asyncio.gather(*(drain() for _ in range(4)))
        merged = {}
        for part in parts:
            merged.update(part)
        return merged, sum(len(part) for part in parts)

    received, total = asyncio.run(session())
    adapter.Destruct()
    assert total == len(expected) and received == expected
    assert db.Count() == 0


def test_gather_starts_nothing_after_a_sibling_fails_to_convert(queue_db):
    db, adapter = queue_db
    aio = morvel_aio.AioDBM(adapter)

    async def session():
        await asyncio.gather(aio.Set("before", "1"), aio.Increment("n", 1 << 70),
                             aio.Set("after", "1"))

    with warnings.catch_warnings():
        # The first sibling's awaitable is dropped unawaited.
        warnings.simplefilter("ignore", RuntimeWarning)
        with pytest.raises(OverflowError):
            asyncio.run(session())
        gc.collect()
    adapter.Get("sync").Get()  # Whatever was handed over has run.
    assert db.Get("after") is None and db.Get("n") is None


def test_completion_queue_hands_out_each_object_once(queue_db):
    db, adapter = queue_db
    queue = morvel.Future._CompletionQueue()
    tokens = [object() for _ in range(100)]
    futures = [adapter.Set(f"k{i}", i) for i in range(100)]
    for future, token in zip(futures, tokens):
        future._NotifyTo(queue, token)
    del futures  # Registrations outlive their futures.
    adapter.Get("sync").Get()
    handed = []
    while select.select([queue.fileno()], [], [], 0)[0]:
        batch = queue.Drain(30)
        assert len(batch) <= 30
        handed += batch
    assert sorted(map(id, handed)) == sorted(map(id, tokens))
    assert queue.Drain(30) == [] and queue.Pending() == 0
    with pytest.raises(TypeError, match="not a completion queue"):
        adapter.Set("x", "y")._NotifyTo(object(), 1)


TYPED_USE = """
import morvel
import morvel_aio


async def use(aio: morvel_aio.AioDBM) -> None:
    status, value = await aio.Get("k")
    a: bytes = value
    b: str = (await aio.GetStr("k"))[1]
    c: int = (await aio.Increment("n"))[1]
    d: morvel.Status = await aio.Set("k", "v")
    e: tuple[morvel.Status, bytes, bytes] = await aio.PopFirst()
    f: dict[str, str] = (await aio.GetMultiStr("a"))[1]
    g: str = (await aio.Get("k"))[1]
"""


def test_aio_dbm_is_typed(tmp_path):
    pytest.importorskip("mypy")
    source = tmp_path / "typed_use.py"
    source.write_text(TYPED_USE)
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                             str(source)], capture_output=True, text=True)
    # Only the last line, which takes bytes for str, is wrong.
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 1 and "typed_use.py:14:" in errors[0], result.stdout
