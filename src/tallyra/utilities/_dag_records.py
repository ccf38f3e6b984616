"""The records of the computation DAG and their exports: node kinds, nodes, edges, and the
graph of one result value as a dict, JSON text or Graphviz DOT text."""

from __future__ import annotations

import json
from dataclasses import dataclass, field
from enum import Enum, auto
from typing import Any, Dict, List, Optional, Set, Tuple

import numpy as np
import pandas as pd

from .korval32 import ProvenanceTracker, _int

class NodeType(Enum):
    """Types of nodes in the computation DAG."""

    SOURCE = auto()
    CONSTANT = auto()
    UNARY = auto()
    BINARY = auto()
    AGGREGATE = auto()
    MERGE = auto()
    FILTER = auto()
    CUSTOM = auto()


def _dot_text(name: Any) -> str:
    """A name as it may stand inside a double-quoted DOT string: backslashes and quotes escaped,
    so that no table, column or operation name can end the label or add to the graph."""
    return str(name).replace("\\", "\\\\").replace('"', '\\"')


@dataclass(slots=True)
class DAGNode:
    """A node in the computation DAG.

    Each node is either a source column (a leaf node) or a computation step (an internal node).
    """

    node_id: int
    node_type: NodeType
    operation: str
    inputs: List[int]
    provenance: int
    metadata: Dict[str, Any] = field(default_factory=dict)
    table: Optional[str] = None
    column: Optional[str] = None
    pair_id: Optional[int] = None
    is_protected: bool = False

    @property
    def is_source(self) -> bool:
        return self.node_type == NodeType.SOURCE

    @property
    def is_leaf(self) -> bool:
        return len(self.inputs) == 0

    def to_dict(self) -> Dict[str, Any]:
        if self.table and self.column:
            name = f"{self.table}.{self.column}"
        elif self.operation:
            name = self.operation
        else:
            name = f"node_{self.node_id}"
        return {
            "id": self.node_id,
            "name": name,
            "type": self.node_type.name,
            "operation": self.operation,
            "inputs": self.inputs,
            "provenance": "0x" + format(self.provenance, "08X"),
            "table": self.table or None,
            "column": self.column or None,
            "pair_id": self.pair_id,
            "is_protected": self.is_protected,
            "metadata": self.metadata,
        }


@dataclass(slots=True)
class DAGEdge:
    """An edge in the computation DAG."""

    source_id: int
    target_id: int
    input_index: int

    def to_dict(self) -> Dict[str, int]:
        return {"source": self.source_id, "target": self.target_id, "input_index": self.input_index}


