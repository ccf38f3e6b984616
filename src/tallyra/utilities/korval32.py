"""KORVAL-32: 32-bit Provenance Encoding with Gradient Taint Model.

Every cell of a tracked column carries one 32-bit provenance word. Its 6-bit header is laid out
identically in every mode::

    bit  31  30   29   28  27  26   25 ........................... 0
        [ mode:2 ][ T:1 ][ depth:3 ][ payload:26 ]

- taint T: 1 when the value derives from a protected source; propagates by OR.
- depth: derivation distance from the sources; max(a, b) + 1, saturating at 7.
- risk(p) = taint(p) * 1/(1 + depth(p))

Payload layouts, most significant bits first:

- mode 00 (0-1 pairs): pair_data (10 bits, pair id + 1, 0 = none) | entity (8) | chain (8)
- mode 01 (2 pairs):   colex rank of {a < b} (17)                  | entity (5) | chain (4)
- mode 10 (3 pairs):   colex rank of {a < b < c} (25)              | reserved bit, 0
- mode 11 (4+ pairs):  26-bit signature of an entry in the tracker's dense registry

Algebra of a value computed from two operands:

    ========  =================================
    pairs     union
    entity    XOR
    chain     hash combine with the op code
    taint     OR
    depth     max + 1 (saturating at 7)
    ========  =================================
"""

from __future__ import annotations

import math
import numbers
import operator
import zlib
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Set, Tuple

import numpy as np
import pandas as pd

from . import _rows
from ._carry import RowsFrame, RowsSeries, _plain
from ._rows import ProvenanceLostWarning

try:
    from pandas.core import roperator
except ImportError:  # pragma: no cover - pandas has kept it for years
    roperator = None  # type: ignore[assignment]

try:
    from tallyra._korval32 import (
        NativeProvenanceTracker,
        aggregate_batch,
        aggregate_columns,
        combine_batch,
        encode_folds,
        encode_source_column,
        explain_batch,
        fold_columns,
        is_tainted_batch,
        risk_score_batch,
        unite_folds,
        update_chain_batch,
    )
except ImportError:
    raise ImportError(
        "KORVAL-32 native extension (tallyra._korval32) not found: build and install it with "
        "`pip install .` from the project root.\n"
        "See the section 'Building' of the project's README.md for what the build needs."
    )

__all__ = [
    "MAX_PAIRS", "MODE_01", "MODE_2", "MODE_3", "MODE_DENSE", "HEADER_BITS", "PAYLOAD_BITS",
    "MODE_SHIFT", "TAINT_SHIFT", "DEPTH_SHIFT", "PAYLOAD_MASK", "MODE_01_PAIR_BITS",
    "MODE_01_ENTITY_BITS", "MODE_01_CHAIN_BITS", "MODE_2_PAIR_BITS", "MODE_2_ENTITY_BITS",
    "MODE_2_CHAIN_BITS", "MODE_3_PAIR_BITS", "MODE_DENSE_SIG_BITS", "MAX_DEPTH",
    "OpCode", "ProvenanceInfo", "ProvenanceLostWarning", "ProvenanceTracker", "TrackedSeries",
    "TrackedDataFrame",
    "wrap_dataframe", "audit", "audit_series_diversity", "provenance_entropy",
    "column_risk_report", "NativeProvenanceTracker", "combine_batch", "update_chain_batch",
    "encode_source_column", "is_tainted_batch", "risk_score_batch", "explain_batch",
    "aggregate_batch", "aggregate_columns", "fold_columns", "unite_folds", "encode_folds",
]

# ---- constants ---------------------------------------------------------------------------------

MAX_PAIRS = 512
MODE_01 = 0  # mode 00: 0 or 1 pair
MODE_2 = 1  # mode 01: 2 pairs
MODE_3 = 2  # mode 10: 3 pairs
MODE_DENSE = 3  # mode 11: 4 or more pairs
HEADER_BITS = 6
PAYLOAD_BITS = 26
MODE_SHIFT = 30
TAINT_SHIFT = 29
DEPTH_SHIFT = 26
PAYLOAD_MASK = (1 << PAYLOAD_BITS) - 1
MODE_01_PAIR_BITS = 10
MODE_01_ENTITY_BITS = 8
MODE_01_CHAIN_BITS = 8
MODE_2_PAIR_BITS = 17
MODE_2_ENTITY_BITS = 5
MODE_2_CHAIN_BITS = 4
MODE_3_PAIR_BITS = 25
MODE_DENSE_SIG_BITS = 26
MAX_DEPTH = 7


class OpCode:
    """Operation codes for chain hash computation."""

    RAW = 0
    ADD = 1
    SUB = 2
    MUL = 3
    DIV = 4
    NEG = 5
    CLIP = 6
    FILL = 7
    MAP = 8
    CMP = 9
    MERGE = 10
    AGG = 11
    CUSTOM = 15


class ProvenanceInfo(NamedTuple):
    """Full decoded provenance — includes taint and depth from header."""

    pairs: Set[int]
    entity: int
    chain: int
    taint: bool
    depth: int
    mode: str


