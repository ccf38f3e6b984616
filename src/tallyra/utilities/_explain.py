"""The explanation of one row's result: every step that produced it, as formulas with their
operands in order and their constants folded in, each step's value for that row, the sources
with the protected ones marked, and the risk of the result's word. Rendered as text, a dict or
JSON, Graphviz DOT, SVG and a self-contained HTML page.

An explanation is built from a `RowDerivation` alone, so one read back from storage explains
the same as one taken from memory."""

from __future__ import annotations

import html
import json
import math
import numbers
import re
import shutil
import subprocess
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Sequence, Tuple

from ._dag_frame import derivation_of
from ._dag_records import UNRECORDED, ComputationDAG, DAGNode, NodeType, RowDerivation, ScalarStep
from .korval32 import ProvenanceTracker

# A step with more distinct inputs than this (an aggregate over a group, say) is shown as a
# count of its inputs and a summary of what lies beneath them, not as one line per input.
WIDE_STEP = 8

# ---- formulas ------------------------------------------------------------------------------------
# Python's own precedence, so that a formula reads as the expression that computed it.
_CMP, _OR, _XOR, _AND, _ADD, _MUL, _NEG, _POW, _ATOM = range(1, 10)

_BINARY: Dict[str, Tuple[str, int]] = {
    "add": ("+", _ADD), "sub": ("-", _ADD), "mul": ("*", _MUL), "div": ("/", _MUL),
    "floordiv": ("//", _MUL), "mod": ("%", _MUL), "pow": ("**", _POW),
    "gt": (">", _CMP), "lt": ("<", _CMP), "ge": (">=", _CMP), "le": ("<=", _CMP),
    "eq": ("==", _CMP), "ne": ("!=", _CMP),
    "and": ("&", _AND), "or": ("|", _OR), "xor": ("^", _XOR),
}
# Operations whose result does not depend on the order of the operands: their edges need no
# position.
COMMUTATIVE = frozenset({"add", "mul", "eq", "ne", "and", "or", "xor"})

# Parameters that the operation takes by position, in that order (the rest by keyword).
_POSITIONAL = {"clip": ("lower", "upper"), "fillna": ("value",), "replace": ("to_replace", "value"),
               "round": ("decimals",)}

_IDENTIFIER = re.compile(r"[A-Za-z_]\w*(\.[A-Za-z_]\w*)*\Z", re.ASCII)  # table.column too
_MAX_CONSTANT = 60  # characters of a constant's text shown in a formula


@dataclass(frozen=True)
class _Expr:
    text: str
    prec: int


def _plain(value: Any) -> Any:
    """NumPy scalars as the Python values they hold."""
    item = getattr(value, "item", None)
    if item is not None and getattr(value, "shape", None) == ():
        try:
            return item()
        except (TypeError, ValueError):
            return value
    return value


def _constant(value: Any) -> _Expr:
    value = _plain(value)
    if isinstance(value, bool) or value is None:
        return _Expr(repr(value), _ATOM)
    if isinstance(value, numbers.Real):
        text = repr(value)
        # a negative number binds like unary minus: 2 ** (-1), but x * -0.01
        return _Expr(text, _NEG if text.startswith("-") else _ATOM)
    text = repr(value)
    if len(text) > _MAX_CONSTANT:
        text = text[:_MAX_CONSTANT - 3] + "..."
    return _Expr(text, _ATOM)


def _name(ref: str) -> _Expr:
    """A name as it stands in a formula: bare when it is an identifier, else in backquotes (as
    pandas' query writes such column names)."""
    if _IDENTIFIER.match(ref) or (ref.startswith("#") and ref[1:].isdigit()):
        return _Expr(ref, _ATOM)
    return _Expr("`" + ref.replace("`", "``") + "`", _ATOM)