@dataclass(slots=True)
class ComputationDAG:
    """Complete computation graph for a result value.

    Holds all nodes and edges needed to reconstruct how a value was derived from source data.
    """

    root_id: int
    nodes: Dict[int, DAGNode]
    edges: List[DAGEdge]

    @property
    def depth(self) -> int:
        """Maximum depth from root to any leaf."""
        # An explicit stack instead of recursion, so that long chains cannot exhaust the
        # interpreter's recursion limit; each node is computed once.
        memo: Dict[int, int] = {}
        on_path: Set[int] = set()
        stack: List[Tuple[int, bool]] = [(self.root_id, False)]
        while stack:
            node_id, expanded = stack.pop()
            if node_id in memo:
                continue
            node = self.nodes[node_id]  # KeyError for an id the graph does not hold
            if not node.inputs:
                memo[node_id] = 0
                continue
            if expanded:
                on_path.discard(node_id)
                memo[node_id] = 1 + max(memo[i] for i in node.inputs)
                continue
            if node_id in on_path:
                raise ValueError(f"the graph has a cycle through node {node_id}")
            on_path.add(node_id)
            stack.append((node_id, True))
            stack.extend((i, False) for i in node.inputs if i not in memo)
        return memo[self.root_id]

    @property
    def source_nodes(self) -> List[DAGNode]:
        """All source (leaf) nodes."""
        return [n for n in self.nodes.values() if n.is_source]

    @property
    def protected_sources(self) -> List[DAGNode]:
        """Source nodes from protected tables."""
        return [n for n in self.source_nodes if n.is_protected]

    @property
    def has_protected(self) -> bool:
        """Whether any protected data was used."""
        return len(self.protected_sources) > 0

    @property
    def operation_counts(self) -> Dict[str, int]:
        """Count of each operation type."""
        counts: Dict[str, int] = {}
        for node in self.nodes.values():
            counts[node.operation] = counts.get(node.operation, 0) + 1
        return counts

    def column_taint_risks(self) -> Dict[str, float]:
        """Return {column_name: max_risk_score} for all tainted columns."""
        risks: Dict[str, float] = {}
        for node in self.nodes.values():
            if not node.column or not ProvenanceTracker.is_tainted(node.provenance):
                continue
            risk = ProvenanceTracker.risk_score(node.provenance)
            if node.column not in risks or risk > risks[node.column]:
                risks[node.column] = risk
        return risks

    def to_dict(self) -> Dict[str, Any]:
        """Convert to dictionary for JSON serialization."""
        return {
            "root_id": self.root_id,
            "depth": self.depth,
            "node_count": len(self.nodes),
            "edge_count": len(self.edges),
            "has_protected": self.has_protected,
            "taint_risks": self.column_taint_risks(),
            "sources": [n.to_dict() for n in self.source_nodes],
            "protected_sources": [n.to_dict() for n in self.protected_sources],
            "operation_counts": self.operation_counts,
            "nodes": {str(nid): n.to_dict() for nid, n in self.nodes.items()},
            "edges": [e.to_dict() for e in self.edges],
        }

    def to_json(self, indent: int = 2) -> str:
        """Export as JSON string."""
        return json.dumps(self.to_dict(), indent=_int(indent, "indent"))

    def to_graphviz(self) -> str:
        """Export as Graphviz DOT format."""
        lines = ["digraph ComputationDAG {", "  rankdir=BT;", "  node [shape=box, style=filled];", ""]
        for nid, node in self.nodes.items():
            if node.is_source:
                label = _dot_text(node.table) + "\\n" + _dot_text(node.column)
                color = "#f59e0b" if node.is_protected else "#22d3ee"
            else:
                label = _dot_text(node.operation)
                color = "#c084fc" if nid == self.root_id else "#4ade80"
            lines.append(f'  n{nid} [label="{label}", fillcolor="{color}"];')
        lines.append("")
        for edge in self.edges:
            lines.append(f"  n{edge.source_id} -> n{edge.target_id};")
        lines.append("}")
        return "\n".join(lines)


# ---- notes beside the log ---------------------------------------------------------------------
# Scalar operands do not become DAG nodes (a node's inputs are nodes), so the steps with a
# constant operand, the constants of unary steps and each step's values are recorded beside the
# log, for the explanation of one row's result.

# The op of a scalar step standing for value changes that have no record (a method the layer
# does not follow, such as abs or round, or an operand no tracker follows); its constant says
# what is known of them.
UNRECORDED = "unrecorded"
# The op of a marker in a chain of scalar steps: the value so far was stored in the frame
# column named by its constant (years_to_retirement = 67 - age), and read back from there.
STORED_AS = "stored as"


@dataclass(frozen=True, slots=True)
class ScalarStep:
    """An operation with a constant operand: `x <op> constant`, or `constant <op> x` when
    reflected (67 - age)."""

    op: str          # add, sub, mul, div, floordiv, pow, mod, gt, lt, ge, le, eq, ne; or UNRECORDED
    constant: Any
    reflected: bool = False


@dataclass(slots=True)
class StepNotes:
    """What the log keeps beside one column step."""

    # each node's value, in node order (None when not kept)
    values: Any = None
    # frame columns the step's values were stored in, in assignment order
    names: List[str] = field(default_factory=list)
    # the operation's constants: clip's lower and upper, fillna's value, ...
    params: Dict[str, Any] = field(default_factory=dict)
    # per input position: the scalar steps applied to that input after its node, oldest first
    scalars: Tuple[Tuple[ScalarStep, ...], ...] = ()
    # per input position whose input is a source node: that source's value for each node's row
    # (None where not known)
    source_values: Tuple[Any, ...] = ()


@dataclass(slots=True)
class NodeNote:
    """One node's part of a row's derivation: its notes for that row."""

    names: List[str] = field(default_factory=list)
    params: Dict[str, Any] = field(default_factory=dict)
    scalars: Tuple[Tuple[ScalarStep, ...], ...] = ()