def _hash_entity(row_id: Any) -> int:
    """Hash a row identifier to entity bits.

    Text and bytes hash by the CRC-32 of their (UTF-8) bytes, and tuples holding them by the
    CRC-32 of their items' hashes, so that the same rows give the same words in every process
    (the interpreter's own hash of text changes with its hash seed); other labels, integers
    among them, hash as the interpreter hashes them."""
    if row_id is None:
        return 0
    if isinstance(row_id, str):
        return zlib.crc32(row_id.encode("utf-8", "surrogatepass"))
    if isinstance(row_id, bytes):
        return zlib.crc32(row_id)
    if isinstance(row_id, tuple) and any(isinstance(item, (str, bytes, tuple)) for item in row_id):
        return zlib.crc32(b"".join(_hash_entity(item).to_bytes(4, "little") for item in row_id))
    return hash(row_id) & 0xFFFFFFFF


_builtin_hash_entity = _hash_entity  # what wrap_dataframe's vectorised path computes


# ---- argument checks shared by the tracker's methods ---------------------------------------------

def _text(value: Any, name: str) -> str:
    if not isinstance(value, str):
        raise TypeError(f"{name} must be str, not {type(value).__name__}")
    return value


def _int(value: Any, name: str) -> int:
    """Any number (NumPy scalars included), converted with int(); anything else is refused."""
    if type(value) is int:
        return value
    if isinstance(value, (str, bytes, bytearray)) or not (
            isinstance(value, numbers.Number) or hasattr(type(value), "__index__")):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    return int(value)


