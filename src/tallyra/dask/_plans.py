"""How a tracked Dask frame is made, so that it is built with only the columns a use needs.

Each frame holds a node: a Dask frame it was given (`Source`: wrapped data, a persisted frame,
the result of a sort, a groupby, ...), a column set from a Series' plan (`Put`), the rows a
plan's mask keeps (`Filter`), or a shuffle join (`Merge`). A use (a computed frame, a Series'
plan, a groupby) asks for some columns of some nodes; `build` walks the nodes from the uses to
their sources, each node asking its inputs for the columns it needs for the columns asked of
it (all asks of one node united), and then builds each node once, sources first. A column set
that no use reads is never computed, and a shuffle moves only the columns read after it, as
Dask's own optimizer does for untracked frames, whose steps it can see into.
"""

from __future__ import annotations

import uuid
from typing import Any, Dict, Iterable, List, Optional, Sequence, Set, Tuple

import dask.dataframe as dd
import numpy as np
import pandas as pd

from ._parts import (LEFT_KEY, RIGHT_KEY, VALUE, WORD, WORDS, Node, _after_merge, _kept_rows, _leaves,
                     _Plan, _put_column, words_of)
from ._trackers import TrackerState


def parts(columns: Iterable[str]) -> List[str]:
    """The partition's columns of data columns: each followed by its words."""
    return [x for c in columns for x in (c, words_of(c))]


class FrameNode:
    """One step of a frame's making; `columns` are the frame's columns in order."""

    columns: List[str]

    def __init__(self, columns: Sequence[str]) -> None:
        self.columns = list(columns)
        self.token = uuid.uuid4().hex  # names the node in plans' leaves
        self._meta: Optional[pd.DataFrame] = None

    def inputs(self) -> List["FrameNode"]:
        return []

    def asks(self, wanted: Set[str]) -> List[Tuple["FrameNode", Set[str]]]:
        """What the node needs of its inputs to give the columns `wanted`."""
        return []

    def make(self, wanted: Set[str], built: Dict[int, dd.DataFrame]) -> dd.DataFrame:
        """The node's partitions with (at least) the columns `wanted`, its inputs built."""
        raise NotImplementedError

    def order(self, wanted: Set[str]) -> List[str]:
        return [c for c in self.columns if c in wanted]

    def meta(self) -> pd.DataFrame:
        """The node's partitions on no rows (every column)."""
        if self._meta is None:
            self._meta = build([(self, set(self.columns))])[0]._meta
        return self._meta


def _select(ddf: dd.DataFrame, columns: List[str], have: Sequence[str]) -> dd.DataFrame:
    """`ddf` (whose data columns are `have`) with only `columns`, in their order."""
    return ddf if list(have) == columns else ddf[parts(columns)]


class Source(FrameNode):
    """A Dask frame as it is."""

    def __init__(self, ddf: dd.DataFrame, columns: Sequence[str]) -> None:
        super().__init__(columns)
        self.ddf = ddf
        self._meta = ddf._meta

    def make(self, wanted: Set[str], built: Dict[int, dd.DataFrame]) -> dd.DataFrame:
        return _select(self.ddf, self.order(wanted), self.columns)


def plan_asks(tree: Node, refs: Dict[str, FrameNode]) -> List[Tuple[FrameNode, Set[str]]]:
    """The columns a plan's leaves read of each frame node it refers to, in the order of refs."""
    asks: Dict[str, Set[str]] = {token: set() for token in refs}
    for _, token, column, _name in _leaves(tree).values():
        asks[token].add(column)
    return [(refs[token], columns) for token, columns in asks.items()]


def _plan_inputs(user: FrameNode, first: FrameNode, tree: Node, refs: Dict[str, FrameNode],
                 built: Dict[int, dd.DataFrame]) -> Tuple[_Plan, List[dd.DataFrame]]:
    """The plan's task object and its collections: `first`'s first, then those its leaves read."""
    nodes = {first.token: first}
    nodes.update(refs)
    return _Plan(tuple(nodes), tree, user.token), [built[id(n)] for n in nodes.values()]