@dataclass(slots=True)
class RowDerivation:
    """One row's result and everything that produced it: the graph of its node, each node's
    value for that row, each node's notes, and the scalar steps after the last node."""

    dag: ComputationDAG
    label: Any                     # the row's label (an application id, say)
    value: Any                     # the result's value for that row
    values: Dict[int, Any]         # node id -> that node's value for the row, where known
    notes: Dict[int, NodeNote]     # node id -> its notes
    scalars: Tuple[ScalarStep, ...] = ()   # applied after the root node (score < 0.35)
    output: Optional[str] = None   # the result's name


# ---- constant steps checked against values ------------------------------------------------

_REPLAY = {"add": np.add, "sub": np.subtract, "mul": np.multiply, "div": np.true_divide,
           "floordiv": np.floor_divide, "pow": np.power, "mod": np.mod, "gt": np.greater,
           "lt": np.less, "ge": np.greater_equal, "le": np.less_equal, "eq": np.equal,
           "ne": np.not_equal}


def _replayed(values: Any, chain: Tuple[ScalarStep, ...]) -> Optional[np.ndarray]:
    """The values through the chain's steps, or None when a step cannot be replayed."""
    out = np.asarray(values)
    for step in chain:
        if step.op == STORED_AS:
            continue
        op = _REPLAY.get(step.op)
        if op is None or not isinstance(step.constant, (bool, int, float, str)):
            return None
        try:
            with np.errstate(all="ignore"):
                out = op(step.constant, out) if step.reflected else op(out, step.constant)
        except Exception:  # noqa: BLE001 - not replayable by NumPy
            return None
    return np.asarray(out)


def _same_bits(a: np.ndarray, b: np.ndarray) -> bool:
    """Whether two arrays of one numeric type hold the same bits (a quick sufficient test)."""
    if a.dtype != b.dtype or a.dtype.kind not in "biufcmM" or a.dtype.itemsize not in (1, 2, 4, 8):
        return False
    bits = np.dtype(f"u{a.dtype.itemsize}")
    return bool(np.array_equal(np.ascontiguousarray(a).view(bits), np.ascontiguousarray(b).view(bits)))


def _same_values(a: Any, b: Any) -> bool:
    """Equal element by element, missing values equal to missing values."""
    a, b = np.asarray(a), np.asarray(b)
    if a.shape != b.shape:
        return False
    if _same_bits(a, b):
        return True
    try:
        if a.dtype.kind in "biuf" and b.dtype.kind in "biuf":
            return bool(np.array_equal(a, b, equal_nan=a.dtype.kind == "f" or b.dtype.kind == "f"))
        return bool(np.all((a == b) | (pd.isna(a) & pd.isna(b))))
    except Exception:  # noqa: BLE001 - values that do not compare are not the same
        return False


def checked_chain(chain: Tuple[ScalarStep, ...], before: Any, after: Any) -> Tuple[ScalarStep, ...]:
    """The chain when it turns `before` (the values of its node) into `after` (the values as
    they are now), or cannot be replayed to tell; otherwise something changed the values that
    the chain does not record, and one unrecorded step stands in for it all."""
    if before is None:
        return chain
    if any(step.op == UNRECORDED for step in chain):
        return chain
    replayed = _replayed(before, chain)
    if replayed is None or _same_values(replayed, after):
        return chain
    shown = " ".join(f"{s.op} {s.constant!r}" for s in chain if s.op != STORED_AS)
    return (ScalarStep(UNRECORDED, f"steps with no record (recorded: {shown})" if chain
                       else "steps with no record"),)


def checked_result(scalars: Tuple[ScalarStep, ...], root_value: Any, has_root_value: bool,
                   value: Any) -> Tuple[Tuple[ScalarStep, ...], Any]:
    """A row's trailing constant steps checked against its value (from its root node's value),
    and the value as those steps give it (True rather than the 1.0 a numeric column stored)."""
    if not has_root_value:
        return scalars, value
    scalars = checked_chain(scalars, np.asarray([root_value]), np.asarray([value]))
    replayed = _replayed(np.asarray([root_value]), scalars)
    if replayed is not None and _same_values(replayed, np.asarray([value])):
        item = replayed[0]
        value = item.item() if isinstance(item, np.generic) else item
    return scalars, value