class ProvenanceTracker:
    """KORVAL-32 provenance tracker with gradient taint model."""

    def __init__(self) -> None:
        self._id_to_name: Dict[int, Tuple[str, str]] = {}
        self._name_to_id: Dict[Tuple[str, str], int] = {}
        self._next_id: int = 0
        self._dense: Dict[int, Dict[str, Any]] = {}
        self._protected_tables: Set[str] = set()
        self._protected_columns: Set[Tuple[str, str]] = set()
        self._native = NativeProvenanceTracker()

    # -- pair registry -------------------------------------------------------------------------

    def register(self, table: str, column: str, protected: Any = False) -> int:
        """Register a (table, column) pair and return its ID (0-511).

        Args:
            table: Source table/file name
            column: Column name
            protected: If True, marks the source as a protected attribute.
                Values derived from this source will carry taint=1.
        """
        key = (_text(table, "table"), _text(column, "column"))
        flag = bool(protected)
        if key in self._name_to_id:
            if flag:
                self._protected_columns.add(key)
            self._native.register(table, column, flag)
            return self._name_to_id[key]
        if self._next_id >= MAX_PAIRS:
            raise ValueError("Maximum " + str(MAX_PAIRS) + " pairs supported")
        pair_id = self._next_id
        self._id_to_name[pair_id] = key
        self._name_to_id[key] = pair_id
        self._next_id += 1
        if flag:
            self._protected_columns.add(key)
        self._native.register(table, column, flag)
        return pair_id

    def register_table(self, table: str, columns: List[str], protected: Any = False) -> List[int]:
        """Register all columns for a table. Returns list of pair IDs."""
        _text(table, "table")
        if not isinstance(columns, list):
            raise TypeError(f"columns must be a list, not {type(columns).__name__}")
        return [self.register(table, col, protected) for col in columns]

    def get_name(self, pair_id: int) -> Optional[Tuple[str, str]]:
        """Get (table, column) for a pair ID."""
        return self._id_to_name.get(_int(pair_id, "pair_id"))

    def get_id(self, table: str, column: str) -> Optional[int]:
        """Get pair ID for a (table, column)."""
        return self._name_to_id.get((_text(table, "table"), _text(column, "column")))

    def is_protected(self, table: str, column: Optional[str] = None) -> bool:
        """Check if a table or specific column is a protected attribute."""
        _text(table, "table")
        if column is not None:
            _text(column, "column")
        if table in self._protected_tables:
            return True
        if column and (table, column) in self._protected_columns:
            return True
        return False

    # -- codec -----------------------------------------------------------------------------------

    def encode(self, pairs: Set[int], entity: int = 0, chain: int = 0, taint: Any = False,
               depth: int = 0) -> int:
        """Encode provenance to 32-bit value.

        Args:
            pairs: Set of source pair IDs (0-511)
            entity: Row identifier hash (truncated to fit mode)
            chain: Computation path hash (truncated to fit mode)
            taint: True if value derives from protected data
            depth: Derivation distance from source (0-7, saturates)

        Returns:
            32-bit provenance value
        """
        if not isinstance(pairs, set):
            raise TypeError(f"pairs must be a set, not {type(pairs).__name__}")
        entity = _int(entity, "entity")
        chain = _int(chain, "chain")
        depth = _int(depth, "depth")
        result = self._native.encode(sorted(pairs), entity, chain, bool(taint), depth)
        if len(pairs) >= 4:
            sig = result & ((1 << MODE_DENSE_SIG_BITS) - 1)
            self._dense[sig] = {"pairs": frozenset(pairs), "entity": entity, "chain": chain}
        return result

    def decode(self, provenance: int) -> Set[int]:
        """Decode to pair IDs only (legacy API)."""
        return self.decode_full(provenance).pairs

    def decode_full(self, provenance: int) -> ProvenanceInfo:
        """Decode 32-bit provenance to full ProvenanceInfo."""
        d = self._native.decode_full(_int(provenance, "provenance"))
        return ProvenanceInfo(pairs=set(d["pairs"]), entity=d["entity"], chain=d["chain"],
                              taint=d["taint"], depth=d["depth"], mode=d["mode"])

    # -- header readers: bit arithmetic only ------------------------------------------------------

    @staticmethod
    def read_header(provenance: int) -> Tuple[int, bool, int]:
        """Extract (mode, taint, depth) from header bits."""
        p = _int(provenance, "provenance")
        return (p >> MODE_SHIFT) & 3, bool((p >> TAINT_SHIFT) & 1), (p >> DEPTH_SHIFT) & 7

    @staticmethod
    def is_tainted(provenance: int) -> bool:
        """O(1) taint check — no decoding needed."""
        return bool((_int(provenance, "provenance") >> TAINT_SHIFT) & 1)

    @staticmethod
    def get_depth(provenance: int) -> int:
        """O(1) depth read — no decoding needed."""
        return (_int(provenance, "provenance") >> DEPTH_SHIFT) & 7

    @staticmethod
    def risk_score(provenance: int) -> float:
        """risk = taint * 1/(1 + depth).  Returns float in [0.0, 1.0]."""
        p = _int(provenance, "provenance")
        if not (p >> TAINT_SHIFT) & 1:
            return 0.0
        return 1.0 / (1.0 + ((p >> DEPTH_SHIFT) & 7))

    def get_mode(self, provenance: int) -> str:
        """Human-readable mode name."""
        p = _int(provenance, "provenance")
        mode = (p >> MODE_SHIFT) & 3
        if mode == MODE_01:
            pair_data = ((p & PAYLOAD_MASK) >> 16) & 1023
            return "EXACT-0" if pair_data == 0 else "EXACT-1"
        if mode == MODE_2:
            return "EXACT-2"
        if mode == MODE_3:
            return "EXACT-3"
        if mode == MODE_DENSE:
            return "DENSE"
        return "UNKNOWN"

    # -- explanations -------------------------------------------------------------------------------

    def explain(self, provenance: int) -> List[Tuple[str, str]]:
        """Decode to human-readable (table, column) names."""
        names = []
        for pid in sorted(self.decode(provenance)):
            name = self.get_name(pid)
            if name:
                names.append(name)
        return names

    def explain_full(self, provenance: int) -> Dict[str, Any]:
        """Full provenance explanation including taint, depth, risk."""
        p = _int(provenance, "provenance")
        info = self.decode_full(p)
        ids = sorted(info.pairs)
        names = [name for name in (self.get_name(pid) for pid in ids) if name is not None]
        return {
            "pairs": names,
            "pair_ids": ids,
            "entity": info.entity,
            "chain": info.chain,
            "taint": info.taint,
            "depth": info.depth,
            "risk": self.risk_score(p),
            "mode": info.mode,
            "provenance_hex": "0x" + format(p, "08X"),
        }

    def explain_tables(self, provenance: int) -> List[str]:
        """Unique table names from provenance."""
        tables: Dict[str, None] = {}
        for table, _column in self.explain(provenance):
            tables.setdefault(table, None)
        return list(tables)

    def has_protected(self, provenance: int) -> bool:
        """Check if provenance uses any protected tables/columns."""
        for table, column in self.explain(provenance):
            if self.is_protected(table, column):
                return True
        return False

    # -- algebra ------------------------------------------------------------------------------------

    def combine(self, prov_a: int, prov_b: int, op: int = OpCode.ADD) -> int:
        """Combine two provenances.  pairs=union, entity=XOR, taint=OR, depth=max+1."""
        return self._native.combine(_int(prov_a, "prov_a"), _int(prov_b, "prov_b"), _int(op, "op"))

    def update_chain(self, provenance: int, op: int) -> int:
        """Update provenance with a unary operation. Depth += 1, taint preserved."""
        return self._native.update_chain(_int(provenance, "provenance"), _int(op, "op"))

    def contains(self, provenance: int, pair_id: int) -> bool:
        """Check if a pair is in the provenance."""
        return _int(pair_id, "pair_id") in self.decode(provenance)

    def contains_table(self, provenance: int, table: str) -> bool:
        """Check if a table is in the provenance."""
        return _text(table, "table") in self.explain_tables(provenance)

    def entity_from_row(self, row_id: Any) -> int:
        """Create entity hash from a row identifier."""
        return _hash_entity(row_id)

    def stats(self) -> Dict[str, Any]:
        """Tracker statistics."""
        return {
            "registered_pairs": self._next_id,
            "dense_entries": len(self._dense),
            "protected_tables": list(self._protected_tables),
            "protected_columns": [table + "." + column for table, column in self._protected_columns],
            "encoding": "KORVAL-32",
        }


# ---- TrackedSeries ---------------------------------------------------------------------------------

def _is_inplace(kwargs: Dict[str, Any]) -> bool:
    return bool(kwargs.get("inplace", False))




