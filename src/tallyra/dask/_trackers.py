"""One registry for a whole Dask computation.

The client's `ProvenanceTracker` holds the registry: the (table, column) pairs, which of them are
protected, and the entries of dense words (four or more pairs). Pairs are registered on the
client before any task runs, and a `TrackerSpec` (picklable) carries them to the tasks. A task in
the client's process uses the client's tracker itself; a task in a worker process uses a tracker
of its own, made from the spec, with the same pair ids in the same order.

Dense words are the one part a worker can make: its tracker hands out signatures by its own
probes, and knows no entry that another process made. Each task therefore (1) adopts, before it
combines, the entries of the dense words it reads, from the official registry, and (2) after it
has made its words, has the official registry intern the entries it made, and rewrites the
signatures of its words where the official registry placed an entry elsewhere. The official
registry is the client's tracker when the tasks run in the client's process, and otherwise a
tracker kept by the scheduler (seeded from the client's), which the client adopts from when the
results come back (see `collect_dense`).
"""

from __future__ import annotations

import os
import threading
import uuid
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from tallyra._korval32 import dense_signature_batch, replace_dense_signatures
from tallyra.utilities.korval32 import ProvenanceTracker

Entry = Tuple[int, Tuple[int, ...], int, int]  # (signature, pairs, entity, chain)


@dataclass(frozen=True)
class TrackerSpec:
    """What a task needs of the client's tracker: its pairs in id order, with their protection,
    the protected tables, and where the official registry of dense entries is."""

    token: str
    pid: int
    pairs: Tuple[Tuple[str, str, bool], ...]
    protected_tables: Tuple[str, ...]
    dense: Tuple[Entry, ...] = field(default=(), compare=False)

    @classmethod
    def of(cls, tracker: ProvenanceTracker) -> "TrackerSpec":
        token = _token_of(tracker)
        pairs = tuple((t, c, tracker.is_protected(t, c))
                      for _, (t, c) in sorted(tracker._id_to_name.items()))
        return cls(token, os.getpid(), pairs, tuple(sorted(tracker._protected_tables)))


_CLIENT_TRACKERS: Dict[str, ProvenanceTracker] = {}
_lock = threading.Lock()


def _token_of(tracker: ProvenanceTracker) -> str:
    token = tracker.__dict__.get("_dask_token")
    if token is None:
        with _lock:
            token = tracker.__dict__.setdefault("_dask_token", uuid.uuid4().hex)
            _CLIENT_TRACKERS[token] = tracker
    return token


def in_client(spec: TrackerSpec) -> bool:
    return spec.pid == os.getpid() and spec.token in _CLIENT_TRACKERS


def fresh_tracker(spec: TrackerSpec) -> ProvenanceTracker:
    """A tracker with the spec's pairs under the same ids, for one task in a worker process."""
    tracker = ProvenanceTracker()
    for table in spec.protected_tables:
        tracker._protected_tables.add(table)
        tracker._native.mark_table_protected(table)
    for table, column, protected in spec.pairs:
        tracker.register(table, column, protected)
    return tracker




# ---- dense entries --------------------------------------------------------------------------

SIG_MASK = (1 << 26) - 1
NOT_DENSE = 0xFFFFFFFF


def dense_signatures(words: np.ndarray) -> np.ndarray:
    """The distinct signatures of the dense words among `words`."""
    sigs = np.asarray(dense_signature_batch(np.ascontiguousarray(words, dtype=np.uint32)))
    return np.unique(sigs[sigs != NOT_DENSE])


def with_signatures(words: np.ndarray, old: np.ndarray, new: np.ndarray) -> np.ndarray:
    """`words` with each dense word whose signature is old[i] given new[i] instead, all at once
    (one signature's new value is never read as another's old), every other bit kept."""
    return np.asarray(replace_dense_signatures(np.ascontiguousarray(words, dtype=np.uint32),
                                               np.asarray(old, dtype=np.uint32),
                                               np.asarray(new, dtype=np.uint32)))


def entry_of(tracker: ProvenanceTracker, signature: int) -> Entry:
    """The entry that `tracker` holds under a dense signature (ValueError when none)."""
    info = tracker._native.decode_full((3 << 30) | int(signature))
    pairs = tuple(sorted(info["pairs"] if isinstance(info, dict) else info[0]))
    if len(pairs) < 4:
        raise ValueError(f"no dense entry under signature {signature:#x}")
    entity = info["entity"] if isinstance(info, dict) else info[1]
    chain = info["chain"] if isinstance(info, dict) else info[2]
    return int(signature), pairs, int(entity), int(chain)


def intern_entries(tracker: ProvenanceTracker, entries: Sequence[Entry]) -> List[int]:
    """The signature `tracker` gives each entry's (pairs, entity, chain): its own when it holds
    it, else one it stores it under."""
    return [tracker._native.encode(list(pairs), entity, chain, False, 0) & SIG_MASK
            for _sig, pairs, entity, chain in entries]


# the official registries kept by the scheduler: token -> tracker
_OFFICIAL: Dict[str, ProvenanceTracker] = {}


