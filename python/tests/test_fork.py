"""Handles used in a forked child: every call fails with PRECONDITION_ERROR, and
nothing the child does (calls, Close, dropping the handle) writes to the
parent's files or releases what the parent holds."""

import gc
import os
import pickle
import signal
import time
import traceback

import pytest

import morvel
from child_process import run_child
from morvel import Status, StatusException

# Engine threads of earlier tests (asynchronous workers) may still run: the
# children here touch no lock those threads take.
pytestmark = pytest.mark.filterwarnings(
    "ignore:.*use of fork\\(\\) may lead to deadlocks:DeprecationWarning")

FORKED = "opened in another process; open it again after fork"
# How many times, 10 ms apart, the parent looks for its child's exit.
CHILD_POLLS = 30000


def in_child(body):
    """Runs |body()| in a forked child; returns what it returned (pickled
    through a pipe), or fails with the child's traceback."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            os.close(read_end)
            try:
                result = ("ok", body())
            except BaseException:
                result = ("error", traceback.format_exc())
            with os.fdopen(write_end, "wb") as pipe:
                pickle.dump(result, pipe)
        except BaseException:
            code = 1
        finally:
            os._exit(code)
    os.close(write_end)
    # The child's answer is far smaller than a pipe's buffer, so it exits
    # without waiting for a reader. One that never exits (a lock inherited
    # held) is killed rather than left to hang the suite.
    for _ in range(CHILD_POLLS):
        done, wait_status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        time.sleep(0.01)
    else:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        os.close(read_end)
        pytest.fail("the forked child did not finish")
    with os.fdopen(read_end, "rb") as pipe:
        data = pipe.read()
    assert os.waitstatus_to_exitcode(wait_status) == 0
    kind, result = pickle.loads(data)
    assert kind == "ok", result
    return result


def refusal(status):
    """(code, message) of a Status or of a raised StatusException's status."""
    return status.GetCode(), status.GetMessage()


def raised(call):
    """The (code, message) of the StatusException |call| raises."""
    try:
        call()
    except StatusException as error:
        return refusal(error.args[0])
    return None


REFUSED = (Status.PRECONDITION_ERROR, FORKED)

# Databases with a file whose bytes a child could change: the file classes and
# a memory class that saves at Close.
FILE_KINDS = {
    "hash": ("casket.mvh", {"num_buckets": 100}),
    "tree": ("casket.mvt", {"num_buckets": 100}),
    "tiny-file": ("casket.mvmt", {}),
    "shard-hash": ("casket.mvh", {"num_shards": 2, "num_buckets": 100}),
}


def file_bytes(tmp_path):
    return {name: (tmp_path / name).read_bytes() for name in sorted(os.listdir(tmp_path))}


@pytest.mark.parametrize("kind", FILE_KINDS)
def test_a_forked_child_can_neither_use_nor_close_the_parents_database(tmp_path, kind):
    rel_path, params = FILE_KINDS[kind]
    db = morvel.DBM()
    assert db.Open(str(tmp_path / rel_path), True, **params).IsOK()
    for i in range(50):
        db[f"p{i}"] = f"parent{i}"
    assert db.Synchronize(False).IsOK()
    before = file_bytes(tmp_path)
    it = db.MakeIterator()
    it.First()

    def child():
        dest = morvel.DBM()
        assert dest.Open("", True).IsOK()
        outcomes = {
            "repr": repr(db).endswith(" num_records=-1>") or repr(db),
            "Set": refusal(db.Set("child", "x")),
            "Get": (db.Get("p1", status := Status()), refusal(status)),
            "Remove": refusal(db.Remove("p1")),
            "SetMulti": refusal(db.SetMulti(a="1")),
            "Clear": refusal(db.Clear()),
            "Synchronize": refusal(db.Synchronize(True)),
            "Process": refusal(db.Process("p1", lambda k, v: "changed", True)),
            "setitem": raised(lambda: db.__setitem__("child", "x")),
            "getitem": raised(lambda: db["p1"]),
            "contains": raised(lambda: "p1" in db),
            "len": raised(lambda: len(db)),
            "iter": raised(lambda: iter(db)),
            "MakeIterator": raised(db.MakeIterator),
            "Iterator()": raised(lambda: morvel.Iterator(db)),
            "Export": refusal(db.Export(dest)),
            "Export into": refusal(dest.Export(db)),
            "Count": db.Count(),
            "Iterator.Set": refusal(it.Set("changed")),
            "Iterator.Remove": refusal(it.Remove()),
            "Iterator.next": raised(lambda: next(it)),
            "Iterator.Get": it.Get(),
        }
        outcomes["Close"] = refusal(db.Close())
        outcomes["closed after"] = db.IsOpen()
        return outcomes

    outcomes = in_child(child)
    expected = {name: REFUSED for name in outcomes}
    expected.update({"repr": True, "Get": (None, REFUSED), "Count": None, "Iterator.Get": None,
                     "closed after": False})
    assert outcomes == expected
    # Nothing of the child's reached the file, and the parent's database is
    # still open, locked and whole.
    assert file_bytes(tmp_path) == before
    assert db["p1"] == "parent1"
    db["after"] = "fork"
    del it
    assert db.Close().IsOK()
    assert db.Open(str(tmp_path / rel_path), False, **params).IsOK()
    assert db.Count() == 51 and db.Get("child") is None and db.IsHealthy()
    db.Close()