# One array per row or column: the provenance words, 0 where a cell has none.
_WORDS = (("_col_prov", "_prov", np.uint32, 0),)

# The op code that each of pandas' binary operators gives a tracked result.
_OP_CODES: Dict[Any, int] = {}
for _code, _ops in ((OpCode.ADD, ("add", "radd")), (OpCode.SUB, ("sub", "rsub")),
                    (OpCode.MUL, ("mul", "rmul", "pow", "rpow")),
                    (OpCode.DIV, ("truediv", "rtruediv", "floordiv", "rfloordiv")),
                    (OpCode.CMP, ("lt", "le", "gt", "ge", "eq", "ne"))):
    for _name in _ops:
        _OP_CODES[getattr(roperator, _name, None) or getattr(operator, _name)] = _code


def _code_of(op: Any) -> int:
    return _OP_CODES.get(op, OpCode.CUSTOM)


def _plainly(tracker: Any, method: str) -> bool:
    """Whether the tracker's `method` is ProvenanceTracker's own, so that a batch call gives
    what calling it per word would."""
    return getattr(type(tracker), method, None) is getattr(ProvenanceTracker, method) \
        and method not in vars(tracker)


def _advanced(tracker: Any, words: np.ndarray, op_code: int, through_tracker: bool = False) -> np.ndarray:
    """Every word after one unary step (update_chain) with `op_code`; through the tracker's own
    update_chain, an override included, when asked."""
    if not tracker:
        return words.copy()
    if through_tracker and not _plainly(tracker, "update_chain"):
        return np.array([tracker.update_chain(int(w), op_code) for w in words.tolist()],
                        dtype=np.uint32)
    return np.asarray(update_chain_batch(tracker._native, words, op_code), dtype=np.uint32)


def _combined(tracker: Any, left: np.ndarray, right: np.ndarray, op_code: int,
              through_tracker: bool = False) -> np.ndarray:
    if through_tracker and not _plainly(tracker, "combine"):
        return np.array([tracker.combine(int(a), int(b), op_code)
                         for a, b in zip(left.tolist(), right.tolist())], dtype=np.uint32)
    return np.asarray(combine_batch(tracker._native, left, right, op_code), dtype=np.uint32)


def _words_on(obj: RowsSeries, index: pd.Index) -> Optional[np.ndarray]:
    """The words of a tracked Series moved to the rows of `index` by label (see _arrays_on)."""
    arrays = obj._arrays_on(index)
    return None if arrays is None else arrays[0]


class _AggregatedWords:
    """The aggregate step of a groupby in the tracked layer: the words of each group cell."""

    _tracker: Any

    def _aggregated_columns(self, sources: List[List[Optional[np.ndarray]]], with_keys: List[bool],
                            keys: List[List[Optional[np.ndarray]]], codes: np.ndarray,
                            n_groups: int, name: str) -> List[List[Optional[np.ndarray]]]:
        return _aggregated_word_columns(self._tracker, sources, with_keys, keys, codes, n_groups)