def _official(spec: TrackerSpec) -> ProvenanceTracker:
    with _lock:
        tracker = _OFFICIAL.get(spec.token)
        if tracker is None:
            tracker = _OFFICIAL[spec.token] = fresh_tracker(spec)
        else:
            for table, column, protected in spec.pairs[len(tracker._id_to_name):]:
                tracker.register(table, column, protected)
    return tracker


def seed_official(spec: TrackerSpec, entries: Sequence[Entry], dask_scheduler: Any = None) -> None:
    """On the scheduler: the official registry of `spec`, holding the client's entries."""
    tracker = _official(spec)
    adopt(tracker, entries)


def official_lookup(spec: TrackerSpec, signatures: Sequence[int],
                    dask_scheduler: Any = None) -> List[Entry]:
    tracker = _official(spec)
    return [entry_of(tracker, s) for s in signatures]


def official_intern(spec: TrackerSpec, entries: Sequence[Entry],
                    dask_scheduler: Any = None) -> List[int]:
    return intern_entries(_official(spec), entries)


def official_entries(spec: TrackerSpec, dask_scheduler: Any = None) -> List[Entry]:
    return [tuple(e) for e in _official(spec)._native.dense_entries()]  # type: ignore[misc]


def adopt(tracker: ProvenanceTracker, entries: Sequence[Entry]) -> None:
    if entries:
        tracker._native.adopt_dense_many([(int(s), list(p), int(e), int(c))
                                          for s, p, e, c in entries])


# what a worker process has learnt of the official registries: token -> signature -> entry
_KNOWN: Dict[str, Dict[int, Entry]] = {}


def _scheduler_call(fn: Any, *args: Any) -> Any:
    from distributed import get_client

    return get_client().run_on_scheduler(fn, *args)


class Task:
    """The tracker of one operation on one partition. In a worker process, its dense words are
    kept consistent with the official registry: `prepare` the input words before the operation,
    `finish` the output words after it."""

    def __init__(self, spec: TrackerSpec) -> None:
        self.spec = spec
        self.local = not in_client(spec)
        self.tracker = fresh_tracker(spec) if self.local else _CLIENT_TRACKERS[spec.token]
        self.adopted: set = set()

    def prepare(self, arrays: Sequence[np.ndarray]) -> None:
        if not self.local:
            return
        wanted = np.unique(np.concatenate([dense_signatures(a) for a in arrays])) if arrays \
            else np.zeros(0, dtype=np.uint32)
        if not len(wanted):
            return
        known = _KNOWN.setdefault(self.spec.token, {})
        missing = [int(s) for s in wanted if int(s) not in known]
        if missing:
            for entry in _scheduler_call(official_lookup, self.spec, missing):
                known[int(entry[0])] = entry
        adopt(self.tracker, [known[int(s)] for s in wanted])
        self.adopted.update(int(s) for s in wanted)

    def finish(self, arrays: List[np.ndarray]) -> List[np.ndarray]:
        if not self.local or not arrays:
            return arrays
        made = np.unique(np.concatenate([dense_signatures(a) for a in arrays]))
        new = [int(s) for s in made if int(s) not in self.adopted]
        if not new:
            return arrays
        entries = [entry_of(self.tracker, s) for s in new]
        official = _scheduler_call(official_intern, self.spec, entries)
        known = _KNOWN.setdefault(self.spec.token, {})
        for (_sig, pairs, entity, chain), sig in zip(entries, official):
            known[int(sig)] = (int(sig), pairs, entity, chain)
        moved = [(old, sig) for old, sig in zip(new, official) if old != sig]
        if not moved:
            return arrays
        old_sigs = np.array([o for o, _ in moved], dtype=np.uint32)
        new_sigs = np.array([n for _, n in moved], dtype=np.uint32)
        return [with_signatures(a, old_sigs, new_sigs) for a in arrays]


def _distributed_client() -> Any:
    try:
        from distributed import default_client
        return default_client()
    except (ImportError, ValueError):
        return None


def prepare_official(spec: TrackerSpec, tracker: ProvenanceTracker) -> Any:
    """Before tasks may run in worker processes: the scheduler's registry seeded with the
    client's entries. Returns the distributed client, or None (tasks run in this process)."""
    client = _distributed_client()
    if client is not None:
        client.run_on_scheduler(seed_official, spec,
                                [tuple(e) for e in tracker._native.dense_entries()])
    return client


def adopt_official(spec: TrackerSpec, tracker: ProvenanceTracker, client: Any) -> None:
    """After tasks ran: the entries the scheduler's registry holds, adopted by the client's."""
    if client is not None:
        adopt(tracker, client.run_on_scheduler(official_entries, spec))


def computed(ddf: Any, spec: TrackerSpec, tracker: ProvenanceTracker, word_columns: List[str],
             **kwargs: Any) -> Any:
    """The computed pandas frame of `ddf`, its words valid in the client's tracker."""
    client = prepare_official(spec, tracker)
    result = ddf.compute(**kwargs)
    adopt_official(spec, tracker, client)
    return result
