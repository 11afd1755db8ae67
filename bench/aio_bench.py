#!/usr/bin/env python3
"""The asyncio companion (morvel_aio) against plain calls.

- one awaited Get of a small value: aio.Get against db.Get and
  asyncio.to_thread(db.Get);
- 10,000 Gets of 64 KB values in flight at once through the companion
  (started yielding every 100 calls, each result dropped once checked, as the
  plain loop does), beside
  a ticker that sleeps 1 ms at a time, against a plain loop of db.Get that
  yields to the event loop every 100 calls, beside the same ticker: the time
  of each and the ticker's worst lag (how much later than 1 ms it woke);
- 1M operations through the companion in rounds of 10,000: resident memory
  after the first 100,000 and at the end.

    python bench/aio_bench.py [--ops N]
"""

import argparse
import asyncio
import statistics
import time

import morvel
import morvel_aio

VALUE_64K = "v" * 65536


def rss_mb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


class Ticker:
    """Sleeps 1 ms at a time and records the worst lateness of a wake-up."""

    def __init__(self):
        self.worst = 0.0
        self.running = True

    async def run(self):
        while self.running:
            start = time.perf_counter()
            await asyncio.sleep(0.001)
            self.worst = max(self.worst, time.perf_counter() - start - 0.001)


async def one_awaited(db, aio, rounds):
    db.Set("small", "value")
    for _ in range(100):
        await aio.Get("small")
    times = {"aio.Get": [], "db.Get": [], "asyncio.to_thread": []}
    for _ in range(rounds):
        start = time.perf_counter()
        await aio.Get("small")
        times["aio.Get"].append(time.perf_counter() - start)
        start = time.perf_counter()
        db.Get("small")
        times["db.Get"].append(time.perf_counter() - start)
        start = time.perf_counter()
        await asyncio.to_thread(db.Get, "small")
        times["asyncio.to_thread"].append(time.perf_counter() - start)
    return {name: statistics.median(values) for name, values in times.items()}


async def with_ticker(work):
    ticker = Ticker()
    task = asyncio.ensure_future(ticker.run())
    await asyncio.sleep(0.005)
    start = time.perf_counter()
    await work()
    elapsed = time.perf_counter() - start
    ticker.running = False
    await task
    return elapsed, ticker.worst


async def in_flight(db, aio, count):
    keys = [f"big{i}" for i in range(count)]
    for key in keys:
        db.Set(key, VALUE_64K)

    # Each result is checked and dropped as it comes, as the plain loop does,
    # rather than kept until the last one is there.
    async def through_companion():
        all_done = asyncio.get_running_loop().create_future()
        remaining = [len(keys)]

        def finished(future):
            assert len(future.result()[1]) == 65536
            remaining[0] -= 1
            if remaining[0] == 0:
                all_done.set_result(None)

        # Started as the plain loop runs: yielding every 100 calls.
        for i, key in enumerate(keys):
            aio.Get(key).add_done_callback(finished)
            if i % 100 == 0:
                await asyncio.sleep(0)
        await all_done

    async def plain_loop():
        for i, key in enumerate(keys):
            db.Get(key)
            if i % 100 == 0:
                await asyncio.sleep(0)

    rows = {}
    for name, work in (("plain loop", plain_loop), ("companion", through_companion)):
        best = None
        for _ in range(3):
            elapsed, lag = await with_ticker(work)
            if best is None or elapsed < best[0]:
                best = (elapsed, lag)
        rows[name] = best
    return rows


async def million(aio, total, chunk):
    rss = {}
    done = 0
    while done < total:
        statuses = await asyncio.gather(*(aio.Increment("n") for _ in range(chunk)))
        assert statuses[-1][0] == morvel.Status.SUCCESS
        done += chunk
        if done == total // 10:
            rss["after 10%"] = rss_mb()
    rss["at the end"] = rss_mb()
    return rss


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ops", type=int, default=1000000, help="operations of the RSS run")
    parser.add_argument("--workers", type=int, default=1, help="worker threads of the adapter")
    args = parser.parse_args()
    db = morvel.DBM()
    assert db.Open("", True, concurrent=True).IsOK()
    adbm = morvel.AsyncDBM(db, args.workers)
    aio = morvel_aio.AioDBM(adbm)

    print("== asyncio companion (morvel_aio); shared machine: compare ratios")
    single = asyncio.run(one_awaited(db, aio, 2000))
    print("one awaited Get (median of 2000):")
    for name, seconds in single.items():
        print(f"  {name:18s} {seconds * 1e6:9.1f} us")
    rows = asyncio.run(in_flight(db, aio, 10000))
    print("10,000 Gets of 64 KB beside a 1 ms ticker (best of 3):")
    for name, (elapsed, lag) in rows.items():
        print(f"  {name:18s} {elapsed * 1e3:9.1f} ms   ticker's worst lag {lag * 1e3:6.1f} ms")
    print(f"  companion / plain loop: {rows['companion'][0] / rows['plain loop'][0]:.2f}")
    rss = asyncio.run(million(aio, args.ops, 10000))
    print(f"{args.ops} operations through the companion, resident memory:")
    for name, mb in rss.items():
        print(f"  {name:18s} {mb:9.1f} MB")
    adbm.Destruct()
    db.Close()


if __name__ == "__main__":
    main()
