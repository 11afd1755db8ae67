"""A morvel database in the shape of the standard library's dbm modules.

``open(path, flag, mode, **tuning)`` returns a mutable mapping of bytes to
bytes over a morvel ``DBM``, so that code written for ``dbm.gnu`` or
``dbm.dumb``, and ``shelve.Shelf``, can use morvel as it is::

    import shelve
    import morvel_dbm

    with shelve.Shelf(morvel_dbm.open("objects.mvh", "c")) as shelf:
        shelf["config"] = {"retries": 3}

Keys and values are bytes; a str is stored as its UTF-8 encoding, as the
standard dbm modules do. The database class comes from the path's extension
(a hash database for an unknown one) or from the ``dbm`` tuning parameter;
the other tuning parameters are those of ``DBM.Open``.
"""

from __future__ import annotations

import collections.abc
import os
from typing import Any, Iterator, Union

import morvel

__all__ = ["open", "error", "MorvelDBM"]

_Data = Union[str, bytes, bytearray, memoryview]


class error(OSError):
    """Raised when the database cannot be opened, read or written.

    A missing key raises KeyError instead, as in the standard dbm modules.
    """


_FLAGS = {
    # flag: (writable, open parameters)
    "r": (False, {}),
    "w": (True, {"no_create": True}),
    "c": (True, {}),
    "n": (True, {"truncate": True}),
}


def _as_bytes(data: object, what: str) -> bytes:
    if isinstance(data, bytes):
        return data
    if isinstance(data, str):
        return data.encode("utf-8")
    if isinstance(data, (bytearray, memoryview)):
        return bytes(data)
    raise TypeError(f"{what} must be bytes or str, not {type(data).__name__}")


class MorvelDBM(collections.abc.MutableMapping):  # type: ignore[type-arg]
    """A dbm-shaped mapping over an open morvel DBM. Use ``open`` to make one."""

    def __init__(self, db: morvel.DBM, writable: bool) -> None:
        self._db: morvel.DBM | None = db
        self._writable = writable

    def _open_db(self) -> morvel.DBM:
        if self._db is None:
            raise error("the database is closed")
        return self._db

    def _writable_db(self) -> morvel.DBM:
        db = self._open_db()
        if not self._writable:
            raise error("the database is opened for reading only")
        return db

    @staticmethod
    def _check(status: morvel.Status) -> None:
        if not status.IsOK():
            raise error(str(status))

    def __getitem__(self, key: _Data) -> bytes:
        db = self._open_db()
        status = morvel.Status()
        value = db.Get(_as_bytes(key, "keys"), status)
        if value is None:
            if status.GetCode() == morvel.Status.NOT_FOUND_ERROR:
                raise KeyError(key)
            raise error(str(status))
        return value

    def __setitem__(self, key: _Data, value: _Data) -> None:
        db = self._writable_db()
        self._check(db.Set(_as_bytes(key, "keys"), _as_bytes(value, "values")))

    def __delitem__(self, key: _Data) -> None:
        db = self._writable_db()
        status = db.Remove(_as_bytes(key, "keys"))
        if status.GetCode() == morvel.Status.NOT_FOUND_ERROR:
            raise KeyError(key)
        self._check(status)

    def __contains__(self, key: object) -> bool:
        db = self._open_db()
        if not isinstance(key, (str, bytes, bytearray, memoryview)):
            return False
        status = morvel.Status()
        if db.Get(_as_bytes(key, "keys"), status) is not None:
            return True
        if status.GetCode() == morvel.Status.NOT_FOUND_ERROR:
            return False
        raise error(str(status))

    def __iter__(self) -> Iterator[bytes]:
        it = self._open_db().MakeIterator()
        self._check(it.First())
        while True:
            status = morvel.Status()
            key = it.GetKey(status)
            if key is None:
                if status.GetCode() == morvel.Status.NOT_FOUND_ERROR:
                    return
                raise error(str(status))
            yield key
            self._check(it.Next())

    def __len__(self) -> int:
        count = self._open_db().Count()
        if count is None:
            raise error("the number of records is unknown")
        return count

    def keys(self) -> list[bytes]:  # type: ignore[override]
        """All keys, as a list (the database's order)."""
        return list(self)

    def items(self) -> list[tuple[bytes, bytes]]:  # type: ignore[override]
        """All (key, value) pairs, as a list."""
        db = self._open_db()
        pairs: list[tuple[bytes, bytes]] = []
        it = db.MakeIterator()
        self._check(it.First())
        while True:
            status = morvel.Status()
            record = it.Step(status)
            if record is None:
                if status.GetCode() == morvel.Status.NOT_FOUND_ERROR:
                    return pairs
                raise error(str(status))
            pairs.append(record)

    def values(self) -> list[bytes]:  # type: ignore[override]
        """All values, as a list in the order of keys()."""
        return [value for _, value in self.items()]

    def get(self, key: _Data, default: Any = None) -> Any:
        try:
            return self[key]
        except KeyError:
            return default

    def setdefault(self, key: _Data, default: _Data = b"") -> bytes:  # type: ignore[override]
        try:
            return self[key]
        except KeyError:
            self[key] = default
            return _as_bytes(default, "values")

    def sync(self) -> None:
        """Writes what was changed to the file."""
        db = self._open_db()
        if self._writable:
            self._check(db.Synchronize(False))

    def close(self) -> None:
        """Closes the database; a second close does nothing."""
        db, self._db = self._db, None
        if db is not None:
            self._check(db.Close())

    def __enter__(self) -> MorvelDBM:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        if self._db is None:
            return "<morvel_dbm.MorvelDBM: closed>"
        return f"<morvel_dbm.MorvelDBM: {self._db.GetFilePath()!r}>"


def open(path: str | os.PathLike[str], flag: str = "r", mode: int = 0o666,
         **tuning: Any) -> MorvelDBM:
    """Opens the database file at |path| as the standard dbm modules do.

    flag: "r" reads an existing database; "w" reads and writes an existing
    one; "c" reads and writes, creating it if needed; "n" always starts a new,
    empty database. mode gives the permission bits of a file that is created,
    less the process's umask. Further keyword arguments are tuning parameters
    of ``DBM.Open`` (for example ``dbm="tree"`` or ``num_buckets=1000``).
    Raises ``error`` when the database cannot be opened.
    """
    if not isinstance(flag, str) or not flag or flag[0] not in _FLAGS:
        raise ValueError("flag must be one of 'r', 'w', 'c' or 'n'")
    writable, params = _FLAGS[flag[0]]
    path = os.fspath(path)
    created = writable and not os.path.exists(path)
    db = morvel.DBM()
    status = db.Open(path, writable, **params, **tuning)
    if not status.IsOK():
        raise error(f"cannot open {path!r}: {status}")
    if created:
        umask = os.umask(0)
        os.umask(umask)
        try:
            os.chmod(path, mode & ~umask)
        except OSError:
            pass  # the database lives in memory or is sharded
    return MorvelDBM(db, writable)