class TrackedSeries(_AggregatedWords, RowsSeries):
    """Pandas Series with KORVAL-32 provenance (taint + depth aware)."""

    _metadata = ["_prov", "_tracker"]
    _ARRAYS = _WORDS

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        prov = kwargs.pop("_prov", None)
        tracker = kwargs.pop("_tracker", None)
        pd.Series.__init__(self, *args, **kwargs)
        self._prov = np.zeros(len(self), dtype=np.uint32) if prov is None else prov
        self._tracker = tracker

    @property
    def _constructor(self) -> type:
        return TrackedSeries

    @property
    def _constructor_expanddim(self) -> type:
        return TrackedDataFrame

    def _take_arrays_of(self, other: "TrackedSeries") -> None:
        self._prov = other._prov

    def _binop(self, other: Any, op: Callable[[Any, Any], Any],
               op_code: int = OpCode.ADD) -> "TrackedSeries":
        """Binary operation with taint/depth propagation: `op(left, right)` is pandas' own
        operation, run on plain views of the operands, which aligns the rows by label as pandas
        does (or refuses to); each operand's words move with its values, and where both are
        tracked they combine under `op_code`."""
        op_code = _int(op_code, "op_code")
        tracked = isinstance(other, TrackedSeries)
        # pandas' own operation on plain views: none of the tracked types' work on pandas'
        # intermediate objects, which is done once here on the result
        result = op(_plain(self), _plain(other) if tracked else other)
        if not isinstance(result, pd.Series):
            return result
        words = _words_on(self, result.index)
        other_words = _words_on(other, result.index) if tracked and self._tracker else None
        if words is None or (tracked and self._tracker and other_words is None):
            _rows.lost("an operation between Series whose repeated labels pandas aligned")
            words = np.zeros(len(result), dtype=np.uint32)
        elif other_words is not None:
            words = _combined(self._tracker, words, other_words, op_code)
        elif words is self._prov:
            words = words.copy()  # the result's own
        return TrackedSeries(result, _prov=words, _tracker=self._tracker)

    def _arith_method(self, other: Any, op: Any) -> Any:
        return self._binop(other, lambda a, b: pd.Series._arith_method(a, b, op), _code_of(op))

    def _cmp_method(self, other: Any, op: Any) -> Any:
        return self._binop(other, lambda a, b: pd.Series._cmp_method(a, b, op), _code_of(op))

    def _logical_method(self, other: Any, op: Any) -> Any:
        return self._binop(other, lambda a, b: pd.Series._logical_method(a, b, op), OpCode.CUSTOM)

    def _unop(self, op: Callable[[Any], Any], op_code: int) -> "TrackedSeries":
        """Unary operation with depth increment: `op(series)` is pandas' own operation, run on
        a plain view of this Series; its rows are this Series' rows."""
        op_code = _int(op_code, "op_code")
        result = op(_plain(self))
        words = self._prov if len(self._prov) == len(self) else np.zeros(len(self), np.uint32)
        return TrackedSeries(result, _prov=_advanced(self._tracker, words, op_code),
                             _tracker=self._tracker)

    def __neg__(self) -> "TrackedSeries":
        return self._unop(pd.Series.__neg__, OpCode.NEG)

    def clip(self, lower: Any = None, upper: Any = None, **kwargs: Any) -> Any:  # type: ignore[override]
        if _is_inplace(kwargs):
            # In place, pandas clips the values it holds; the words stay as they are, and the
            # caller gets exactly what pandas returned (None, or the Series itself).
            with _rows.untouched(self):
                return pd.Series.clip(self, lower, upper, **kwargs)
        return self._unop(lambda s: pd.Series.clip(s, lower, upper, **kwargs), OpCode.CLIP)

    def fillna(self, value: Any = 0, **kwargs: Any) -> Any:  # type: ignore[override]
        # pandas 3 returns the Series itself from an in-place fillna, pandas 2 returns None:
        # either way nothing new was made, so the words stay and pandas' answer is returned.
        if _is_inplace(kwargs):
            return pd.Series.fillna(self, value, **kwargs)
        if kwargs.get("method") is not None:  # values carried over from other rows
            with _rows.quiet():
                result = pd.Series.fillna(self, value, **kwargs)
            result._prov = np.zeros(len(result), dtype=np.uint32)
            _rows.lost(f"fillna(method={kwargs['method']!r})")
            return result
        return self._unop(lambda s: pd.Series.fillna(s, value, **kwargs), OpCode.FILL)

    def map(self, arg: Any, **kwargs: Any) -> "TrackedSeries":  # type: ignore[override]
        return self._unop(lambda s: pd.Series.map(s, arg, **kwargs), OpCode.MAP)

    def replace(self, *args: Any, **kwargs: Any) -> Any:  # type: ignore[override]
        # As for fillna: pandas 3 returns self from an in-place replace.
        if _is_inplace(kwargs):
            return pd.Series.replace(self, *args, **kwargs)
        return self._unop(lambda s: pd.Series.replace(s, *args, **kwargs), OpCode.MAP)


# ---- TrackedDataFrame -------------------------------------------------------------------------------





class _MergeStep:
    """A merge's chain step on words, 0 staying 0: applied when a merged column is read."""

    __slots__ = ("native",)

    def __init__(self, native: Any) -> None:
        self.native = native

    def __call__(self, words: np.ndarray) -> np.ndarray:
        out = np.asarray(update_chain_batch(self.native, np.ascontiguousarray(words, np.uint32),
                                            OpCode.MERGE), dtype=np.uint32)
        out[words == 0] = 0
        return out


class _MergedKey(_rows.Lazy):
    """A merged key column's words, made when first read: where both sides have a row, their
    key words combined by a merge step; where one has, its word after a merge step (a key
    without provenance gains none); where neither, 0."""

    __slots__ = ("tracker", "left", "right", "n")

    def __init__(self, tracker: Any, left: Tuple[List[Any], _rows.RowMap],
                 right: Tuple[List[Any], _rows.RowMap], n: int) -> None:
        self.tracker, self.left, self.right, self.n = tracker, left, right, n

    def __len__(self) -> int:
        return self.n

    def taken(self) -> np.ndarray:
        n, tracker = self.n, self.tracker
        zeros = np.zeros(n, dtype=np.uint32)
        (left_arrays, left_rows), (right_arrays, right_rows) = self.left, self.right
        lw = zeros if left_arrays[0] is None else left_rows.gather(_rows.taken(left_arrays[0]), 0)
        rw = zeros if right_arrays[0] is None else right_rows.gather(_rows.taken(right_arrays[0]), 0)
        if not tracker:
            return np.where(lw != 0, lw, rw).astype(np.uint32)
        has_left = np.ones(n, bool) if left_rows.missing is None else ~left_rows.missing
        has_right = np.ones(n, bool) if right_rows.missing is None else ~right_rows.missing
        return merged_key_words(tracker, lw, rw, has_left, has_right)


def merged_column_words(tracker: Any, words: np.ndarray) -> np.ndarray:
    """The words of a merged column that one side gave, row by row (0 where that side has no
    row): each after a merge step, 0 staying 0."""
    return _MergeStep(tracker._native)(words)