def _binary(op: str, left: _Expr, right: _Expr) -> _Expr:
    symbol, prec = _BINARY[op]
    left_text, right_text = left.text, right.text
    # left-associative operators need brackets around an equal-precedence right operand
    # (a - (b - c)); ** is right-associative ((a ** b) ** c); comparisons never chain
    if left.prec < prec or (left.prec == prec and prec in (_POW, _CMP)):
        left_text = f"({left_text})"
    if right.prec < prec or (right.prec == prec and prec != _POW):
        right_text = f"({right_text})"
    return _Expr(f"{left_text} {symbol} {right_text}", prec)


def _call(op: str, args: Sequence[str], params: Dict[str, Any]) -> _Expr:
    parts = list(args)
    order = _POSITIONAL.get(op, ())
    rest = dict(params)
    for key in order:  # by position while they come in order, then by keyword
        if key not in rest:
            break
        parts.append(_constant(rest.pop(key)).text)
    parts.extend(f"{key}={_constant(value).text}" for key, value in rest.items())
    return _Expr(f"{op}({', '.join(parts)})", _ATOM)


def apply_scalar(expr: _Expr, step: ScalarStep) -> _Expr:
    """`expr op constant`, or `constant op expr` when the step is reflected."""
    if step.op == UNRECORDED:  # value changes the layer has no record of
        return _Expr(f"[{expr.text}, then {step.constant}]", _ATOM)
    constant = _constant(step.constant)
    if step.op not in _BINARY:
        args = [constant.text, expr.text] if step.reflected else [expr.text, constant.text]
        return _Expr(f"{step.op}({', '.join(args)})", _ATOM)
    return _binary(step.op, constant, expr) if step.reflected else _binary(step.op, expr, constant)


def _with_scalars(expr: _Expr, steps: Sequence[ScalarStep]) -> _Expr:
    for step in steps:
        expr = apply_scalar(expr, step)
    return expr


def format_scalars(ref: str, steps: Sequence[ScalarStep]) -> str:
    """The text of scalar steps applied to the named value: format_scalars("age",
    [ScalarStep("sub", 67, True), ScalarStep("mul", 0.004, True)]) is "0.004 * (67 - age)"."""
    return _with_scalars(_name(ref), steps).text


def _show(value: Any, known: bool) -> str:
    if not known:
        return "unknown"
    value = _plain(value)
    return repr(value) if isinstance(value, (str, float)) else str(value)


def _json_value(value: Any) -> Any:
    """A value as JSON holds it: non-finite floats as the texts "nan", "inf", "-inf", and values
    JSON has no form for as their text."""
    value = _plain(value)
    if value is None or isinstance(value, (bool, int, str)):
        return value
    if isinstance(value, float):
        return value if math.isfinite(value) else repr(value)
    if isinstance(value, (list, tuple)):
        return [_json_value(v) for v in value]
    if isinstance(value, dict):
        return {str(k): _json_value(v) for k, v in value.items()}
    return str(value)


def _risk(word: int) -> float:
    return ProvenanceTracker.risk_score(word)


# ---- the explanation ----------------------------------------------------------------------------

@dataclass(frozen=True)
class Source:
    """A source column the result derives from, with its value in the explained row."""

    node_id: int
    ref: str
    table: Optional[str]
    column: Optional[str]
    protected: bool
    value: Any
    known: bool

    def to_dict(self) -> Dict[str, Any]:
        return {"id": self.node_id, "ref": self.ref, "table": self.table, "column": self.column,
                "protected": self.protected,
                "value": _json_value(self.value) if self.known else None, "value_known": self.known}


