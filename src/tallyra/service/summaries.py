"""What the dashboard's pages compute from stored records: a run's column risk table, an
upload's metrics and approval rates per protected group, and the small SVG bar chart."""

from __future__ import annotations

import json
import math
from collections import defaultdict
from html import escape
from typing import Any, Dict, List, Optional, Sequence, Tuple

# A run with more stored nodes than this is not walked while a page waits.
MAX_WALKED_NODES = 200_000
# A protected column with more distinct values than this is charted in quantile ranges.
MAX_GROUPS = 12
QUANTILE_GROUPS = 4
# The four-fifths rule: a group approved at under 80% of the best group's rate.
FOUR_FIFTHS = 0.8


def _count(storage: Any, table: str, run: int) -> Optional[int]:
    count = getattr(storage, "count", None)
    if count is None:
        return None
    return int(count(table, run))


def run_counts(storage: Any, run: int) -> Tuple[Optional[int], Optional[int]]:
    """The stored nodes and edges of a run (None where the storage cannot count them)."""
    return _count(storage, "nodes", run), _count(storage, "edges", run)


def column_risks(storage: Any, run: int) -> Dict[str, Any]:
    """Per source column of the run: protected or not (from its registered source and its
    source node), the stored steps derived from it through the stored edges, how many of them
    carry a tainted word, and the highest risk among those. Figures the store cannot give are
    None, with the reason in "note"."""
    from tallyra.utilities.korval32 import ProvenanceTracker

    columns: Dict[Tuple[str, str], Dict[str, Any]] = {}

    def column(table: str, name: str) -> Dict[str, Any]:
        return columns.setdefault((table, name), {
            "table": table, "column": name, "protected": False, "registered": False,
            "derived": None, "tainted": None, "risk": None})

    for s in storage.get_sources(run):
        entry = column(s["table_name"], s["column_name"])
        entry["registered"] = True
        entry["protected"] = entry["protected"] or bool(s["is_protected"])
    nodes_counted, _ = run_counts(storage, run)
    note = None
    if nodes_counted is not None and nodes_counted > MAX_WALKED_NODES:
        note = (f"the run stores {nodes_counted:,} nodes, more than a page walks "
                f"({MAX_WALKED_NODES:,}): derived steps and risks are not shown")
        nodes: List[Dict[str, Any]] = []
    else:
        nodes = storage.get_nodes(run)
    sources = [n for n in nodes if n["node_type"] == "SOURCE" and n["table_name"] is not None
               and n["column_name"] is not None]
    if nodes:
        children: Dict[int, List[int]] = defaultdict(list)
        for e in storage.get_edges(run):
            children[int(e["parent_fingerprint"])].append(int(e["child_fingerprint"]))
        stored = {int(n["fingerprint"]) for n in nodes}
        for n in sources:
            entry = column(n["table_name"], n["column_name"])
            entry["protected"] = entry["protected"] or bool(n["is_protected"])
            seen, stack = set(), list(children.get(int(n["fingerprint"]), ()))
            while stack:
                word = stack.pop()
                if word in seen:
                    continue
                seen.add(word)
                stack.extend(children.get(word, ()))
            derived = [w for w in seen if w in stored]
            tainted = [w for w in derived if ProvenanceTracker.is_tainted(w)]
            entry["derived"], entry["tainted"] = len(derived), len(tainted)
            entry["risk"] = max((ProvenanceTracker.risk_score(w) for w in tainted), default=None)
    elif note is None:
        note = "the run stores no nodes: derived steps and risks cannot be told"
    rows = sorted(columns.values(), key=lambda c: (not c["protected"], c["table"], c["column"]))
    return {"columns": rows, "note": note}


# ---- uploads --------------------------------------------------------------------------------------

def _values(serialized: Any) -> Optional[List[Any]]:
    """The flat values of a serialised series, array or list (a column vector's rows too)."""
    if not isinstance(serialized, dict) or not isinstance(serialized.get("data"), list):
        return None
    if serialized.get("type") == "dataframe":
        return None
    data = serialized["data"]
    if all(isinstance(v, list) and len(v) == 1 for v in data):
        data = [v[0] for v in data]
    return data


def _is_binary(values: Sequence[Any]) -> bool:
    return bool(values) and all(
        isinstance(v, (bool, int, float)) and not (isinstance(v, float) and math.isnan(v))
        and v in (0, 1) for v in values)


def _frame(serialized: Any) -> Optional[Dict[str, List[Any]]]:
    """A serialised DataFrame as column -> values."""
    if not isinstance(serialized, dict) or serialized.get("type") != "dataframe":
        return None
    split = serialized.get("data") or {}
    cols, rows = split.get("columns"), split.get("data")
    if not isinstance(cols, list) or not isinstance(rows, list):
        return None
    return {str(c): [r[i] if isinstance(r, list) and i < len(r) else None for r in rows]
            for i, c in enumerate(cols)}


