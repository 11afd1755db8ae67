#!/usr/bin/env python3
"""Damaged-file sweep: every file format is written, copied, damaged in many
ways (cut short, a bit flipped, a block zeroed, a block overwritten) and each
damaged copy is opened read-only and writable in a child process that is
killed when it takes too long. Every value the child reads is compared with
what was written.

Counted per format and damage kind:
  crash      the child died by a signal or failed by itself
  hang       the child did not finish in time
  wrong      a value (or key, or index pair) served that was never written, or
             the file taken for another class (refused as a bad argument)
  stale      an older version served, or a removed record served, by an open
             that reported nothing (neither "restored" nor unhealthy)
  lost       records missing after a writable open that reported nothing
  refused    read-only opens that refused the file (expected for damage)
  restored   writable opens that reported a restore or an unhealthy file
Exit status 1 when crash, hang, wrong, stale or lost is not 0, except in the
cells named by --tolerate (FORMAT/DAMAGE/MEASURE, comma-separated): faults
known and still open, printed but not failing the run.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import select
import shutil
import signal
import sys
import tempfile
import time
from dataclasses import dataclass, field

import morvel

# Formats: file name, open parameters.
FORMATS = {
    "hash-in-place": ("db.mvh", {"num_buckets": "1000", "update_mode": "in_place"}),
    "hash-appending": ("db.mvh", {"num_buckets": "1000", "update_mode": "appending"}),
    "tree": ("db.mvt", {"num_buckets": "1000", "max_page_size": "1000"}),
    "tiny": ("db.mvmt", {}),
    "baby": ("db.mvmb", {}),
    "cache": ("db.mvmc", {}),
    "index": ("index.mvt", {"num_buckets": "1000", "max_page_size": "1000"}),
}
DAMAGES = ["truncate", "bitflip", "zero-block", "overwrite-block"]


@dataclass
class History:
    """What was written: every version of each key, and the final state."""
    versions: dict[bytes, set[bytes]] = field(default_factory=dict)
    final: dict[bytes, bytes] = field(default_factory=dict)
    pairs: set[tuple[bytes, bytes]] = field(default_factory=set)  # index only


def make_pristine(fmt: str, path: str, rng: random.Random, num: int) -> History:
    name, params = FORMATS[fmt]
    history = History()
    if fmt == "index":
        idx = morvel.Index()
        idx.Open(path, True, truncate=True, **params).OrDie()
        for i in range(num):
            key = f"key{i % (num // 10 + 1):04d}".encode()
            value = f"value{i:05d}-".encode() + bytes(rng.randrange(97, 123)
                                                      for _ in range(rng.randrange(0, 40)))
            idx.Add(key, value).OrDie()
            history.pairs.add((key, value))
        idx.Close().OrDie()
        return history
    db = morvel.DBM()
    db.Open(path, True, truncate=True, **params).OrDie()

    def put(key: bytes, value: bytes) -> None:
        db.Set(key, value).OrDie()
        history.versions.setdefault(key, set()).add(value)
        history.final[key] = value

    for i in range(num):
        key = f"key{i:05d}".encode()
        put(key, f"value{i:05d}-".encode() + bytes(rng.randrange(97, 123)
                                                    for _ in range(rng.randrange(0, 100))))
    # Updates and removals, so that older versions lie in the file.
    for i in rng.sample(range(num), num // 4):
        key = f"key{i:05d}".encode()
        put(key, f"new{i:05d}-".encode() + b"x" * rng.randrange(0, 120))
    for i in rng.sample(range(num), num // 10):
        key = f"key{i:05d}".encode()
        if db.Remove(key).IsOK():
            history.final.pop(key, None)
    db.Close().OrDie()
    return history


def damage(data: bytes, kind: str, rng: random.Random) -> tuple[bytes, str]:
    size = len(data)
    if kind == "truncate":
        at = rng.randrange(0, size)
        return data[:at], f"cut at {at}"
    buf = bytearray(data)
    if kind == "bitflip":
        at = rng.randrange(0, size)
        bit = rng.randrange(8)
        buf[at] ^= 1 << bit
        return bytes(buf), f"bit {bit} of byte {at}"
    length = rng.choice([16, 64, 512, 4096])
    at = rng.randrange(0, max(1, size - length))
    if kind == "zero-block":
        at -= at % min(length, 512)
        buf[at:at + length] = bytes(min(length, size - at))
    else:
        buf[at:at + length] = bytes(rng.randrange(256) for _ in range(min(length, size - at)))
    return bytes(buf), f"{length} bytes at {at}"


# ---- the child: opens a damaged copy and reports what it read ----

def read_dbm(path: str, writable: bool, params: dict[str, str],
             keys: list[bytes]) -> dict:
    out: dict = {"open": None, "records": {}, "errors": 0}
    db = morvel.DBM()
    status = db.Open(path, writable, no_create=True, **params)
    out["open"] = status.GetCode()
    if not status.IsOK():
        return out
    inspect = db.Inspect()
    out["restored"] = inspect.get("restored") == "true"
    out["healthy"] = db.IsHealthy()
    records: dict[str, str] = {}
    try:
        for key, value in db:
            records[key.hex()] = value.hex()
    except morvel.StatusException:
        out["errors"] += 1
    out["records"] = records
    gets: dict[str, str] = {}
    for key in keys:
        status = morvel.Status()
        value = db.Get(key, status)
        if value is not None:
            gets[key.hex()] = value.hex()
        elif status != morvel.Status.NOT_FOUND_ERROR:
            out["errors"] += 1
    out["gets"] = gets
    out["close"] = db.Close().GetCode()
    return out


def read_index(path: str, writable: bool, params: dict[str, str],
               keys: list[bytes]) -> dict:
    out: dict = {"open": None, "pairs": [], "errors": 0, "values": {}}
    idx = morvel.Index()
    status = idx.Open(path, writable, no_create=True, **params)
    out["open"] = status.GetCode()
    # An open that restored succeeds with a message saying so.
    out["restored"] = "restored" in status.GetMessage()
    if not status.IsOK():
        return out
    pairs = []
    try:
        for key, value in idx:
            pairs.append([key.hex(), value.hex()])
    except morvel.StatusException:
        out["errors"] += 1
    out["pairs"] = pairs
    values = {}
    for key in sorted(set(keys) | {bytes.fromhex(k) for k, _ in pairs}):
        try:
            values[key.hex()] = [v.hex() for v in idx.GetValues(key)]
        except morvel.StatusException:
            out["errors"] += 1
    out["values"] = values
    out["close"] = idx.Close().GetCode()
    return out


def child(fmt: str, ro_path: str, rw_path: str, keys: list[bytes]) -> dict:
    _, params = FORMATS[fmt]
    reader = read_index if fmt == "index" else read_dbm
    result = {"ro": reader(ro_path, False, params, keys)}
    result["rw"] = reader(rw_path, True, params, keys)
    # What the writable open left behind.
    result["after"] = reader(rw_path, False, params, keys)
    return result


def run_child(fmt: str, ro_path: str, rw_path: str, keys: list[bytes],
              timeout: float) -> tuple[str, dict | None]:
    rfd, wfd = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(rfd)
        code = 0
        try:
            data = json.dumps(child(fmt, ro_path, rw_path, keys)).encode()
            with os.fdopen(wfd, "wb") as out:
                out.write(data)
        except BaseException as error:  # reported as a crash
            print(f"child failed: {error!r}", file=sys.stderr)
            code = 3
        os._exit(code)
    os.close(wfd)
    chunks = []
    deadline = time.monotonic() + timeout
    timed_out = False
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            timed_out = True
            break
        ready, _, _ = select.select([rfd], [], [], left)
        if not ready:
            continue
        chunk = os.read(rfd, 1 << 20)
        if not chunk:
            break
        chunks.append(chunk)
    os.close(rfd)
    if timed_out:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        return "hang", None
    _, wstatus = os.waitpid(pid, 0)
    if not os.WIFEXITED(wstatus) or os.WEXITSTATUS(wstatus) != 0:
        return "crash", None
    return "ok", json.loads(b"".join(chunks))


# ---- judging what the child read ----

@dataclass
class Tally:
    files: int = 0
    crash: int = 0
    hang: int = 0
    wrong: int = 0
    stale: int = 0
    lost: int = 0
    refused: int = 0
    restored: int = 0
    examples: list[str] = field(default_factory=list)

    def add_example(self, text: str) -> None:
        if len(self.examples) < 3:
            self.examples.append(text)


def refused_as_misread(out: dict, tally: Tally, what: str, phase: str) -> None:
    """Counts a refused open. The parameters fit the format written, so an
    INVALID_ARGUMENT_ERROR means the file was taken for another class."""
    if phase == "ro":
        tally.refused += 1
    if out["open"] == morvel.Status.INVALID_ARGUMENT_ERROR:
        tally.wrong += 1
        tally.add_example(f"{what} {phase}: taken for another class")


def judge_dbm(out: dict, history: History, tally: Tally, what: str, phase: str,
              excused: bool = False) -> bool:
    """Counts what |out| got wrong; returns whether the open reported damage
    (refused, restored, unhealthy or a read that raised). Records missing or
    out of date count only when nothing was reported and not |excused| (the
    file left by a writable open that reported its restore)."""
    if out["open"] != 0:
        refused_as_misread(out, tally, what, phase)
        return True
    records = {bytes.fromhex(k): bytes.fromhex(v) for k, v in out["records"].items()}
    gets = {bytes.fromhex(k): bytes.fromhex(v) for k, v in out["gets"].items()}
    wrong = [k for k, v in records.items() if v not in history.versions.get(k, ())]
    wrong += [k for k, v in gets.items() if v not in history.versions.get(k, ())]
    if wrong:
        tally.wrong += len(wrong)
        shown = records.get(wrong[0], gets.get(wrong[0]))
        tally.add_example(f"{what} {phase}: never written: {wrong[0]!r}={shown!r}")
    reported = bool(out.get("restored") or not out.get("healthy", True) or out["errors"] > 0)
    if phase == "rw" and reported:
        tally.restored += 1
    if reported or excused:
        return reported
    stale = [k for source in (records, gets) for k, v in source.items()
             if k in history.versions and history.final.get(k) != v and k not in wrong]
    lost = [k for k in history.final if k not in records or k not in gets]
    if stale:
        tally.stale += len(stale)
        tally.add_example(f"{what} {phase}: stale or resurrected {stale[0]!r}, no report")
    if lost:
        tally.lost += len(lost)
        tally.add_example(f"{what} {phase}: {len(lost)} records missing, no report")
    return reported


def judge_index(out: dict, history: History, tally: Tally, what: str, phase: str,
                excused: bool = False) -> bool:
    """As judge_dbm, for an index: pairs from iteration and from GetValues."""
    if out["open"] != 0:
        refused_as_misread(out, tally, what, phase)
        return True
    walked = {(bytes.fromhex(k), bytes.fromhex(v)) for k, v in out["pairs"]}
    pairs = set(walked)
    for key, values in out["values"].items():
        pairs |= {(bytes.fromhex(key), bytes.fromhex(v)) for v in values}
    wrong = pairs - history.pairs
    if wrong:
        tally.wrong += len(wrong)
        tally.add_example(f"{what} {phase}: pair never added {sorted(wrong)[0]!r}")
    reported = out["errors"] > 0 or out["restored"]
    if phase == "rw" and reported:
        tally.restored += 1
    if reported or excused:
        return reported
    lost = history.pairs - walked
    for key, values in out["values"].items():
        k = bytes.fromhex(key)
        expected = {v for kk, v in history.pairs if kk == k}
        lost |= {(k, v) for v in expected - {bytes.fromhex(v) for v in values}}
    if lost:
        tally.lost += len(lost)
        tally.add_example(f"{what} {phase}: {len(lost)} pairs missing, no error")
    return reported


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=3000,
                        help="damaged files in all, spread over formats and damages")
    parser.add_argument("--records", type=int, default=400)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--timeout", type=float, default=60.0)
    parser.add_argument("--formats", default=",".join(FORMATS))
    parser.add_argument("--keep", help="directory to keep the damaged files that failed")
    parser.add_argument("--tolerate", default="",
                        help="FORMAT/DAMAGE/MEASURE cells of known open faults")
    args = parser.parse_args()
    formats = args.formats.split(",")
    rng = random.Random(args.seed)
    per_cell = max(1, args.files // (len(formats) * len(DAMAGES)))
    tallies: dict[tuple[str, str], Tally] = {}
    failed = False
    with tempfile.TemporaryDirectory(prefix="morvel-damage-") as tmp:
        for fmt in formats:
            name, _ = FORMATS[fmt]
            pristine = os.path.join(tmp, "pristine-" + name)
            history = make_pristine(fmt, pristine, rng, args.records)
            with open(pristine, "rb") as f:
                data = f.read()
            judge = judge_index if fmt == "index" else judge_dbm
            # Every key written is also read by Get (by GetValues for the index).
            keys = sorted({k for k, _ in history.pairs} | set(history.versions))
            for kind in DAMAGES:
                tally = tallies.setdefault((fmt, kind), Tally())
                for n in range(per_cell):
                    damaged, where = damage(data, kind, rng)
                    ro_path = os.path.join(tmp, "ro-" + name)
                    rw_path = os.path.join(tmp, "rw-" + name)
                    for path in (ro_path, rw_path):
                        with open(path, "wb") as f:
                            f.write(damaged)
                    tally.files += 1
                    before = (tally.crash, tally.hang, tally.wrong, tally.stale, tally.lost)
                    outcome, out = run_child(fmt, ro_path, rw_path, keys, args.timeout)
                    what = f"{fmt}/{kind} ({where})"
                    if outcome == "crash":
                        tally.crash += 1
                        tally.add_example(f"{what}: crash")
                    elif outcome == "hang":
                        tally.hang += 1
                        tally.add_example(f"{what}: hang")
                    else:
                        assert out is not None
                        judge(out["ro"], history, tally, what, "ro")
                        reported = judge(out["rw"], history, tally, what, "rw")
                        judge(out["after"], history, tally, what, "after", reported)
                    after = (tally.crash, tally.hang, tally.wrong, tally.stale, tally.lost)
                    if after != before and args.keep:
                        os.makedirs(args.keep, exist_ok=True)
                        shutil.copy(ro_path, os.path.join(args.keep, f"{fmt}-{kind}-{n}-{name}"))
                    for path in (ro_path, rw_path):
                        for leftover in (path, path + ".tmp"):
                            if os.path.exists(leftover):
                                os.remove(leftover)
    header = f"{'format':15} {'damage':16} {'files':>5} {'crash':>5} {'hang':>4} " \
             f"{'wrong':>5} {'stale':>5} {'lost':>5} {'refused':>7} {'restored':>8}"
    print(header)
    total = Tally()
    for (fmt, kind), t in tallies.items():
        print(f"{fmt:15} {kind:16} {t.files:5} {t.crash:5} {t.hang:4} {t.wrong:5} "
              f"{t.stale:5} {t.lost:5} {t.refused:7} {t.restored:8}")
        for name in ("files", "crash", "hang", "wrong", "stale", "lost", "refused", "restored"):
            setattr(total, name, getattr(total, name) + getattr(t, name))
    print(f"{'all':15} {'':16} {total.files:5} {total.crash:5} {total.hang:4} "
          f"{total.wrong:5} {total.stale:5} {total.lost:5} {total.refused:7} "
          f"{total.restored:8}")
    for (fmt, kind), t in tallies.items():
        for example in t.examples:
            print("  " + example)
    tolerated = {cell for cell in args.tolerate.split(",") if cell}
    failed = False
    for (fmt, kind), t in tallies.items():
        for measure in ("crash", "hang", "wrong", "stale", "lost"):
            if getattr(t, measure) == 0:
                continue
            if f"{fmt}/{kind}/{measure}" in tolerated:
                print(f"known open fault, tolerated: {fmt}/{kind}/{measure}")
            else:
                failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
