"""Times the reference service on loopback against the same work straight into SQLiteStorage (the
baseline), in the same run.

    python bench/bench_service.py [--values 1000000] [--rows 1000000] [--repeat 20]

The service runs as `python -m tallyra.service` in a process of its own on 127.0.0.1, over a
SQLite file, as scripts/demo.sh starts it.

- the live route: `values` row values recorded by a live DAGTracker (the constructor's route:
  HostedStorage and the background writer) until flushed, end to end into the service's file;
  the baseline is the same tracker with the same writer on a SQLiteStorage (row values/s);
- a DAG-tracked scoring pipeline over `rows` rows (the main job's features), its log and per-row
  results written into the service's file; then one row's decision page (GET /rows?key=...,
  signed in, Graphviz's picture included) and one row's derivation (GET .../derivation), each
  the median over `repeat` rows; the baseline is get_row_derivation on a SQLiteStorage opened
  on the same file (ms).
"""

from __future__ import annotations

import argparse
import http.cookiejar
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
from credit_scoring import applications, score_features  # noqa: E402

from tallyra.utilities.korval32_dag import DAGTracker, wrap_dataframe_dag  # noqa: E402
from tallyra.utilities.persistence import (AsyncWriter, HostedStorage, SQLiteStorage,  # noqa: E402
                                           WriterConfig)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Service:
    """python -m tallyra.service over `db` on a free loopback port, with one key of `tenant`."""

    def __init__(self, folder: Path, db: Path, tenant: str = "bench") -> None:
        keys = folder / "service.keys"
        self.key = subprocess.run([sys.executable, "-m", "tallyra.service", "add-key", "--keys",
                                   str(keys), "--tenant", tenant], capture_output=True,
                                  text=True, check=True).stdout.strip()
        port = free_port()
        self.url = f"http://127.0.0.1:{port}"
        self.process = subprocess.Popen([sys.executable, "-m", "tallyra.service", "--db", str(db),
                                         "--keys", str(keys), "--port", str(port)])
        deadline = time.monotonic() + 60
        while True:
            try:
                urllib.request.urlopen(self.url + "/sign-in", timeout=5).read()
                break
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("the service did not start")
                time.sleep(0.1)

    def stop(self) -> None:
        self.process.terminate()
        self.process.wait(60)


def live_values(tracker: DAGTracker, count: int, rows: int) -> float:
    """Seconds to record `count` row values and flush them."""
    record = tracker.record_row_value
    t0 = time.perf_counter()
    for i in range(count):
        record(i % rows, 7, "op", float(i), "col")
    if not tracker.flush(timeout=600):
        raise RuntimeError("the live route lost writes")
    return time.perf_counter() - t0


def sqlite_tracker(path: Path) -> DAGTracker:
    """A live tracker whose writer writes into a SQLite file: the constructor's writer settings,
    a SQLiteStorage in place of HostedStorage."""
    tracker = DAGTracker()
    storage = SQLiteStorage(path)
    storage.connect()
    tracker._storage = storage
    tracker._pipeline_id = storage.create_pipeline(pipeline_name="bench")
    tracker._api_key = "bench"
    tracker._writer = AsyncWriter(storage, WriterConfig(batch_size=100, flush_interval=1.0,
                                                        queue_size=10000))
    tracker._writer.start()
    return tracker


def signed_in(url: str, key: str) -> urllib.request.OpenerDirector:
    opener = urllib.request.build_opener(
        urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))
    opener.open(url + "/sign-in", data=urllib.parse.urlencode({"key": key}).encode(),
                timeout=60).read()
    return opener