def _groups(values: Sequence[Any]) -> Tuple[List[Tuple[str, List[int]]], Optional[str]]:
    """Rows by group: per distinct value, or per quantile range of a numeric column with many
    values; (groups, how they were formed)."""
    by_value: Dict[Any, List[int]] = defaultdict(list)
    for i, v in enumerate(values):
        if not isinstance(v, (str, int, float, type(None))):
            v = json.dumps(v, default=str)  # a list or an object in a cell: by its text
        by_value[v].append(i)
    if len(by_value) <= MAX_GROUPS:
        keys = sorted(by_value, key=lambda v: (v is None, str(type(v)), v if v is not None else 0))
        return [("missing" if k is None else str(k), by_value[k]) for k in keys], None
    numeric = [(v, i) for i, v in enumerate(values) if isinstance(v, (int, float))
               and not isinstance(v, bool) and not math.isnan(v)]
    if len(numeric) < len(values):
        top = sorted(by_value.items(), key=lambda kv: -len(kv[1]))[:MAX_GROUPS]
        return ([(str(k), rows) for k, rows in top],
                f"the {MAX_GROUPS} largest of {len(by_value)} values")
    numeric.sort()
    out = []
    size = len(numeric)
    for q in range(QUANTILE_GROUPS):
        part = numeric[q * size // QUANTILE_GROUPS:(q + 1) * size // QUANTILE_GROUPS]
        if part:
            out.append((f"{part[0][0]:g} to {part[-1][0]:g}", [i for _v, i in part]))
    return out, f"{len(by_value)} distinct values, in {QUANTILE_GROUPS} ranges of equal counts"


def upload_summary(body: Dict[str, Any]) -> Dict[str, Any]:
    """The upload's model, its metrics and the approval rate per protected group, as far as
    the stored payload holds what they need; "missing" says what it lacks."""
    missing: List[str] = []
    predictions = _values(body.get("outputs"))
    inputs = body.get("inputs") if isinstance(body.get("inputs"), dict) else {}
    labels = _values(inputs.get("y_test"))
    metrics: List[Tuple[str, str]] = []
    binary = predictions is not None and _is_binary(predictions)
    if predictions is None:
        missing.append("the model's predictions (outputs)")
    else:
        metrics.append(("test rows", f"{len(predictions):,}"))
        if binary:
            rate = sum(1 for p in predictions if p == 1) / len(predictions)
            metrics.append(("approval rate", f"{rate:.1%}"))
        else:
            missing.append("predictions of 0 or 1 (these are not), so approval cannot be told")
    if labels is None:
        missing.append("the test labels (y_test), for accuracy")
    elif predictions is not None and len(labels) == len(predictions):
        right = sum(1 for p, y in zip(predictions, labels) if p == y)
        metrics.append(("accuracy", f"{right / len(labels):.1%}"))
        if binary and _is_binary(labels):
            tp = sum(1 for p, y in zip(predictions, labels) if p == 1 and y == 1)
            pp, ap = sum(1 for p in predictions if p == 1), sum(1 for y in labels if y == 1)
            if pp:
                metrics.append(("precision", f"{tp / pp:.1%}"))
            if ap:
                metrics.append(("recall", f"{tp / ap:.1%}"))
    elif predictions is not None:
        missing.append("test labels as many as the predictions")
    protected = _frame(body.get("protected_attributes"))
    groups: List[Dict[str, Any]] = []
    named = [str(c) for c in body.get("protected_columns") or []]
    if not named:
        missing.append("protected columns (none were named)")
    elif protected is None:
        missing.append("the protected columns' values")
    elif binary:
        for name in named:
            values = protected.get(name)
            if values is None or len(values) != len(predictions):
                missing.append(f"the values of {name} for every prediction")
                continue
            parts, how = _groups(values)
            rates = [(label, sum(1 for i in rows if predictions[i] == 1) / len(rows), len(rows))
                     for label, rows in parts]
            best = max((r for _l, r, _n in rates), default=0.0)
            ratio = (min(r for _l, r, _n in rates) / best) if best > 0 else None
            groups.append({"column": name, "how": how, "rates": rates, "ratio": ratio,
                           "flagged": ratio is not None and ratio < FOUR_FIFTHS,
                           "chart": bar_chart(rates, f"Approval rate by {name}")})
    return {"metrics": metrics, "groups": groups, "missing": missing}


def bar_chart(rates: Sequence[Tuple[str, float, int]], title: str) -> str:
    """A horizontal bar chart of rates in [0, 1], as SVG; every text escaped."""
    bar_h, gap, label_w, width = 18, 6, 140, 260
    height = len(rates) * (bar_h + gap) + 24
    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" class="chart" role="img" '
             f'width="{label_w + width + 70}" height="{height}" '
             f'aria-label="{escape(title)}"><title>{escape(title)}</title>']
    for k, (label, rate, n) in enumerate(rates):
        y = 4 + k * (bar_h + gap)
        w = max(0.0, min(1.0, rate)) * width
        parts.append(
            f'<text x="{label_w - 6}" y="{y + bar_h - 5}" text-anchor="end">{escape(label)}</text>'
            f'<rect x="{label_w}" y="{y}" width="{w:.1f}" height="{bar_h}" class="bar"/>'
            f'<text x="{label_w + w + 4:.1f}" y="{y + bar_h - 5}">{rate:.1%} of {n:,}</text>')
    axis_y = len(rates) * (bar_h + gap) + 4
    parts.append(f'<line x1="{label_w}" y1="0" x2="{label_w}" y2="{axis_y}" class="axis"/>'
                 f'<text x="{label_w}" y="{axis_y + 14}">0%</text>'
                 f'<text x="{label_w + width}" y="{axis_y + 14}" text-anchor="end">100%</text>'
                 '</svg>')
    return "".join(parts)
