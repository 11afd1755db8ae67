"""The dbm-shaped companion: what code written for the standard dbm modules
and shelve relies on."""

import os
import shelve
import stat

import pytest

import morvel_dbm


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "objects.mvh")


def test_round_trip_of_str_and_bytes(path):
    with morvel_dbm.open(path, "c") as db:
        db["text"] = "värde"
        db[b"bin\x00key"] = b"\xff\x00"
        db[bytearray(b"ba")] = memoryview(b"mv")
        assert db["text"] == "värde".encode()
        assert db[b"text"] == "värde".encode()
        assert db[b"bin\x00key"] == b"\xff\x00"
        assert db["ba"] == b"mv"
        assert len(db) == 3
        assert sorted(db.keys()) == [b"ba", b"bin\x00key", b"text"]
        assert sorted(db.items()) == [(b"ba", b"mv"), (b"bin\x00key", b"\xff\x00"),
                                      (b"text", "värde".encode())]
        assert sorted(db.values()) == sorted([b"mv", b"\xff\x00", "värde".encode()])
        assert sorted(db) == sorted(db.keys())
    with morvel_dbm.open(path, "r") as db:
        assert db["text"] == "värde".encode()


def test_missing_keys_raise_key_error(path):
    with morvel_dbm.open(path, "c") as db:
        db["a"] = "1"
        with pytest.raises(KeyError):
            db["missing"]
        with pytest.raises(KeyError):
            del db["missing"]
        assert "missing" not in db and "a" in db and 3 not in db
        assert db.get("missing") is None and db.get("missing", b"d") == b"d"
        assert db.setdefault("new", "x") == b"x" and db["new"] == b"x"
        assert db.setdefault("new", "y") == b"x"
        assert db.pop("a") == b"1" and "a" not in db
        assert db.pop("a", None) is None
        del db["new"]
        assert len(db) == 0


@pytest.mark.parametrize("flag, exists, writable, keeps", [
    ("r", True, False, True),
    ("w", True, True, True),
    ("c", True, True, True),
    ("c", False, True, False),
    ("n", True, True, False),
    ("n", False, True, False),
])
def test_flags(path, flag, exists, writable, keeps):
    if exists:
        with morvel_dbm.open(path, "c") as db:
            db["old"] = "1"
    with morvel_dbm.open(path, flag) as db:
        assert ("old" in db) == keeps
        if writable:
            db["new"] = "2"
            assert db["new"] == b"2"
        else:
            with pytest.raises(morvel_dbm.error, match="reading only"):
                db["new"] = "2"
            with pytest.raises(morvel_dbm.error):
                del db["old"]


@pytest.mark.parametrize("flag", ["r", "w"])
def test_missing_file_is_an_error_unless_created(path, flag):
    with pytest.raises(morvel_dbm.error):
        morvel_dbm.open(path, flag)
    assert not os.path.exists(path)


def test_bad_flag_and_key_types(path):
    with pytest.raises(ValueError):
        morvel_dbm.open(path, "x")
    with morvel_dbm.open(path, "c") as db:
        with pytest.raises(TypeError):
            db[1] = b"v"
        with pytest.raises(TypeError):
            db["k"] = 1.5


def test_closed_handle_raises_error(path):
    db = morvel_dbm.open(path, "c")
    db["a"] = "1"
    db.close()
    db.close()
    for call in (lambda: db["a"], lambda: db.__setitem__("a", "2"), lambda: len(db),
                 lambda: list(db), lambda: "a" in db, db.sync):
        with pytest.raises(morvel_dbm.error, match="closed"):
            call()
    assert isinstance(morvel_dbm.error("x"), OSError)


def test_mode_of_a_created_file_follows_the_umask(path):
    old = os.umask(0o022)
    try:
        morvel_dbm.open(path, "c", 0o640).close()
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o640


def test_tuning_parameters_choose_the_class(tmp_path):
    path = str(tmp_path / "ordered.db")
    with morvel_dbm.open(path, "c", dbm="tree") as db:
        for key in ("b", "c", "a"):
            db[key] = key
        assert db.keys() == [b"a", b"b", b"c"]


def test_shelve_stores_python_objects(path):
    with shelve.Shelf(morvel_dbm.open(path, "c")) as shelf:
        shelf["config"] = {"retries": 3, "hosts": ["a", "b"]}
        shelf["count"] = 7
        shelf.sync()
    with shelve.Shelf(morvel_dbm.open(path, "r")) as shelf:
        assert shelf["config"] == {"retries": 3, "hosts": ["a", "b"]}
        assert sorted(shelf) == ["config", "count"]
        assert "count" in shelf and len(shelf) == 2
        with pytest.raises(KeyError):
            shelf["missing"]