def median_ms(fn, keys) -> float:
    times = []
    for key in keys:
        t0 = time.perf_counter()
        fn(key)
        times.append(time.perf_counter() - t0)
    return statistics.median(times) * 1000


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--values", type=int, default=1_000_000)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=20)
    args = parser.parse_args()
    folder = Path(tempfile.mkdtemp(prefix="tallyra-bench-service-"))
    print(f"files in {folder}; {os.cpu_count()} cores")

    # -- the live route -----------------------------------------------------------------------
    baseline = sqlite_tracker(folder / "direct.db")
    direct = live_values(baseline, args.values, 100_000)
    baseline.disable_persistence()
    service = Service(folder, folder / "live.db")
    try:
        live = DAGTracker(api_key=service.key, service_url=service.url, pipeline_name="bench")
        served = live_values(live, args.values, 100_000)
        live.disable_persistence()
    finally:
        service.stop()
    with SQLiteStorage.open_for_reading(folder / "live.db") as storage:
        assert storage.count("row_values") == args.values, "values went missing"

    # -- a 1M-row run and one row's decision page ----------------------------------------------
    db = folder / "run.db"
    df = applications(args.rows, 7)
    ids = [f"APP-{i:07d}" for i in range(args.rows)]
    frame = df.set_axis(pd.Index(ids, name="application_id"))
    tracker = DAGTracker(pipeline_name="credit-scoring")
    t0 = time.perf_counter()
    tdf = wrap_dataframe_dag(frame, tracker, "applications", protected=["age", "sex"])
    score = score_features(tdf)
    tdf["approved"] = tdf["score"] < 0.35
    tracked = time.perf_counter() - t0
    t0 = time.perf_counter()
    with SQLiteStorage(db) as storage:
        run = storage.create_pipeline("credit-scoring", tenant_id="bench")  # the key's tenant
        tracker.persist_to_storage(storage, run)
        storage.complete_pipeline(run)
        DAGTracker.persist_results(storage, run, ids, {"score": score, "approved": tdf["approved"]},
                                   source_df=frame)
    stored = time.perf_counter() - t0
    nodes = tracker.dag_stats()["total_nodes"]
    del tracker, tdf, score
    rng = np.random.default_rng(1)
    picks = [ids[i] for i in rng.choice(args.rows, args.repeat, replace=False)]
    with SQLiteStorage.open_for_reading(db) as storage:
        storage.get_row_derivation(run, picks[0], "approved")  # warm: the file's pages cached
        read = median_ms(lambda k: storage.get_row_derivation(run, k, "approved"), picks)
    service = Service(folder, db)
    try:
        opener = signed_in(service.url, service.key)
        hosted = HostedStorage(api_url=service.url, api_key=service.key)

        def page(key: str) -> None:
            with opener.open(service.url + "/rows?" + urllib.parse.urlencode({"key": key}),
                             timeout=60) as answer:
                text = answer.read().decode()
            assert key in text and "<svg" in text

        page(picks[0])
        page_ms = median_ms(page, picks)
        derivation_ms = median_ms(lambda k: hosted.get_row_derivation(run, k, "approved"), picks)
    finally:
        service.stop()

    print()
    print(f"{'live route, ' + format(args.values, ',') + ' row values':<52} {'SQLite':>12} "
          f"{'service':>12}  {'service / SQLite':>16}")
    print(f"{'  row values/s (end to end, flushed)':<52} {args.values / direct:>12,.0f} "
          f"{args.values / served:>12,.0f}  {direct / served:>15.2f}x")
    print()
    print(f"a run of {args.rows:,} rows: {nodes:,} nodes tracked in {tracked:.1f} s, log and "
          f"{2 * args.rows:,} results stored in {stored:.1f} s")
    print(f"{'one row (median of ' + str(args.repeat) + ' rows), ms':<52} {'SQLite':>12} "
          f"{'service':>12}  {'service / SQLite':>16}")
    print(f"{'  derivation (get_row_derivation / GET .../derivation)':<52} {read:>12.1f} "
          f"{derivation_ms:>12.1f}  {derivation_ms / read:>15.2f}x")
    print(f"{'  decision page (GET /rows?key=..., with its SVG)':<52} {read:>12.1f} "
          f"{page_ms:>12.1f}  {page_ms / read:>15.2f}x")


if __name__ == "__main__":
    main()
