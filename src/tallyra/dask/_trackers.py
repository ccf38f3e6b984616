"""One registry for a whole Dask computation.

The client's `ProvenanceTracker` holds the registry: the (table, column) pairs, which of them are
protected, and the entries of dense words (four or more pairs). Pairs are registered on the
client before any task runs, and a `TrackerState` (picklable) carries them to the tasks. A task in
the client's process uses the client's tracker itself; a task in a worker process uses a tracker
of its own, made from the state, with the same pair ids in the same order.

Dense words are the one part a worker can make: its tracker hands out signatures by its own
probes, and knows no entry that another process made. Each task therefore (1) adopts, before it
combines, the entries of the dense words it reads, from the official registry, and (2) after it
has made its words, has the official registry take the entries it made (at the signatures the
task gave them wherever those are free there), and rewrites the signatures of its words where
the official registry holds an entry elsewhere. The official registry is the client's tracker
when the tasks run in the client's process, and otherwise a tracker kept by the scheduler
(seeded from the client's), from which the client takes the entries of the words it receives
(`adopt_official`).
"""

from __future__ import annotations

import os
import threading
import uuid
import weakref
from dataclasses import dataclass
from typing import Any, Dict, List, Sequence, Tuple

import numpy as np
import pandas as pd

from tallyra._korval32 import dense_signature_batch, replace_dense_signatures
from tallyra.utilities.korval32 import ProvenanceTracker

Entry = Tuple[int, Tuple[int, ...], int, int]  # (signature, pairs, entity, chain)


@dataclass(frozen=True)
class TrackerState:
    """What a task needs of the client's tracker: its pairs in id order, with their protection,
    the protected tables, and where the official registry of dense entries is."""

    token: str
    pid: int
    pairs: Tuple[Tuple[str, str, bool], ...]
    protected_tables: Tuple[str, ...]

    @classmethod
    def of(cls, tracker: ProvenanceTracker) -> "TrackerState":
        token = _token_of(tracker)
        pairs = tuple((t, c, tracker.is_protected(t, c))
                      for _, (t, c) in sorted(tracker._id_to_name.items()))
        return cls(token, os.getpid(), pairs, tuple(sorted(tracker._protected_tables)))


# the client's trackers by token, for tasks that run in the client's process (not kept alive here)
_CLIENT_TRACKERS: "weakref.WeakValueDictionary[str, ProvenanceTracker]" = \
    weakref.WeakValueDictionary()
_lock = threading.Lock()


def _token_of(tracker: ProvenanceTracker) -> str:
    token = tracker.__dict__.get("_dask_token")
    if token is None:
        with _lock:
            token = tracker.__dict__.setdefault("_dask_token", uuid.uuid4().hex)
            _CLIENT_TRACKERS[token] = tracker
    return token


def in_client(state: TrackerState) -> bool:
    return state.pid == os.getpid() and state.token in _CLIENT_TRACKERS


def fresh_tracker(state: TrackerState) -> ProvenanceTracker:
    """A tracker with the state's pairs under the same ids, for one task in a worker process."""
    tracker = ProvenanceTracker()
    for table in state.protected_tables:
        tracker._protected_tables.add(table)
        tracker._native.mark_table_protected(table)
    for table, column, protected in state.pairs:
        tracker.register(table, column, protected)
    return tracker




# ---- dense entries --------------------------------------------------------------------------

SIG_MASK = (1 << 26) - 1
NOT_DENSE = 0xFFFFFFFF


def dense_signatures(words: np.ndarray) -> np.ndarray:
    """The distinct signatures of the dense words among `words` (by hashing: no sort)."""
    words = np.ascontiguousarray(words, dtype=np.uint32)
    if not len(words) or not (words >= np.uint32(0xC0000000)).any():  # mode bits 11
        return np.zeros(0, dtype=np.uint32)
    sigs = np.asarray(dense_signature_batch(words))
    return pd.unique(sigs[sigs != NOT_DENSE])


def with_signatures(words: np.ndarray, old: np.ndarray, new: np.ndarray) -> np.ndarray:
    """`words` with each dense word whose signature is old[i] given new[i] instead, all at once
    (one signature's new value is never read as another's old), every other bit kept."""
    return np.asarray(replace_dense_signatures(np.ascontiguousarray(words, dtype=np.uint32),
                                               np.asarray(old, dtype=np.uint32),
                                               np.asarray(new, dtype=np.uint32)))


