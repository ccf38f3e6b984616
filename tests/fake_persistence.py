"""A persistence package of another make, for the tests: it offers exactly the operations the
tracker may call on a persistence package, records every call with its arguments, and its records
take keywords only and show no attributes, so that a caller that builds them by position or
reads them back fails."""

from __future__ import annotations

import sys
import types
from typing import Any, Dict, List, Optional, Tuple


class Record:
    """A record built by keyword only; what it was given is readable by the tests alone."""

    kind = "Record"

    def __init__(self, **fields: Any) -> None:
        object.__setattr__(self, "_given", dict(fields))

    def __getattr__(self, name: str) -> Any:
        raise AttributeError(f"{self.kind} records are not read back ({name})")

    def __setattr__(self, name: str, value: Any) -> None:
        raise AttributeError(f"{self.kind} records are not changed ({name})")

    def __eq__(self, other: Any) -> bool:
        return type(other) is type(self) and given(other) == given(self)

    def __repr__(self) -> str:
        return f"{self.kind}({given(self)})"


def given(record: Record) -> Dict[str, Any]:
    return object.__getattribute__(record, "_given")


class FakePersistence:
    """The two modules, and the log of calls made on them (name, positional args, keywords)."""

    def __init__(self) -> None:
        self.calls: List[Tuple[str, tuple, dict]] = []
        self.raising: Dict[str, BaseException] = {}  # operation name -> what it raises
        self.next_run = 1
        self.stored_words: Dict[int, int] = {}  # word -> node id, across store_nodes calls
        self.stats: Any = {"nodes_written": 0}
        calls = self.calls
        fake = self

        def call(name: str, *args: Any, **kwargs: Any) -> None:
            calls.append((name, args, kwargs))
            if name in fake.raising:
                raise fake.raising[name]

        class StoredNode(Record):
            kind = "StoredNode"

        class StoredEdge(Record):
            kind = "StoredEdge"

        class StoredRowValue(Record):
            kind = "StoredRowValue"

        class HostedStorage:
            def __init__(self, **kwargs: Any) -> None:
                call("HostedStorage", **kwargs)

            def connect(self) -> None:
                call("connect")

            def create_pipeline(self, **kwargs: Any) -> int:
                call("create_pipeline", **kwargs)
                run, fake.next_run = fake.next_run, fake.next_run + 1
                return run

            def complete_pipeline(self, pipeline_id: int, **kwargs: Any) -> None:
                call("complete_pipeline", pipeline_id, **kwargs)

            def disconnect(self) -> None:
                call("disconnect")

            def store_nodes(self, nodes: List[Record]) -> None:
                call("store_nodes", list(nodes))
                for node in nodes:
                    fake.stored_words.setdefault(given(node)["fingerprint"],
                                                 100 + len(fake.stored_words))

            def get_fingerprint_node_map(self, pipeline_id: int) -> Dict[int, int]:
                call("get_fingerprint_node_map", pipeline_id)
                return dict(fake.stored_words)

            def store_edges_resolved(self, edges: List[tuple]) -> None:
                call("store_edges_resolved", list(edges))

        class WriterConfig:
            def __init__(self, **kwargs: Any) -> None:
                call("WriterConfig", **kwargs)

        class AsyncWriter:
            def __init__(self, *args: Any) -> None:
                call("AsyncWriter", *args)

            def start(self) -> None:
                call("start")

            def register_source(self, *args: Any) -> None:
                call("register_source", *args)

            def write_node(self, node: Record) -> None:
                call("write_node", node)

            def write_edges(self, edges: List[Record]) -> None:
                call("write_edges", list(edges))

            def write_row_values(self, values: List[Record]) -> None:
                call("write_row_values", values)

            def flush(self, **kwargs: Any) -> Optional[bool]:
                call("flush", **kwargs)
                return None

            def stop(self) -> None:
                call("stop")

            def get_stats(self) -> Any:
                call("get_stats")
                return fake.stats

        self.package = types.ModuleType("tallyra.utilities.persistence")
        self.storage = types.ModuleType("tallyra.utilities.persistence.storage")
        for name, value in (("HostedStorage", HostedStorage), ("AsyncWriter", AsyncWriter),
                            ("WriterConfig", WriterConfig), ("storage", self.storage)):
            setattr(self.package, name, value)
        for cls in (StoredNode, StoredEdge, StoredRowValue):
            setattr(self.storage, cls.kind, cls)
        self.package.__path__ = []  # a package, so that its submodule may be imported

    def install(self, monkeypatch: Any) -> None:
        monkeypatch.setitem(sys.modules, "tallyra.utilities.persistence", self.package)
        monkeypatch.setitem(sys.modules, "tallyra.utilities.persistence.storage", self.storage)

    def named(self, *names: str) -> List[Tuple[str, tuple, dict]]:
        """The calls of these operations, in order."""
        return [c for c in self.calls if c[0] in names]

    def clear(self) -> None:
        del self.calls[:]
