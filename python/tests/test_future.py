"""Future: construction, result shapes of every kind, waiting, await, iteration,
the text forms, the busy rule, memory use, racing and re-entrant takers and the
exit of the interpreter with threads waiting."""

import asyncio
import gc
import threading

import pytest

import morvel
from child_process import run_child

Future = morvel.Future
Status = morvel.Status


def invalid(word):
    return pytest.raises(TypeError, match="^invalid arguments: " + word + "$")


@pytest.fixture(params=[False, True], ids=["plain", "concurrent"])
def concurrent(request):
    return request.param


@pytest.fixture
def adbm(make_db, concurrent):
    """An adapter with two workers over a memory database holding k -> v."""
    db = make_db("tiny", concurrent=concurrent)
    db.Set("k", "v")
    adapter = morvel.AsyncDBM(db, 2)
    yield adapter
    adapter.Destruct()


def test_constructor_always_fails():
    with pytest.raises(morvel.StatusException) as info:
        Future()
    assert info.value.GetStatus() == Status.NOT_IMPLEMENTED_ERROR
    assert info.value.GetStatus().GetMessage() == ""
    with invalid("too many arguments"):
        Future(1)
    with pytest.raises(morvel.StatusException):
        Future(timeout=1)


def test_future_without_an_engine_future():
    f = Future.__new__(Future)
    assert repr(f) == "<morvel.Future: (nil)>"
    assert str(f) == "Future:(nil)"
    assert list(f) == []
    for call in (f.Wait, f.Get, f.__await__):
        with invalid("the result was already taken"):
            call()


@pytest.mark.parametrize("call, expected", [
    (lambda a: a.Set("n", "1"), Status.SUCCESS),
    (lambda a: a.Set("k", "x", False), Status.DUPLICATION_ERROR),
    (lambda a: a.Get("k"), (Status.SUCCESS, b"v")),
    (lambda a: a.GetStr("k"), (Status.SUCCESS, "v")),
    # A failure still delivers the data the engine gave with it.
    (lambda a: a.Get("missing"), (Status.NOT_FOUND_ERROR, b"")),
    (lambda a: a.PopFirst(), (Status.SUCCESS, b"k", b"v")),
    (lambda a: a.PopFirstStr(), (Status.SUCCESS, "k", "v")),
    (lambda a: a.Increment("n", 5, 10), (Status.SUCCESS, 15)),
    (lambda a: a.Search("begin", "k"), (Status.SUCCESS, ("k",))),
    (lambda a: a.Search("begin", "zzz"), (Status.SUCCESS, ())),
    (lambda a: a.GetMulti("k", "missing"), (Status.NOT_FOUND_ERROR, {b"k": b"v"})),
    (lambda a: a.GetMultiStr("k", "k"), (Status.SUCCESS, {"k": "v"})),
], ids=["status", "failed-status", "string", "string-str", "string-failed", "pair",
        "pair-str", "integer", "vector", "vector-empty", "map", "map-str"])
def test_result_of_each_kind(adbm, call, expected):
    f = call(adbm)
    assert type(f) is Future
    result = f.Get()
    if isinstance(expected, int):
        assert type(result) is Status
        assert result == expected
    else:
        assert type(result) is tuple
        assert len(result) == len(expected)
        assert type(result[0]) is Status
        assert result[0] == expected[0]
        assert result[1:] == expected[1:]
        for got, want in zip(result[1:], expected[1:]):
            assert type(got) is type(want)


def test_str_keys_that_decode_alike_keep_the_later_one(make_db):
    db = make_db("tiny")
    db.Set(b"\xff", "first")
    db.Set(b"\xfe", "second")
    adapter = morvel.AsyncDBM(db, 1)
    status, records = adapter.GetMultiStr(b"\xff", b"\xfe").Get()
    assert status == Status.SUCCESS
    assert records == {"\ufffd": "first"}
    status, records = adapter.GetMulti(b"\xff", b"\xfe").Get()
    assert records == {b"\xfe": b"second", b"\xff": b"first"}


def test_result_is_taken_once(adbm):
    f = adbm.Get("k")
    address = repr(f)[len("<morvel.Future: "):-1]
    assert address not in ("(nil)", "0x0")
    assert str(f) == "Future:" + address
    assert f.Get() == (Status.SUCCESS, b"v")
    assert repr(f) == "<morvel.Future: (nil)>"
    assert str(f) == "Future:(nil)"
    for call in (f.Wait, f.Get, f.__await__):
        with invalid("the result was already taken"):
            call()


@pytest.mark.parametrize("timeout", [(), (-1.0,), (5,), (None,), ("1.5",), ("text",)])
def test_wait_returns_true_once_done(adbm, timeout):
    f = adbm.Set("a", "b")
    while not f.Wait(*timeout):
        pass
    assert f.Wait(0) is True
    assert f.Get() == Status.SUCCESS


def test_wait_argument_errors(adbm):
    f = adbm.Set("a", "b")
    with invalid("too many arguments"):
        f.Wait(1, 2)
    with pytest.raises(OverflowError):
        f.Wait(1 << 70)
    assert f.Get() == Status.SUCCESS


def test_iteration_ends_at_once(adbm):
    f = adbm.Set("a", "b")
    assert iter(f) is f
    assert list(f) == []
    with pytest.raises(StopIteration, match="^end of iteration$"):
        next(f)
    assert f.Get() == Status.SUCCESS


def test_await_in_asyncio(adbm):
    async def main():
        set_future = adbm.Set("x", "y")
        value = await set_future
        get_future = adbm.Get("x")
        await get_future
        return value, set_future.Get(), get_future.Get()

    value, set_status, got = asyncio.run(main())
    assert value == "end of iteration"
    assert set_status == Status.SUCCESS
    assert got == (Status.SUCCESS, b"y")