class Put(FrameNode):
    """The parent with column `key` set to a Series' plan (`tree`, whose leaves read `refs`)."""

    def __init__(self, parent: FrameNode, key: str, tree: Node, refs: Dict[str, FrameNode],
                 state: TrackerState, columns: Sequence[str], value_meta: pd.DataFrame) -> None:
        super().__init__(columns)
        self.parent, self.key, self.tree, self.refs, self.state = parent, key, tree, refs, state
        self.value_meta = value_meta  # the Series' partition on no rows (VALUE, WORD)

    def meta(self) -> pd.DataFrame:
        if self._meta is None:
            meta = self.parent.meta().copy(deep=False)
            meta[self.key] = self.value_meta[VALUE].to_numpy()
            meta[words_of(self.key)] = self.value_meta[WORD].to_numpy()
            self._meta = meta
        return self._meta

    def inputs(self) -> List[FrameNode]:
        return [self.parent] + list(self.refs.values())

    def asks(self, wanted: Set[str]) -> List[Tuple[FrameNode, Set[str]]]:
        asks = [(self.parent, wanted - {self.key})]
        return asks + (plan_asks(self.tree, self.refs) if self.key in wanted else [])

    def make(self, wanted: Set[str], built: Dict[int, dd.DataFrame]) -> dd.DataFrame:
        parent = built[id(self.parent)]
        if self.key not in wanted:
            return parent
        plan, collections = _plan_inputs(self, self.parent, self.tree, self.refs, built)
        meta = _put_column(plan, self.state, self.key, *[c._meta for c in collections])
        return dd.map_partitions(_put_column, plan, self.state, self.key, *collections, meta=meta,
                                 align_dataframes=False)


class Constant(FrameNode):
    """The parent with column `key` set to one value, which carries no provenance (words 0)."""

    def __init__(self, parent: FrameNode, key: str, value: Any, columns: Sequence[str]) -> None:
        super().__init__(columns)
        self.parent, self.key, self.value = parent, key, value

    def inputs(self) -> List[FrameNode]:
        return [self.parent]

    def asks(self, wanted: Set[str]) -> List[Tuple[FrameNode, Set[str]]]:
        return [(self.parent, wanted - {self.key})]

    def make(self, wanted: Set[str], built: Dict[int, dd.DataFrame]) -> dd.DataFrame:
        parent = built[id(self.parent)]
        if self.key not in wanted:
            return parent
        return parent.assign(**{self.key: self.value, words_of(self.key): np.uint32(0)})


class Filter(FrameNode):
    """The parent's rows where a boolean Series' plan is True."""

    def __init__(self, parent: FrameNode, tree: Node, refs: Dict[str, FrameNode],
                 columns: Sequence[str]) -> None:
        super().__init__(columns)
        self.parent, self.tree, self.refs = parent, tree, refs
        self._meta = parent.meta()

    def inputs(self) -> List[FrameNode]:
        return [self.parent] + list(self.refs.values())

    def asks(self, wanted: Set[str]) -> List[Tuple[FrameNode, Set[str]]]:
        return [(self.parent, set(wanted))] + plan_asks(self.tree, self.refs)

    def make(self, wanted: Set[str], built: Dict[int, dd.DataFrame]) -> dd.DataFrame:
        plan, collections = _plan_inputs(self, self.parent, self.tree, self.refs, built)
        return dd.map_partitions(_kept_rows, plan, *collections, meta=collections[0]._meta,
                                 align_dataframes=False)