def entry_of(tracker: ProvenanceTracker, signature: int) -> Entry:
    """The entry that `tracker` holds under a dense signature (ValueError when none)."""
    info = tracker._native.decode_full((3 << 30) | int(signature))
    pairs = tuple(sorted(info["pairs"]))
    if len(pairs) < 4:
        raise ValueError(f"no dense entry under signature {signature:#x}")
    return int(signature), pairs, int(info["entity"]), int(info["chain"])


def place(tracker: ProvenanceTracker, entries: Sequence[Entry]) -> List[int]:
    """Stores the entries made by another tracker in `tracker` and returns the signature each
    has there: the one it came with wherever that is free (and the entry not held elsewhere),
    else the one `tracker` holds it under or gives it."""
    if not entries:
        return []
    native = tracker._native
    try:  # the usual case, all at once: no signature taken by another entry
        native.adopt_dense_many(entries)
        return [e[0] for e in entries]
    except ValueError:
        pass
    out = []
    for sig, pairs, entity, chain in entries:
        try:
            native.adopt_dense(int(sig), list(pairs), int(entity), int(chain))
            out.append(int(sig))
        except ValueError:  # held by another entry, or this one held elsewhere
            out.append(native.encode(list(pairs), int(entity), int(chain), False, 0) & SIG_MASK)
    return out


def moved_signatures(entries: Sequence[Entry], placed: Sequence[int]) -> Tuple[np.ndarray, np.ndarray]:
    """(old, new) signatures of the entries that `place` put elsewhere than they came with."""
    moved = [(int(e[0]), int(p)) for e, p in zip(entries, placed) if int(e[0]) != int(p)]
    return (np.array([o for o, _ in moved], dtype=np.uint32),
            np.array([n for _, n in moved], dtype=np.uint32))


def entries_of(tracker: ProvenanceTracker, signatures: Sequence[int]) -> List[Entry]:
    """The entries `tracker` holds under the signatures (ValueError for one it does not hold)."""
    return [entry_of(tracker, s) for s in signatures]


# the official registries kept by the scheduler: token -> tracker
_OFFICIAL: Dict[str, ProvenanceTracker] = {}


def _official(state: TrackerState) -> ProvenanceTracker:
    with _lock:
        tracker = _OFFICIAL.get(state.token)
        if tracker is None:
            tracker = _OFFICIAL[state.token] = fresh_tracker(state)
        else:
            for table, column, protected in state.pairs[len(tracker._id_to_name):]:
                tracker.register(table, column, protected)
    return tracker


def seed_official(state: TrackerState, entries: Sequence[Entry], dask_scheduler: Any = None) -> None:
    """On the scheduler: the official registry of `state`, holding the client's entries (which
    it gives the signatures the client gave them: nothing was computed since it held them)."""
    place(_official(state), entries)


def official_lookup(state: TrackerState, signatures: Sequence[int],
                    dask_scheduler: Any = None) -> List[Entry]:
    return entries_of(_official(state), signatures)


def official_place(state: TrackerState, entries: Sequence[Entry],
                   dask_scheduler: Any = None) -> List[int]:
    return place(_official(state), entries)


# what a worker process has learnt of the official registries: token -> signature -> entry,
# and token -> (pairs, entity, chain) -> signature (a signature, once given, is never changed);
# emptied past a bound, so that a run of per-row entries does not grow them without end
_KNOWN: Dict[str, Dict[int, Entry]] = {}
_SIGNATURES: Dict[str, Dict[Tuple[Tuple[int, ...], int, int], int]] = {}
_MAX_KNOWN = 100_000
_MAX_LEARNT = 10_000  # larger batches (per-row entries) are not remembered


def _learn(token: str, entries: Sequence[Entry], signatures: Sequence[int]) -> None:
    if len(entries) > _MAX_LEARNT:
        return
    known = _KNOWN.setdefault(token, {})
    by_entry = _SIGNATURES.setdefault(token, {})
    if len(known) + len(entries) > _MAX_KNOWN:
        known.clear()
        by_entry.clear()
    for (_sig, pairs, entity, chain), sig in zip(entries, signatures):
        known[sig] = (sig, pairs, entity, chain)
        by_entry[(pairs, entity, chain)] = sig


def _scheduler_call(fn: Any, *args: Any) -> Any:
    from distributed import get_client

    return get_client().run_on_scheduler(fn, *args)


