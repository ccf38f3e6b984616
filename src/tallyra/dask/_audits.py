"""The audits of tracked Dask collections, computed where the partitions are: each partition gives
a small partial result (its first word, its distinct words, its words' counts in the order they
first appear, its columns' taint and risk), and the client merges them in partition order into
exactly what the audit of the computed pandas object says."""

from __future__ import annotations

from typing import Any, Dict, List, Optional, Tuple

import dask
import numpy as np
import pandas as pd

from tallyra.utilities.korval32 import _entropy, _word_audit, _word_risks, column_risk_row

from . import _trackers
from ._collection import WORD, TrackedDaskFrame, TrackedDaskSeries, words_of

_NO_AUDIT = "No provenance to audit"


def _partials(collection: Any, fn: Any, *args: Any) -> Tuple[List[Any], Any]:
    """fn(partition, *args) of each partition, in partition order, and the distributed client
    (None when the tasks ran in this process)."""
    client = _trackers.prepare_official(collection._state, collection._tracker)
    parts = collection._ddf.to_delayed()
    return list(dask.compute(*[dask.delayed(fn)(p, *args) for p in parts])), client


def _in_client(collection: Any, client: Any, arrays: List[np.ndarray]) -> List[np.ndarray]:
    """Words the tasks gave, valid in the client's tracker (see adopt_official)."""
    return _trackers.adopt_official(collection._state, collection._tracker, client, arrays)


def _first_word(part: pd.DataFrame) -> Optional[int]:
    return int(part[WORD].iloc[0]) if len(part) else None


def _counts(part: pd.DataFrame) -> Tuple[int, np.ndarray, np.ndarray]:
    """The partition's length, its distinct words in the order they first appear, and their
    counts."""
    words = part[WORD].to_numpy(dtype=np.uint32)
    distinct, first, counts = np.unique(words, return_index=True, return_counts=True)
    order = np.argsort(first, kind="stable")
    return len(words), distinct[order], counts[order]


def _word_counts(series: TrackedDaskSeries) -> Tuple[int, Dict[int, int]]:
    results, client = _partials(series, _counts)
    words = _in_client(series, client, [w for _n, w, _c in results])
    total, counts = 0, {}  # insertion order: the order the words first appear in the Series
    for (n, _w, numbers), distinct in zip(results, words):
        total += n
        for w, k in zip(distinct.tolist(), numbers.tolist()):
            counts[w] = counts.get(w, 0) + k
    return total, counts


def audit(series: TrackedDaskSeries) -> Dict[str, Any]:
    """The audit of the Series' first row, as audit() gives for the computed Series."""
    results, client = _partials(series, _first_word)
    first = next((w for w in results if w is not None), None)
    if first is None:
        return {"error": _NO_AUDIT}
    (first,) = _in_client(series, client, [np.array([first], dtype=np.uint32)])[0].tolist()
    tracker = series._tracker
    info = tracker.decode_full(first)
    return _word_audit(tracker, first, info, info.mode)


def audit_series_diversity(series: TrackedDaskSeries) -> Dict[str, Any]:
    total, counts = _word_counts(series)
    if total == 0:
        return {"error": _NO_AUDIT}
    tracker = series._tracker
    pairs: set = set()
    entities: set = set()
    chains: set = set()
    tainted, max_depth = 0, 0
    for word in counts:
        info = tracker.decode_full(word)
        pairs.update(info.pairs)
        entities.add(info.entity)
        chains.add(info.chain)
        tainted += bool(info.taint)
        max_depth = max(max_depth, info.depth)
    return {
        "total_rows": total,
        "unique_provenances": len(counts),
        "unique_pair_sets": len(pairs),
        "unique_entities": len(entities),
        "unique_chains": len(chains),
        "entity_diversity": len(entities) / total,
        "tainted_provenances": tainted,
        "taint_ratio": tainted / len(counts),
        "max_depth": max_depth,
    }


def provenance_entropy(series: TrackedDaskSeries) -> float:
    """Shannon entropy of the Series' words, summed in the order the words first appear, as
    provenance_entropy sums them."""
    total, counts = _word_counts(series)
    return _entropy(counts.values(), total) if total else 0.0


def _column_partials(part: pd.DataFrame, columns: List[str]) -> List[Tuple[bool, float, Any]]:
    """Per column: any tainted word, the highest risk, the least depth of a tainted word."""
    return [_word_risks(np.ascontiguousarray(part[words_of(c)].to_numpy(), dtype=np.uint32))
            for c in columns]


def column_risk_report(frame: TrackedDaskFrame) -> List[Dict[str, Any]]:
    """Per column: tainted or not, the highest risk, the least depth of a tainted word and the
    risk level; sorted by risk, highest first, as column_risk_report gives for the computed
    frame."""
    columns = list(frame._columns)
    parts, _client = _partials(frame, _column_partials, columns)  # (risks need no entries)
    report = []
    for i, c in enumerate(columns):
        tainted = [p[i] for p in parts if p[i][0]]
        report.append(column_risk_row(c, bool(tainted), max((t[1] for t in tainted), default=0.0),
                                      min((t[2] for t in tainted), default=None)))
    report.sort(key=lambda r: r["max_risk"], reverse=True)
    return report