class Merge(FrameNode):
    """Dask's hash join of two frames (`left_columns` of the left node's, `right_columns` of
    the right's) on `keys`, each side's key words renamed apart, and then each partition's
    words as the tracked pandas merge makes them."""

    def __init__(self, left: FrameNode, left_columns: Sequence[str], right: FrameNode,
                 right_columns: Sequence[str], keys: List[str], how: str, npartitions: Any,
                 state: TrackerState) -> None:
        super().__init__(self.joined_columns(left_columns, right_columns, keys))
        self.left, self.right, self.keys, self.how = left, right, keys, how
        self.left_columns, self.right_columns = list(left_columns), list(right_columns)
        self.npartitions, self.state = npartitions, state
        # the columns both sides have (beside the keys): each side keeps them, so that the
        # merge gives them their suffixes whichever is read
        self.shared = self._shared(left_columns, right_columns, keys)

    @staticmethod
    def _shared(left: Sequence[str], right: Sequence[str], keys: List[str]) -> Set[str]:
        return (set(left) & set(right)) - set(keys)

    @classmethod
    def joined_columns(cls, left: Sequence[str], right: Sequence[str], keys: List[str]) -> List[str]:
        """The merge's columns, as pandas names them (suffixes _x and _y)."""
        shared = cls._shared(left, right, keys)
        return ([c + "_x" if c in shared else c for c in left] +
                [c + "_y" if c in shared else c for c in right if c not in keys])

    def _sides(self, wanted: Set[str]) -> Tuple[List[str], List[str]]:
        keep = set(self.keys) | self.shared
        left = [c for c in self.left_columns if c in keep or c in wanted or c + "_x" in wanted]
        right = [c for c in self.right_columns if c in keep or c in wanted or c + "_y" in wanted]
        return left, right

    def inputs(self) -> List[FrameNode]:
        return [self.left, self.right]

    def asks(self, wanted: Set[str]) -> List[Tuple[FrameNode, Set[str]]]:
        left, right = self._sides(wanted)
        return [(self.left, set(left)), (self.right, set(right))]

    def make(self, wanted: Set[str], built: Dict[int, dd.DataFrame]) -> dd.DataFrame:
        sides = []
        for node, columns, prefix in zip((self.left, self.right), self._sides(wanted),
                                         (LEFT_KEY, RIGHT_KEY)):
            ddf = built[id(node)][parts(columns)]
            sides.append(ddf.rename(columns={words_of(k): prefix + k for k in self.keys}))
        joined = sides[0].merge(sides[1], on=self.keys, how=self.how,
                                npartitions=self.npartitions, broadcast=False)
        columns = [c for c in joined._meta.columns if not c.startswith(WORDS)]
        meta = _after_merge(joined._meta, self.state, columns, self.keys)
        return joined.map_partitions(_after_merge, self.state, columns, self.keys, meta=meta)


def build(asks: Sequence[Tuple[FrameNode, Iterable[str]]]) -> List[dd.DataFrame]:
    """The Dask frames of the nodes asked, each with the columns asked of it (in the order of
    a list asked, else in the node's): every node they rest on built once, with the columns all
    its uses need."""
    order: List[FrameNode] = []  # inputs before the nodes that read them
    seen: Set[int] = set()
    for root, _ in asks:
        stack: List[Tuple[FrameNode, bool]] = [(root, False)]
        while stack:
            node, done = stack.pop()
            if done:
                order.append(node)
                continue
            if id(node) in seen:
                continue
            seen.add(id(node))
            stack.append((node, True))
            stack.extend((n, False) for n in reversed(node.inputs()))
    wanted: Dict[int, Set[str]] = {id(n): set() for n in order}
    for node, columns in asks:
        wanted[id(node)] |= set(columns)
    for node in reversed(order):  # every node's users before it
        for dep, columns in node.asks(wanted[id(node)]):
            wanted[id(dep)] |= columns
    built: Dict[int, dd.DataFrame] = {}
    have: Dict[int, List[str]] = {}
    for node in order:
        ddf = node.make(wanted[id(node)], built)
        columns = [c for c in ddf._meta.columns if not c.startswith(WORDS)]
        want = node.order(wanted[id(node)])
        built[id(node)] = _select(ddf, want, columns)  # no column past its last use
        have[id(node)] = want
    return [_select(built[id(node)],
                    list(columns) if isinstance(columns, list) else node.order(set(columns)),
                    have[id(node)])
            for node, columns in asks]