def merged_key_words(tracker: Any, left: np.ndarray, right: np.ndarray, has_left: np.ndarray,
                     has_right: np.ndarray) -> np.ndarray:
    """The words of a merged key column, row by row, from the two sides' key words (0 where a
    side has no row): both combined by a merge step where both sides have a row, else the one
    side's word after a merge step (0 staying 0)."""
    both = _combined(tracker, left, right, OpCode.MERGE, through_tracker=True)
    if has_left.all() and has_right.all():  # every row has both sides (an inner join's)
        return both.astype(np.uint32)
    only_left = np.where(left != 0, _advanced(tracker, left, OpCode.MERGE, through_tracker=True), 0)
    only_right = np.where(right != 0, _advanced(tracker, right, OpCode.MERGE, through_tracker=True), 0)
    words = np.where(has_left & has_right, both,
                     np.where(has_left, only_left, np.where(has_right, only_right, 0)))
    return words.astype(np.uint32)


class TrackedDataFrame(_AggregatedWords, RowsFrame):
    """Pandas DataFrame with KORVAL-32 provenance."""

    _metadata = ["_tracker", "_col_prov"]
    _ARRAYS = _WORDS

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        tracker = kwargs.pop("_tracker", None)
        col_prov = kwargs.pop("_col_prov", None)
        pd.DataFrame.__init__(self, *args, **kwargs)
        self._tracker = tracker
        self._col_prov = col_prov if col_prov is not None else {}

    @property
    def _constructor(self) -> type:
        return TrackedDataFrame

    @property
    def _constructor_sliced(self) -> type:  # type: ignore[override]
        return TrackedSeries

    def merge(self, right: Any, *args: Any, **kwargs: Any) -> "TrackedDataFrame":  # type: ignore[override]
        # pandas' own merge: each result row's cells take the words of the rows they came from
        # (see _merged_cells and _merged_key).
        return pd.DataFrame.merge(self, right, *args, **kwargs)

    def _merged_cells(self, tracker: Any, arrays: List[Any], rows: _rows.RowMap,
                      composed: Dict[int, Any], column: Any = None) -> Dict[str, Any]:
        """The words of one side's column in a merge: each row's word after a merge step (a
        cell without provenance gains none), 0 in rows where that side had no partner."""
        if tracker and not _plainly(tracker, "update_chain"):  # an override, word by word
            words = rows.gather(_rows.taken(arrays[0]), 0)
            out = _advanced(tracker, words, OpCode.MERGE, through_tracker=True)
            out[words == 0] = 0
            if rows.missing is not None:
                out[rows.missing] = 0
            return {"_col_prov": out}
        deferred = _rows.defer(arrays[0], rows, 0, composed)
        if not tracker:
            return {"_col_prov": deferred}
        return {"_col_prov": _rows.stepped(deferred, _MergeStep(tracker._native))}

    def _merged_key(self, tracker: Any, left: Tuple[List[Any], _rows.RowMap],
                    right: Tuple[List[Any], _rows.RowMap], how: str) -> Dict[str, Any]:
        """The words of a key column that the merge made from both sides' keys: both rows'
        words combined by a merge step, or the one side's word after a merge step; made when
        the column is first read."""
        return {"_col_prov": _MergedKey(tracker, left, right, len(self))}

    def _arith_method(self, other: Any, op: Any) -> Any:
        return self._binop_cells(other, lambda a, b: pd.DataFrame._arith_method(a, b, op),
                                 _code_of(op))

    def _cmp_method(self, other: Any, op: Any) -> Any:
        return self._binop_cells(other, lambda a, b: pd.DataFrame._cmp_method(a, b, op),
                                 _code_of(op))

    def _logical_method(self, other: Any, op: Any) -> Any:
        return self._binop_cells(other, lambda a, b: pd.DataFrame._logical_method(a, b, op),
                                 OpCode.CUSTOM)

    def _combined_cells(self, tracker: Any, left: List[Optional[np.ndarray]],
                        right: List[Optional[np.ndarray]], op_code: int) -> List[np.ndarray]:
        return [_combined(tracker, left[0], right[0], op_code)]








def _aggregated_word_columns(tracker: Any, sources: List[List[Optional[np.ndarray]]],
                             with_keys: List[bool], keys: List[List[Optional[np.ndarray]]],
                             codes: np.ndarray, n_groups: int) -> List[List[Optional[np.ndarray]]]:
    """Per result column of a groupby, the aggregate word of each group: over its own rows'
    words, and the keys' words where `with_keys` (one native call for all such columns, the
    keys folded once)."""
    out: List[List[Optional[np.ndarray]]] = [[None] for _ in sources]
    if not tracker:
        return out
    codes = np.ascontiguousarray(codes, dtype=np.int64)
    key_words = [np.ascontiguousarray(k[0], dtype=np.uint32) for k in keys if k[0] is not None]
    none = np.zeros(len(codes), dtype=np.uint32)
    for use_keys in (True, False):
        chosen = [i for i, (source, w) in enumerate(zip(sources, with_keys))
                  if w == use_keys and (source[0] is not None or (use_keys and key_words))]
        if not chosen:
            continue
        columns = [none if sources[i][0] is None else
                   np.ascontiguousarray(sources[i][0], dtype=np.uint32) for i in chosen]
        results = aggregate_columns(tracker._native, columns, key_words if use_keys else [],
                                    codes, n_groups, OpCode.AGG)
        for i, words in zip(chosen, results):
            out[i] = [np.asarray(words, dtype=np.uint32)]
    return out