def test_await_many_from_a_gathered_set(adbm):
    async def put(i):
        f = adbm.Set(f"key{i}", i)
        await f
        return f.Get()

    async def main():
        return await asyncio.gather(*(put(i) for i in range(50)))

    assert all(status == Status.SUCCESS for status in asyncio.run(main()))
    assert adbm.GetMulti(*(f"key{i}" for i in range(50))).Get()[1][b"key7"] == b"7"


def test_subclass_of_future_is_still_empty():
    class Sub(Future):
        pass

    f = Sub.__new__(Sub)
    assert str(f) == "Future:(nil)"
    with invalid("the result was already taken"):
        f.Get()


def test_waiting_inside_a_callback_of_the_database(make_db):
    db = make_db("tiny")
    adapter = morvel.AsyncDBM(db, 1)
    seen = {}

    def callable_(key, value):
        # The Set needs the record lock that Process holds while this runs.
        f = adapter.Set("k", "new")
        seen["future"] = f
        seen["wait0"] = f.Wait(0)
        seen["wait_short"] = f.Wait(0.01)
        for name, call in (("get", f.Get), ("wait", f.Wait), ("await", f.__await__)):
            try:
                call()
                seen[name] = "returned"
            except morvel.StatusException as e:
                seen[name] = e.GetStatus()
        return None

    db.Set("k", "old")
    assert db.Process("k", callable_, True) == Status.SUCCESS
    assert seen["wait0"] is False and seen["wait_short"] is False
    for name in ("get", "wait", "await"):
        assert seen[name] == Status.PRECONDITION_ERROR, name
        assert "busy" in seen[name].GetMessage()
    # Once the callback is over, the pending operation runs and is taken.
    assert seen["future"].Get() == Status.SUCCESS
    assert db.Get("k") == b"new"


def test_destruct_inside_a_callback_does_not_wait_for_locked_work(make_db):
    db = make_db("tiny")
    adapter = morvel.AsyncDBM(db, 1)
    futures = []

    def callable_(key, value):
        futures.append(adapter.Set("k", "new"))
        adapter.Destruct()
        return None

    db.Set("k", "old")
    assert db.Process("k", callable_, True) == Status.SUCCESS
    assert futures[0].Get() == Status.SUCCESS
    assert db.Get("k") == b"new"


# The address sanitizer's allocator keeps freed memory in quarantine, so the
# resident size grows there whatever the module does; its leak checker covers
# that build instead.
@pytest.mark.skipif("build/asan" in morvel.__file__,
                    reason="resident memory is not the measure under the address sanitizer")
def test_futures_do_not_leak(make_db):
    db = make_db("tiny")
    adapter = morvel.AsyncDBM(db, 2)
    usage = morvel.Utility.GetMemoryUsage
    value = "v" * 4000

    def churn(rounds):
        for _ in range(rounds):
            futures = [adapter.Set(f"key{i}", value) for i in range(100)]
            futures += [adapter.Get(f"key{i}") for i in range(100)]
            futures += [adapter.GetMultiStr(f"key{i}", "other") for i in range(100)]
            for f in futures:
                f.Get()
            for i in range(100):
                adapter.Get(f"key{i}")  # dropped without being taken
        gc.collect()

    churn(20)
    before = usage()
    churn(1000)
    after = usage()
    # Kept futures would hold 1.6 GB of values alone.
    assert after - before < 16 * 1024 * 1024, (before, after)


def test_wait_converts_its_timeout_before_looking_at_the_future(adbm):
    f = adbm.Get("k")

    class TakesTheResult:
        def __float__(self):
            taken.append(f.Get())
            return 0.0

    taken = []
    with invalid("the result was already taken"):
        f.Wait(TakesTheResult())
    assert taken == [(Status.SUCCESS, b"v")]


def test_threads_racing_to_get_one_future(make_db):
    db = make_db("tiny", concurrent=True)
    db.Set("k", "v" * 100000)
    adapter = morvel.AsyncDBM(db, 1)
    for _ in range(200):
        f = adapter.Get("k")
        outcomes = []
        barrier = threading.Barrier(3)

        def get():
            barrier.wait()
            try:
                outcomes.append(f.Get()[1] == b"v" * 100000)
            except TypeError as e:
                outcomes.append(str(e))

        threads = [threading.Thread(target=get) for _ in range(3)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert sorted(outcomes, key=str) == sorted(
            [True] + ["invalid arguments: the result was already taken"] * 2, key=str)
    adapter.Destruct()


# Daemon threads wait on the last futures of a long queue of a concurrent
# database while the main thread exits. Deallocating the adapter during the
# interpreter's finalization runs the rest of the queue, so the waiting threads
# try to retake the interpreter lock from inside the wait while it finalizes.
EXIT_WHILE_WAITING = """
import threading, time
import morvel

db = morvel.DBM()
assert db.Open("", True, concurrent=True).IsOK()
db.SetMulti(**{f"key{i}": "v" for i in range(10000)})
adapter = morvel.AsyncDBM(db, 1)
# Each search scans every record: the queue outlasts the main thread.
futures = [adapter.Search("contain", "absent") for _ in range(100)]
for future in futures[-4:]:
    threading.Thread(target=future.Get, daemon=True).start()
time.sleep(0.01)
print("exiting", flush=True)
"""


def test_exit_while_daemon_threads_wait_on_futures(monkeypatch):
    # Under the address sanitizer the child's exit status would carry the leak
    # report of the interpreter's own interned strings.
    monkeypatch.setenv("ASAN_OPTIONS", "detect_leaks=0")
    for run in range(25):
        result = run_child(EXIT_WHILE_WAITING)
        assert result.returncode == 0 and "exiting" in result.stdout, (run, result.stderr)