def test_dropping_handles_in_a_child_releases_nothing_of_the_parents(tmp_path):
    path = str(tmp_path / "casket.mvh")
    db = morvel.DBM()
    assert db.Open(path, True, num_buckets=100).IsOK()
    db["k"] = "v"
    assert db.Synchronize(False).IsOK()
    it = iter(db)
    f = morvel.File()
    assert f.Open(str(tmp_path / "data.txt"), True).IsOK()
    f.Append(b"parent\n")
    idx = morvel.Index()
    assert idx.Open(str(tmp_path / "index.mvmb"), True).IsOK()
    idx.Add("k", "v")
    assert idx.Synchronize(False).IsOK()
    before = file_bytes(tmp_path)

    def child():
        nonlocal db, it, f, idx
        del db, it, f, idx
        gc.collect()
        return True

    assert in_child(child)
    assert file_bytes(tmp_path) == before
    # The lock is still the parent's: a writer in a new process must not get it.
    other = run_child("""
        import sys, morvel
        db = morvel.DBM()
        print(db.Open(sys.argv[1], True, no_wait=True).GetCode())
        """, path)
    assert other.stdout.strip() == str(Status.INFEASIBLE_ERROR), other.stderr
    assert db["k"] == "v"
    assert f.Append(b"more\n") == len(b"parent\n")
    assert f.Close().IsOK()
    assert idx.GetValuesStr("k") == ["v"]
    assert idx.Close().IsOK()
    del it
    assert db.Close().IsOK()


def test_two_childrens_writes_are_refused_not_acknowledged_and_lost(tmp_path):
    path = str(tmp_path / "casket.mvh")
    db = morvel.DBM()
    assert db.Open(path, True, num_buckets=1000).IsOK()

    def child():
        return [db.Set(f"c{os.getpid()}-{i}", "x").GetCode() for i in range(200)]

    codes = in_child(child) + in_child(child)
    assert set(codes) == {Status.PRECONDITION_ERROR}
    db["parent"] = "p"
    assert db.Close().IsOK()
    assert db.Open(path, False).IsOK()
    assert dict(db) == {b"parent": b"p"}
    db.Close()


def test_a_forked_file_and_index_fail_every_call(tmp_path):
    f = morvel.File()
    assert f.Open(str(tmp_path / "data.txt"), True).IsOK()
    f.Append(b"parent\n")
    idx = morvel.Index()
    assert idx.Open(str(tmp_path / "index.mvmb"), True).IsOK()
    idx.Add("k", "v")
    assert idx.Synchronize(False).IsOK()
    idx_iter = idx.MakeIterator()
    idx_iter.First()
    before = file_bytes(tmp_path)

    def child():
        status = Status()
        outcomes = {
            "File.Write": refusal(f.Write(0, b"child")),
            "File.Append": f.Append(b"child", status),
            "File.Append status": refusal(status),
            "File.Read": f.Read(0, 3),
            "File.Truncate": refusal(f.Truncate(0)),
            "File.Synchronize": refusal(f.Synchronize(True)),
            "File.Close": refusal(f.Close()),
            "Index.Add": refusal(idx.Add("c", "x")),
            "Index.Remove": refusal(idx.Remove("k", "v")),
            "Index.Clear": refusal(idx.Clear()),
            "Index.GetValues": raised(lambda: idx.GetValues("k")),
            "Index.contains": raised(lambda: ("k", "v") in idx),
            "Index.len": raised(lambda: len(idx)),
            "Index.iter": raised(lambda: iter(idx)),
            "Index.Count": idx.Count(),
            "IndexIterator.next": raised(lambda: next(idx_iter)),
            "IndexIterator.Get": raised(idx_iter.Get),
            "Index.Close": refusal(idx.Close()),
        }
        return outcomes

    outcomes = in_child(child)
    expected = {name: REFUSED for name in outcomes}
    expected.update({"File.Append": None, "File.Read": None, "Index.Count": -1})
    assert outcomes == expected
    assert file_bytes(tmp_path) == before
    assert f.Read(0, f.GetSize()) == b"parent\n"
    assert f.Close().IsOK()
    assert idx.GetValuesStr("k") == ["v"]
    del idx_iter
    assert idx.Close().IsOK()


def test_a_handle_opened_in_the_child_works_there(tmp_path):
    def child():
        db = morvel.DBM()
        assert db.Open(str(tmp_path / "child.mvh"), True).IsOK()
        db["k"] = "v"
        value = db["k"]
        assert db.Close().IsOK()
        return value

    assert in_child(child) == "v"


def test_the_parents_close_frees_the_file_for_both_processes(tmp_path):
    """A child alive across the parent's Close shares the description that held
    the lock: the parent can reopen at once, and the child can open the file
    anew once the parent is done with it."""
    path = str(tmp_path / "shared.mvh")
    db = morvel.DBM()
    assert db.Open(path, True).IsOK()
    db["from"] = "parent"
    go_read, go_write = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(go_write)
            os.read(go_read, 1)
            child_db = morvel.DBM()
            if child_db.Open(path, True, no_wait=True).IsOK():
                child_db["from"] = "child"
                code = 0 if child_db.Close().IsOK() else 2
        finally:
            os._exit(code)
    os.close(go_read)
    try:
        assert db.Close().IsOK()
        again = morvel.DBM()
        assert again.Open(path, True, no_wait=True).IsOK()
        assert again.Close().IsOK()
    finally:
        os.write(go_write, b"x")
        os.close(go_write)
        _, wait_status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(wait_status) == 0
    with morvel.DBM() as check:
        assert check.Open(path, False).IsOK()
        assert check["from"] == "child"