@dataclass(frozen=True)
class Step:
    """One step of the derivation: `ref = formula`, and its value in the explained row. The
    last step may be the scalar steps after the result's node (node_id None)."""

    number: int
    node_id: Optional[int]
    ref: str
    kind: str                 # the node type's name in lower case, or "scalar"
    operation: str
    formula: str
    inputs: Tuple[Tuple[int, str, str], ...]   # (input id, its ref, edge text) per distinct input
    names: Tuple[str, ...]    # the frame columns the step's values were stored in
    params: Dict[str, Any]
    value: Any
    known: bool
    word: Optional[int]
    input_count: int = 0
    # for a wide step: what lies beneath its inputs (operations and their counts, sources)
    beneath: Optional[Dict[str, Any]] = None

    @property
    def tainted(self) -> bool:
        return self.word is not None and ProvenanceTracker.is_tainted(self.word)

    def to_dict(self) -> Dict[str, Any]:
        return {"number": self.number, "id": self.node_id, "ref": self.ref, "kind": self.kind,
                "operation": self.operation, "formula": self.formula,
                "inputs": [i for i, _ref, _edge in self.inputs], "input_count": self.input_count,
                "names": list(self.names), "params": _json_value(self.params),
                "value": _json_value(self.value) if self.known else None,
                "value_known": self.known,
                "word": None if self.word is None else "0x" + format(self.word, "08X"),
                "tainted": self.tainted, "risk": None if self.word is None else _risk(self.word),
                "beneath": self.beneath}