def _aggregated_words(tracker: Any, columns: List[List[Optional[np.ndarray]]], codes: np.ndarray,
                      n_groups: int) -> List[Optional[np.ndarray]]:
    """Per group, the words of the given columns' rows in that group combined by an aggregate
    step (sources by union, taint by OR, depth max + 1, entities and chains by XOR)."""
    words = [c[0] for c in columns if c[0] is not None]
    if not words or not tracker:
        return [None]
    stacked = np.concatenate(words) if len(words) > 1 else words[0]
    stacked_codes = np.tile(codes, len(words)) if len(words) > 1 else codes
    return [np.asarray(aggregate_batch(tracker._native, np.ascontiguousarray(stacked, dtype=np.uint32),
                                       np.ascontiguousarray(stacked_codes, dtype=np.int64),
                                       n_groups, OpCode.AGG), dtype=np.uint32)]


# ---- wrap_dataframe ---------------------------------------------------------------------------------

_MODULUS_61 = (1 << 61) - 1


def _int_label_hashes(labels: np.ndarray) -> np.ndarray:
    """hash() of every int64 label, as int64, by the interpreter's rule for ints: a magnitude
    below 2**61 - 1 hashes to itself, a larger one to its remainder modulo 2**61 - 1 with the
    sign kept, and -1 to -2."""
    labels = labels.astype(np.int64, copy=False)
    magnitude = np.where(labels < 0, (-(labels + 1)).astype(np.uint64) + np.uint64(1),
                         labels.astype(np.uint64))  # |x|, exact for the most negative int64
    remainder = (magnitude % np.uint64(_MODULUS_61)).astype(np.int64)
    hashes = np.where(labels < 0, -remainder, remainder)
    hashes[hashes == -1] = -2
    return hashes


def _row_entity_bits(tracker: ProvenanceTracker, index: pd.Index) -> np.ndarray:
    """Each row label's entity hash modulo 2**MODE_01_ENTITY_BITS, computed once per frame."""
    modulus = 1 << MODE_01_ENTITY_BITS
    # Only where entity_from_row is ours and unchanged: an override must be called per row.
    plain_hash = (getattr(tracker.entity_from_row, "__func__", None)
                  is ProvenanceTracker.entity_from_row and _hash_entity is _builtin_hash_entity)
    integer_labels = isinstance(index, pd.RangeIndex) or (
        not isinstance(index, pd.MultiIndex) and index.dtype == np.int64)
    if plain_hash and integer_labels:
        # The same numbers as the loop below, without a Python call per row.
        if isinstance(index, pd.RangeIndex):
            low, high = (min(index.start, index.stop), max(index.start, index.stop))
        else:
            low, high = (int(index.min()), int(index.max())) if len(index) else (0, 0)
        labels = index.to_numpy()
        if 0 <= low and high < _MODULUS_61:  # every label hashes to itself
            return (labels & (modulus - 1)).astype(np.uint32)
        low32 = _int_label_hashes(labels).view(np.uint64) & np.uint64(0xFFFFFFFF)
        return (low32 % np.uint64(modulus)).astype(np.uint32)
    return np.array([tracker.entity_from_row(label) % modulus for label in index], dtype=np.uint32)


def wrap_dataframe(df: pd.DataFrame, tracker: ProvenanceTracker, table: str, protected: Any = False,
                   include_entity: Any = True) -> TrackedDataFrame:
    """Wrap a DataFrame with KORVAL-32 provenance. Sets taint for protected columns."""
    _text(table, "table")  # before the tracker changes
    protected_cols = _protected_columns(df, protected)
    result = TrackedDataFrame(df, _tracker=tracker)
    n = len(df)
    if protected_cols is None:
        protected_cols = None
        if protected:
            tracker._protected_tables.add(table)
            tracker._native.mark_table_protected(table)
    entity_hashes = (_row_entity_bits(tracker, df.index) if include_entity
                     else np.zeros(n, dtype=np.uint32))
    for col in df.columns:
        col_protected = (str(col) in protected_cols) if protected_cols is not None else protected
        pair_id = tracker.register(table, str(col), col_protected)
        is_tainted = tracker.is_protected(table, str(col))
        prov_array = np.asarray(encode_source_column(tracker._native, pair_id, entity_hashes,
                                                     bool(is_tainted)), dtype=np.uint32)
        result._col_prov[col] = prov_array
    return result


def _protected_columns(df: pd.DataFrame, protected: Any) -> Optional[Set[str]]:
    """The names of the protected columns when `protected` lists them (each must name a column
    of the frame: a misspelt name would protect nothing, silently); None when it is a flag."""
    if not isinstance(protected, (list, tuple, set)):
        return None
    names = {str(c) for c in protected}
    missing = sorted(names - {str(c) for c in df.columns})
    if missing:
        raise ValueError(f"protected names no column of the frame: {', '.join(map(repr, missing))}"
                         f" (the columns are {', '.join(map(repr, map(str, df.columns)))})")
    return names


