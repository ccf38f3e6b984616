"""Times the native node log (tallyra._korval32.NodeLog) against baselines of the same run.

    python bench/bench_nodelog.py [--rows 1000000] [--steps 20] [--repeat 5]

add_step over --rows rows with no inputs, one input of one id for every row (stored as one id)
and one input of consecutive ids (stored as a range); baseline: NumPy copying the words and the
ids, the least any logging of those arrays does. add_step under a bound of 10 (nearly every
node evicted as it comes). ancestors of one row through a pipeline of --steps unary steps;
baseline: one Python dict lookup per node reached, what a log of one object per node pays at
the least. distinct over the whole pipeline; baseline: np.unique of all its words.
"""

from __future__ import annotations

import argparse

import numpy as np
import timing

from tallyra._korval32 import NodeLog

UNARY = 3
NO_BOUND = 1 << 40


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--steps", type=int, default=20)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    n, r = args.rows, args.repeat
    words = (np.arange(n) % 1000).astype(np.uint32)
    same = np.zeros(n, dtype=np.int64)
    consecutive = np.arange(n, dtype=np.int64)

    def copy_baseline():
        words.copy()
        consecutive.copy()

    base_copy = timing.best(copy_baseline, r)
    rows = []
    for name, inputs in [("no inputs", []), ("one id", [same]), ("range", [consecutive])]:
        log = NodeLog()
        t = timing.best(lambda: log.add_step(UNARY, 1, words, inputs, NO_BOUND), r)
        rows.append((f"add_step {n:,} rows, {name}", t, "NumPy copy", base_copy))
    log = NodeLog()
    t = timing.best(lambda: log.add_step(UNARY, 1, words, [], 10), r)
    rows.append((f"add_step {n:,} rows, bound 10", t, "NumPy copy", base_copy))

    log = NodeLog()
    _, cur = log.add_step(1, 0, words, [], NO_BOUND)
    for s in range(args.steps):
        _, cur = log.add_step(UNARY, s, words, [cur], NO_BOUND)
    root = int(cur[n // 2])
    table = {i: i - n for i in range(root, root - (args.steps + 1) * n, -n)}

    def dict_walk():
        node = root
        while node in table:
            node = table[node]

    rows.append((f"ancestors through {args.steps} steps", timing.best(lambda: log.ancestors(root), r * 20),
                 "dict walk", timing.best(dict_walk, r * 20)))
    everything = np.concatenate([log.step(i)["words"] for i in range(log.step_count)])
    rows.append((f"distinct over {log.held:,} nodes", timing.best(log.distinct, 1),
                 "np.unique of words", timing.best(lambda: np.unique(everything), 1)))

    print(f"{'operation':45s} {'ours':>10s} {'baseline':>20s} {'':>10s} {'ratio':>7s}")
    for name, ours, base_name, base in rows:
        print(f"{name:45s} {ours * 1e3:8.3f}ms {base_name:>20s} {base * 1e3:8.3f}ms "
              f"{ours / base:7.2f}")


if __name__ == "__main__":
    main()