@dataclass(frozen=True)
class RowExplanation:
    """The full story of one row's result: its label and value, each step that produced it in
    dependency order, the sources with the protected ones marked, and the risk of its word."""

    label: Any
    output: str
    value: Any
    word: Optional[int]
    sources: Tuple[Source, ...]
    steps: Tuple[Step, ...]
    protected_sources: Tuple[str, ...]   # table.column of every protected source beneath
    missing: Tuple[int, ...] = ()        # input ids that the graph no longer holds (evicted)
    notes: Tuple[str, ...] = field(default=())

    @property
    def risk(self) -> Optional[float]:
        return None if self.word is None else _risk(self.word)

    @property
    def tainted(self) -> bool:
        return self.word is not None and ProvenanceTracker.is_tainted(self.word)

    @property
    def depth(self) -> Optional[int]:
        return None if self.word is None else ProvenanceTracker.get_depth(self.word)

    @property
    def derives_from_protected(self) -> bool:
        return self.tainted or bool(self.protected_sources)

    @property
    def result(self) -> Optional[Step]:
        return self.steps[-1] if self.steps else None

    # -- renders ---------------------------------------------------------------------------------

    def title(self) -> str:
        return f"{self.output} for row {_label_text(self.label)} = {_show(self.value, True)}"

    def _risk_text(self) -> str:
        if self.word is None:
            return "risk unknown (the result's node is not in the graph)"
        word = "0x" + format(self.word, "08X")
        taint = "tainted" if self.tainted else "untainted"
        return f"risk {self.risk:.4f} (word {word}, {taint}, depth {self.depth})"

    def _protected_text(self) -> str:
        if self.protected_sources:
            return "yes, from " + ", ".join(self.protected_sources)
        return "yes (its word is tainted)" if self.tainted else "no"

    def to_text(self) -> str:
        """What a reviewer reads in a terminal."""
        lines = [f"Explanation of {self.title()}",
                 f"  derives from protected data: {self._protected_text()}",
                 f"  {self._risk_text()}", "", "Sources"]
        if not self.sources:
            lines.append("  (none)")
        ref_width = max((len(s.ref) for s in self.sources), default=0)
        for s in self.sources:
            where = f"{s.table}.{s.column}"
            mark = "  PROTECTED" if s.protected else ""
            lines.append(f"  {s.ref:<{ref_width}} = {_show(s.value, s.known):<14} {where}{mark}")
        lines += ["", "Steps, each from those above it"]
        if not self.steps:
            lines.append("  (none: the result is a source's own value)")
        rendered = [f"{st.ref} = {st.formula}" for st in self.steps]
        width = min(max((len(r) for r in rendered), default=0), 72)
        digits = len(str(len(self.steps)))
        for st, text in zip(self.steps, rendered):
            value = _show(st.value, st.known)
            lines.append(f"  {st.number:>{digits}}. {text:<{width}}  -> {value}")
            indent = " " * (digits + 6)
            if len(st.names) > 1:
                lines.append(f"{indent}also stored as {', '.join(st.names[1:])}")
            if st.beneath is not None:
                lines.append(indent + _beneath_text(st))
        for note in self.notes:
            lines.append(f"  note: {note}")
        return "\n".join(lines)

    def to_dict(self) -> Dict[str, Any]:
        return {
            "label": _json_value(self.label), "output": self.output,
            "value": _json_value(self.value),
            "word": None if self.word is None else "0x" + format(self.word, "08X"),
            "risk": self.risk, "tainted": self.tainted, "depth": self.depth,
            "derives_from_protected": self.derives_from_protected,
            "protected_sources": list(self.protected_sources),
            "sources": [s.to_dict() for s in self.sources],
            "steps": [s.to_dict() for s in self.steps],
            "missing": list(self.missing), "notes": list(self.notes),
        }

    def to_json(self, indent: int = 2) -> str:
        return json.dumps(self.to_dict(), indent=indent)

    def to_dot(self) -> str:
        """Graphviz DOT: one box per step with its formula and value, the sources coloured
        (protected ones amber with a heavy border), edges labelled with the operand position
        where the order matters and with the scalar steps on the way, and a legend."""
        q = _dot_quote
        title = "\n".join([self.title(), "derives from protected data: " + self._protected_text(),
                           self._risk_text()])
        lines = ["digraph Explanation {", "  rankdir=BT;", "  labelloc=t;",
                 '  fontname="Helvetica";', f"  label={q(title)};",
                 '  node [shape=box, style="rounded,filled", fontname="Helvetica"];',
                 '  edge [fontname="Helvetica", fontsize=10];', ""]
        for s in self.sources:
            text = "\n".join([s.ref, f"{s.table}.{s.column}", "= " + _show(s.value, s.known)]
                             + (["PROTECTED"] if s.protected else []))
            style = (f'fillcolor="{_AMBER}", color="{_RED}", penwidth=3' if s.protected
                     else f'fillcolor="{_CYAN}"')
            lines.append(f"  n{s.node_id} [label={q(text)}, {style}];")
        last = self.steps[-1] if self.steps else None
        for st in self.steps:
            text = [f"{st.ref} = {st.formula}", "= " + _show(st.value, st.known)]
            if len(st.names) > 1:
                text.append("also stored as " + ", ".join(st.names[1:]))
            fill = _PURPLE if st is last else _GREEN
            border = f', color="{_RED}", penwidth=2' if st.tainted else ""
            label = q("\n".join(text))
            lines.append(f'  {_dot_id(st)} [label={label}, fillcolor="{fill}"{border}];')
            if st.beneath is not None:
                lines.append(f'  w{st.node_id} [label={q(_beneath_text(st))}, fillcolor="{_GREY}",'
                             ' style="rounded,filled,dashed"];')
        for i in self.missing:
            label = q(f"n{i}: no longer held (evicted)")
            lines.append(f'  n{i} [label={label}, fillcolor="{_GREY}"];')
        lines.append("")
        for st in self.steps:
            for input_id, _ref, edge in st.inputs:
                attrs = f" [label={q(edge)}]" if edge else ""
                lines.append(f"  n{input_id} -> {_dot_id(st)}{attrs};")
            if st.beneath is not None:
                lines.append(f"  w{st.node_id} -> {_dot_id(st)} "
                             f"[label={q(f'{st.input_count:,} inputs')}, style=dashed];")
        lines += ["", *_LEGEND, "}"]
        return "\n".join(lines)

    def to_svg(self) -> str:
        """The DOT picture rendered by Graphviz's dot; GraphvizNotFoundError without it."""
        return render_svg(self.to_dot())

    def to_html(self, svg: Optional[bool] = None) -> str:
        """A self-contained page: the facts, the picture inline (when `svg` is true, or when it
        is None and Graphviz's dot is installed) and a legend. Everything is escaped."""
        e = html.escape
        if svg is None:
            svg = shutil.which("dot") is not None
        picture = _inline_svg(self.to_svg()) if svg else (
            "<p class=note>The picture needs Graphviz's <code>dot</code>, which is not installed."
            "</p>")
        source_rows = "".join(
            f"<tr{' class=protected' if s.protected else ''}><td>{e(s.ref)}</td>"
            f"<td>{e(f'{s.table}.{s.column}')}</td>"
            f"<td class=value>{e(_show(s.value, s.known))}</td>"
            f"<td>{'PROTECTED' if s.protected else ''}</td></tr>" for s in self.sources)
        step_rows = "".join(
            f"<tr{' class=tainted' if st.tainted else ''}><td>{st.number}</td><td>{e(st.ref)}</td>"
            f"<td><code>{e(st.formula)}</code>"
            + (f"<br><small>{e(_beneath_text(st))}</small>" if st.beneath is not None else "")
            + (f"<br><small>also stored as {e(', '.join(st.names[1:]))}</small>"
               if len(st.names) > 1 else "")
            + f"</td><td class=value>{e(_show(st.value, st.known))}</td></tr>" for st in self.steps)
        notes = "".join(f"<p class=note>{e(n)}</p>" for n in self.notes)
        return f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<title>{e(self.title())}</title>