class Task:
    """The tracker of one operation on one partition. In a worker process, its dense words are
    kept consistent with the official registry: `prepare` the input words before the operation,
    `finish` the output words after it."""

    def __init__(self, state: TrackerState) -> None:
        self.state = state
        self.local = not in_client(state)
        self.tracker = fresh_tracker(state) if self.local else _CLIENT_TRACKERS[state.token]
        self.adopted: set = set()

    def prepare(self, arrays: Sequence[np.ndarray]) -> None:
        """The entries of the input words' dense signatures, from the official registry."""
        if not self.local or not arrays:
            return
        wanted = pd.unique(np.concatenate([dense_signatures(a) for a in arrays])).tolist()
        if not wanted:
            return
        known = _KNOWN.setdefault(self.state.token, {})
        missing = [s for s in wanted if s not in known]
        found = {}
        if missing:
            entries = _scheduler_call(official_lookup, self.state, missing)
            found = {int(e[0]): e for e in entries}
            _learn(self.state.token, entries, [e[0] for e in entries])
        self.tracker._native.adopt_dense_many([known.get(s) or found[s] for s in wanted])
        self.adopted.update(wanted)

    def finish(self, arrays: List[np.ndarray]) -> List[np.ndarray]:
        """The output words, their new entries placed in the official registry, and rewritten
        where it placed one elsewhere than this task's tracker did."""
        if not self.local or not arrays:
            return arrays
        made = pd.unique(np.concatenate([dense_signatures(a) for a in arrays])).tolist()
        new = set(made).difference(self.adopted)
        if not new:
            return arrays
        # this task's tracker holds what it adopted and what it made: the entries made, from
        # one native call
        entries = [e for e in self.tracker._native.dense_entries() if e[0] in new]
        by_entry = _SIGNATURES.setdefault(self.state.token, {})
        placed = [by_entry.get(e[1:]) for e in entries] if len(entries) <= _MAX_LEARNT \
            else [None] * len(entries)
        asked = [entry for entry, sig in zip(entries, placed) if sig is None]
        if asked:
            answers = iter(_scheduler_call(official_place, self.state, asked))
            placed = [sig if sig is not None else next(answers) for sig in placed]
            _learn(self.state.token, entries, placed)
        old, new_sigs = moved_signatures(entries, placed)
        if not len(old):
            return arrays
        return [with_signatures(a, old, new_sigs) for a in arrays]


def _distributed_client() -> Any:
    try:
        from distributed import default_client
        return default_client()
    except (ImportError, ValueError):
        return None


def prepare_official(state: TrackerState, tracker: ProvenanceTracker) -> Any:
    """Before tasks may run in worker processes: the scheduler's registry seeded with the
    client's entries. Returns the distributed client, or None (tasks run in this process)."""
    client = _distributed_client()
    if client is not None:
        client.run_on_scheduler(seed_official, state,
                                [tuple(e) for e in tracker._native.dense_entries()])
    return client


def adopt_official(state: TrackerState, tracker: ProvenanceTracker, client: Any,
                   arrays: Sequence[np.ndarray]) -> List[np.ndarray]:
    """After tasks ran: the entries of the dense words among `arrays` (words the tasks gave the
    client), taken from the scheduler's registry into the client's tracker; the arrays are
    returned with the signatures rewritten wherever the client's tracker holds an entry under
    another signature (it made entries of its own meanwhile)."""
    arrays = [np.asarray(a, dtype=np.uint32) for a in arrays]
    if client is None or not arrays:
        return arrays
    wanted = pd.unique(np.concatenate([dense_signatures(a) for a in arrays])).tolist()
    if not wanted:
        return arrays
    entries = client.run_on_scheduler(official_lookup, state, wanted)
    old, new = moved_signatures(entries, place(tracker, entries))
    if not len(old):
        return arrays
    return [with_signatures(a, old, new) for a in arrays]


def computed(ddf: Any, state: TrackerState, tracker: ProvenanceTracker, word_columns: List[str],
             **kwargs: Any) -> Any:
    """The computed pandas frame of `ddf`, its words valid in the client's tracker."""
    client = prepare_official(state, tracker)
    result = ddf.compute(**kwargs)
    words = adopt_official(state, tracker, client, [result[c].to_numpy() for c in word_columns])
    for c, w in zip(word_columns, words):
        result[c] = w
    return result