# ---- audits and risk reports ------------------------------------------------------------------------

_NO_AUDIT = "No tracker or empty series"


def audit(series: TrackedSeries) -> Dict[str, Any]:
    """Audit a series for provenance, taint, and risk information."""
    if not series._tracker or len(series) == 0:
        return {"error": _NO_AUDIT}
    prov = int(series._prov[0])
    tracker = series._tracker
    info = tracker.decode_full(prov)
    return _word_audit(tracker, prov, info, info.mode)


def _word_audit(tracker: Any, prov: int, info: "ProvenanceInfo", mode: str) -> Dict[str, Any]:
    """What an audit says of one word."""
    return {
        "provenance": "0x" + format(prov, "08X"),
        "mode": mode,
        "pair_count": len(info.pairs),
        "pair_ids": sorted(info.pairs),
        "columns": tracker.explain(prov),
        "tables": tracker.explain_tables(prov),
        "entity": info.entity,
        "chain": info.chain,
        "taint": info.taint,
        "depth": info.depth,
        "risk": tracker.risk_score(prov),
        "has_protected": tracker.has_protected(prov),
    }


def audit_series_diversity(series: TrackedSeries) -> Dict[str, Any]:
    """Analyze provenance diversity across a series."""
    if not series._tracker or len(series) == 0:
        return {"error": _NO_AUDIT}
    tracker = series._tracker
    unique_provs = {int(w) for w in np.unique(np.asarray(series._prov))}
    unique_pairs: Set[int] = set()
    unique_entities: Set[int] = set()
    unique_chains: Set[int] = set()
    taint_count = 0
    max_depth = 0
    for prov in unique_provs:
        info = tracker.decode_full(prov)
        unique_pairs.update(info.pairs)
        unique_entities.add(info.entity)
        unique_chains.add(info.chain)
        if info.taint:
            taint_count += 1
        if info.depth > max_depth:
            max_depth = info.depth
    total = len(series)
    return {
        "total_rows": total,
        "unique_provenances": len(unique_provs),
        "unique_pair_sets": len(unique_pairs),
        "unique_entities": len(unique_entities),
        "unique_chains": len(unique_chains),
        "entity_diversity": len(unique_entities) / total if total else 0,
        "tainted_provenances": taint_count,
        "taint_ratio": taint_count / len(unique_provs) if unique_provs else 0,
        "max_depth": max_depth,
    }


def provenance_entropy(series: TrackedSeries) -> float:
    """Shannon entropy of provenance distribution across a series."""
    n = len(series)
    if n == 0:
        return 0.0
    counts: Dict[int, int] = {}
    for w in np.asarray(series._prov).tolist():
        counts[w] = counts.get(w, 0) + 1
    return _entropy(counts.values(), n)


def _entropy(counts: Any, n: int) -> float:
    """Shannon entropy of `n` items in groups of the given sizes, summed in their order."""
    h = 0.0
    for count in counts:
        p = count / n
        if p > 0:
            h -= p * math.log2(p)
    return h


def _risk_level(max_risk: float) -> str:
    if max_risk > 0.5:
        return "HIGH"
    if max_risk > 0.2:
        return "MEDIUM"
    if max_risk > 0:
        return "LOW"
    return "CLEAN"


def column_risk_report(df: TrackedDataFrame,
                       tracker: Optional[ProvenanceTracker] = None) -> List[Dict[str, Any]]:
    """Per-column taint risk report. Returns list of dicts sorted by risk (highest first)."""
    if tracker is None:
        tracker = df._tracker
        if tracker is None:
            return []
    report: List[Dict[str, Any]] = []
    for col in df.columns:
        if col not in df._col_prov:
            report.append({"column": col, "tainted": False, "max_risk": 0.0, "min_depth": None,
                           "risk_level": "CLEAN"})
            continue
        report.append(column_risk_row(col, *_word_risks(df._col_prov[col])))
    report.sort(key=lambda r: r["max_risk"], reverse=True)
    return report


def _word_risks(prov_array: np.ndarray) -> Tuple[bool, float, Optional[int]]:
    """Whether any word is tainted, the highest risk of the words, and the least depth of a
    tainted word (None when none is tainted)."""
    taint_arr = np.asarray(is_tainted_batch(prov_array))
    if not np.any(taint_arr):
        return False, 0.0, None
    max_risk = float(np.max(np.asarray(risk_score_batch(prov_array))))
    # the depth bits of every tainted word at once, as get_depth reads them one by one
    depths = (prov_array[taint_arr] >> np.uint32(DEPTH_SHIFT)) & np.uint32(7)
    return True, max_risk, int(np.min(depths)) if len(depths) else MAX_DEPTH


def column_risk_row(column: Any, tainted: bool, max_risk: float,
                    min_depth: Optional[int]) -> Dict[str, Any]:
    """One row of the column risk report."""
    if not tainted:
        return {"column": column, "tainted": False, "max_risk": 0.0, "min_depth": None,
                "risk_level": "CLEAN"}
    return {"column": column, "tainted": True, "max_risk": round(max_risk, 4),
            "min_depth": min_depth, "risk_level": _risk_level(max_risk)}