<style>
body {{ font-family: Helvetica, Arial, sans-serif; margin: 2em; color: #111; }}
table {{ border-collapse: collapse; margin: 0.5em 0 1.5em; }}
td, th {{ border: 1px solid #ccc; padding: 0.25em 0.6em; text-align: left; vertical-align: top; }}
td.value {{ font-family: monospace; }}
tr.protected td {{ background: {_AMBER}; font-weight: bold; }}
tr.tainted td:first-child {{ border-left: 4px solid {_RED}; }}
.swatch {{ display: inline-block; width: 1em; height: 1em; border: 1px solid #555;
           vertical-align: middle; margin-right: 0.3em; }}
.note {{ color: #555; }}
</style></head><body>
<h1>{e(self.title())}</h1>
<dl>
<dt>Derives from protected data</dt><dd>{e(self._protected_text())}</dd>
<dt>Risk</dt><dd>{e(self._risk_text())}</dd>
</dl>
<h2>Sources</h2>
<table><tr><th>name</th><th>source</th><th>value</th><th></th></tr>{source_rows}</table>
<h2>Steps, each from those above it</h2>
<table><tr><th>#</th><th>name</th><th>formula</th><th>value</th></tr>{step_rows}</table>
{notes}
<h2>Graph</h2>
<figure>{picture}</figure>
<h2>Legend</h2>
<ul>
<li><span class=swatch style="background:{_AMBER}; border: 3px solid {_RED}"></span>
protected source</li>
<li><span class=swatch style="background:{_CYAN}"></span>source</li>
<li><span class=swatch style="background:{_GREEN}"></span>step</li>
<li><span class=swatch style="background:{_PURPLE}"></span>the explained result</li>
<li><span class=swatch style="background:{_GREY}"></span>inputs of an aggregate, summarised</li>
<li>a red border: the value derives from protected data</li>
<li>edge labels: the operand's position (left/right) where the order matters, and the
constant steps applied to the operand on the way</li>
<li>#n names a step whose values were not stored in a frame column</li>
</ul>
</body></html>
"""


def _label_text(label: Any) -> str:
    label = _plain(label)
    return label if isinstance(label, str) else repr(label)


def _beneath_text(st: Step) -> str:
    beneath = st.beneath or {}
    text = f"{st.input_count:,} inputs ({beneath.get('distinct', 0):,} distinct)"
    ops = ", ".join(f"{op} x{count:,}" for op, count in beneath.get("operations", {}).items())
    if ops:
        text += f", from the steps {ops}"
    srcs = ", ".join(name + (" (protected)" if p else "") for name, p in beneath.get("sources", []))
    if srcs:
        text += f"; sources {srcs}"
    return text


# ---- DOT -----------------------------------------------------------------------------------------

_AMBER, _CYAN, _GREEN, _PURPLE, _GREY, _RED = ("#f59e0b", "#22d3ee", "#4ade80", "#c084fc",
                                                "#e5e7eb", "#b91c1c")

_CONTROL = re.compile(r"[\x00-\x09\x0b-\x1f\x7f]")


def _dot_quote(text: str) -> str:
    """A DOT double-quoted string holding `text` as a label shows it: backslashes and quotes
    escaped (so no name can end the string or add to the graph, and no \\N or \\G expands), a
    newline as DOT's line break, other control characters as spaces."""
    text = _CONTROL.sub(" ", str(text)).replace("\\", "\\\\").replace('"', '\\"')
    return '"' + text.replace("\n", "\\n") + '"'


def _dot_id(step: Step) -> str:
    return "result" if step.node_id is None else f"n{step.node_id}"


_LEGEND = [
    "  subgraph cluster_legend {",
    '    label="Legend"; fontname="Helvetica"; style=rounded; color="#9ca3af";',
    "    node [fontsize=10];",
    f'    legend_protected [label="protected source", fillcolor="{_AMBER}", color="{_RED}",'
    " penwidth=3];",
    f'    legend_source [label="source", fillcolor="{_CYAN}"];',
    '    legend_step [label="step: name = formula\\n= its value in this row",'
    f' fillcolor="{_GREEN}"];',
    f'    legend_tainted [label="derives from protected data", fillcolor="{_GREEN}",'
    f' color="{_RED}", penwidth=2];',
    f'    legend_result [label="the explained result", fillcolor="{_PURPLE}"];',
    '    legend_edges [label="edge labels: operand position (left/right)\\nwhere order matters,'
    " and constant steps\\non the way; #n: a step not stored in a column\","
    ' shape=plaintext, style=""];',
    "    legend_protected -> legend_source -> legend_step -> legend_tainted -> legend_result"
    " -> legend_edges [style=invis];",
    "  }",
]


class GraphvizNotFoundError(RuntimeError):
    """Graphviz's dot program is not installed (or not on PATH)."""


def render_svg(dot_text: str, timeout: float = 120.0) -> str:
    """SVG of a DOT text, rendered by Graphviz's dot."""
    dot = shutil.which("dot")
    if dot is None:
        raise GraphvizNotFoundError(
            "Graphviz's dot was not found on PATH; install Graphviz (for example "
            "apt-get install graphviz) to render SVG, or use to_dot()/to_text()")
    done = subprocess.run([dot, "-Tsvg"], input=dot_text.encode("utf-8"), capture_output=True,
                          timeout=timeout)
    if done.returncode != 0:
        raise RuntimeError(f"dot failed ({done.returncode}): "
                           f"{done.stderr.decode('utf-8', 'replace').strip()}")
    return done.stdout.decode("utf-8")


def _inline_svg(svg: str) -> str:
    """The <svg> element of dot's output, without the XML prolog and doctype that do not
    belong inside an HTML page."""
    start = svg.find("<svg")
    return svg[start:] if start >= 0 else ""


# ---- building ------------------------------------------------------------------------------------

def _walk(dag: ComputationDAG) -> Tuple[List[int], List[int], set]:
    """(listed, missing, wide): the node ids reached from the root in dependency order (each
    after its inputs, inputs in operand order), without going beneath a wide step; the input
    ids that the graph does not hold; and the wide steps."""
    nodes = dag.nodes
    listed: List[int] = []
    missing: List[int] = []
    wide: set = set()
    seen: set = set()
    stack: List[Tuple[int, bool]] = [(dag.root_id, False)]
    while stack:
        node_id, expanded = stack.pop()
        if expanded:
            listed.append(node_id)
            continue
        if node_id in seen:
            continue
        seen.add(node_id)
        node = nodes.get(node_id)
        if node is None:
            missing.append(node_id)
            continue
        stack.append((node_id, True))
        distinct = list(dict.fromkeys(node.inputs))
        if len(distinct) > WIDE_STEP:
            wide.add(node_id)
            continue
        stack.extend((i, False) for i in reversed(distinct) if i not in seen)
    return listed, missing, wide


def _beneath(dag: ComputationDAG, node: DAGNode, listed: set) -> Dict[str, Any]:
    """What lies beneath a wide step's inputs and is not listed on its own: the operations
    with their counts and the sources."""
    ops: Dict[str, int] = {}
    sources: Dict[str, bool] = {}
    seen: set = set()
    stack = list(dict.fromkeys(node.inputs))
    distinct = len(stack)
    while stack:
        node_id = stack.pop()
        if node_id in seen:
            continue
        seen.add(node_id)
        below = dag.nodes.get(node_id)
        if below is None:
            continue
        if below.is_source:
            sources[f"{below.table}.{below.column}"] = bool(below.is_protected)
        elif node_id not in listed:
            ops[below.operation] = ops.get(below.operation, 0) + 1
        stack.extend(i for i in below.inputs if i not in seen)
    return {"distinct": distinct, "operations": dict(sorted(ops.items())),
            "sources": sorted(sources.items())}


def _known(values: Dict[int, Any], node_id: int) -> Tuple[Any, bool]:
    # None stands for no value kept
    if node_id in values and values[node_id] is not None:
        return values[node_id], True
    return None, False


def explain_derivation(derivation: RowDerivation) -> RowExplanation:
    """The explanation of one row's result, from its derivation (taken from memory or read
    back from storage)."""
    dag = derivation.dag
    nodes = dag.nodes
    listed, missing, wide = _walk(dag)
    listed_set = set(listed)
    notes = derivation.notes or {}
    values = derivation.values or {}
    source_ids = [i for i in listed if nodes[i].is_source]
    step_ids = [i for i in listed if not nodes[i].is_source]
    number = {node_id: k for k, node_id in enumerate(step_ids, 1)}

    # Names: a source by its column (by table.column when another source or step has that
    # name: income cleaned and stored back as income); a step by the first column its values
    # were stored in (with its number when several steps share it), else by its number.
    def first_name(node_id: int) -> Optional[str]:
        note = notes.get(node_id)
        return str(note.names[0]) if note is not None and note.names else None

    wanted: Dict[int, str] = {}
    for i in source_ids:
        wanted[i] = str(nodes[i].column)
    for i in step_ids:
        name = first_name(i)
        if name is not None:
            wanted[i] = name
    root_node = nodes.get(dag.root_id)
    root_scalars = tuple(derivation.scalars or ())
    output = derivation.output
    if output is None:  # the root's own name, unless scalar steps came after it
        output = "value" if root_scalars or root_node is None else (
            wanted.get(dag.root_id) or root_node.operation)
    if root_node is not None and not root_node.is_source and dag.root_id not in wanted \
            and not root_scalars:
        wanted[dag.root_id] = str(output)
    uses: Dict[str, int] = {}
    for name in wanted.values():
        uses[name] = uses.get(name, 0) + 1
    if root_scalars:  # the result is a name of its own
        uses[str(output)] = uses.get(str(output), 0) + 1
    refs: Dict[int, str] = {}
    for i in source_ids:
        node = nodes[i]
        refs[i] = wanted[i] if uses[wanted[i]] == 1 else f"{node.table}.{node.column}"
    for i in step_ids:
        name = wanted.get(i)
        refs[i] = (name if uses[name] == 1 else f"{name}#{number[i]}") if name else f"#{number[i]}"
    for i in missing:
        refs[i] = f"n{i}?"

    sources = tuple(
        Source(i, refs[i], nodes[i].table, nodes[i].column, bool(nodes[i].is_protected),
               *_known(values, i)) for i in source_ids)

    steps: List[Step] = []
    for i in step_ids:
        node = nodes[i]
        note = notes.get(i)
        params = dict(note.params) if note is not None else {}
        scalars = tuple(note.scalars) if note is not None else ()
        value, known = _known(values, i)
        names = tuple(str(n) for n in note.names) if note is not None else ()
        beneath = None
        if i in wide:
            beneath = _beneath(dag, node, listed_set)
            formula = _call(node.operation, [f"{len(node.inputs):,} inputs"], params).text
            inputs: Tuple[Tuple[int, str, str], ...] = ()
        else:
            formula, inputs = _formula(node, refs, scalars, params)
        steps.append(Step(number[i], i, refs[i], node.node_type.name.lower(), node.operation,
                          formula, inputs, names, params, value, known, node.provenance,
                          len(node.inputs), beneath))

    if root_node is not None and root_node.is_source and not root_scalars:
        pass  # the result is a source itself: nothing was computed
    elif root_scalars or root_node is None:
        base = refs.get(dag.root_id, f"n{dag.root_id}?")
        formula = _with_scalars(_name(base), root_scalars).text if root_scalars else base
        edge = format_scalars(base, root_scalars) if root_scalars else ""
        steps.append(Step(len(steps) + 1, None, str(output), "scalar",
                          ",".join(s.op for s in root_scalars), formula,
                          ((dag.root_id, base, edge),), (), {}, derivation.value, True,
                          None if root_node is None else root_node.provenance, 1))
    elif steps and steps[-1].node_id == dag.root_id and not steps[-1].known:
        # the root's value for the row is the result's value
        last = steps[-1]
        steps[-1] = Step(last.number, last.node_id, last.ref, last.kind, last.operation,
                         last.formula, last.inputs, last.names, last.params, derivation.value,
                         True, last.word, last.input_count, last.beneath)

    notes_out = []
    if missing:
        notes_out.append(f"{len(missing)} input(s) are no longer held by the tracker (evicted): "
                         + ", ".join(f"n{i}" for i in missing))
    return RowExplanation(
        label=derivation.label, output=str(output), value=derivation.value,
        word=None if root_node is None else root_node.provenance, sources=sources,
        steps=tuple(steps),
        protected_sources=tuple(dict.fromkeys(f"{n.table}.{n.column}"
                                              for n in dag.protected_sources)),
        missing=tuple(missing), notes=tuple(notes_out))


def _formula(node: DAGNode, refs: Dict[int, str], scalars: Sequence[Sequence[ScalarStep]],
             params: Dict[str, Any]) -> Tuple[str, Tuple[Tuple[int, str, str], ...]]:
    """`node`'s formula over its inputs' names, and per distinct input its edge text."""
    operands: List[_Expr] = []
    for position, input_id in enumerate(node.inputs):
        steps = scalars[position] if position < len(scalars) else ()
        operands.append(_with_scalars(_name(refs[input_id]), steps))
    op = node.operation
    ordered = node.node_type == NodeType.BINARY and len(operands) == 2
    if ordered and op in _BINARY:
        formula = _binary(op, operands[0], operands[1]).text
    elif op == "neg" and len(operands) == 1:
        operand = operands[0]
        formula = "-" + (operand.text if operand.prec >= _NEG else f"({operand.text})")
    elif len(operands) > 2 and len(set(node.inputs)) < len(operands):
        # an aggregate over repeated inputs (a group's rows sharing a source node)
        counts: Dict[str, int] = {}
        for operand in operands:
            counts[operand.text] = counts.get(operand.text, 0) + 1
        formula = _call(op, [t if c == 1 else f"{t} x{c:,}" for t, c in counts.items()],
                        params).text
    else:
        formula = _call(op, [o.text for o in operands], params).text
    positional = ordered and op not in COMMUTATIVE
    edges: Dict[int, List[str]] = {}
    for position, input_id in enumerate(node.inputs):
        steps = scalars[position] if position < len(scalars) else ()
        where = ("left" if position == 0 else "right") if positional else ""
        how = format_scalars(refs[input_id], steps) if steps else ""
        text = f"{where}: {how}" if where and how else where or how
        parts = edges.setdefault(input_id, [])
        if text and text not in parts:
            parts.append(text)
    inputs = tuple((i, refs[i], "; ".join(parts)) for i, parts in edges.items())
    return formula, inputs


def explain_value(series: Any, i: int = 0) -> Optional[RowExplanation]:
    """The explanation of the element at position `i` of a DAG-tracked Series: its label, its
    value, every step that produced it with its formula and value, the sources (protected ones
    marked) and its risk. None when no node produced that element."""
    derivation = derivation_of(series, i)
    return None if derivation is None else explain_derivation(derivation)
