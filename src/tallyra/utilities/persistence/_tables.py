"""What the SQL stores share: the records as the rows of their tables, and the rows read back as
the dicts of the read-back API. The tables and their columns are the same in every SQL store."""

from __future__ import annotations

import json
from datetime import datetime, timezone
from operator import attrgetter
from typing import Any, Dict, Iterable, Iterator, List, Mapping, Optional, Sequence, Tuple

from . import _arrays
from ._process import this_writer
from .storage import (ResultNode, ResultRow, StoredEdge, StoredLogStep, StoredNode,
                      scalar_list)

TABLES = ("pipelines", "sources", "nodes", "edges", "row_values", "pipeline_results", "log_steps")
# What a service keeps beside the runs: stores made before them lack these tables.
SERVICE_TABLES = ("uploads", "dashboard_records")

RUN_COLUMNS = ("id", "name", "status", "config", "git_commit", "tenant_id", "created_at",
               "completed_at", "writer_pid", "writer_host", "writer_process", "last_activity")
NODE_COLUMNS = ("pipeline_id", "fingerprint", "node_type", "operation", "table_name",
                "column_name", "pair_id", "is_protected", "entity_hash", "chain_hash", "metadata")
EDGE_COLUMNS = ("pipeline_id", "parent_fingerprint", "child_fingerprint", "input_position")
# The columns of a row value, read in one C call per record.
ROW_VALUE_COLUMNS = ("pipeline_id", "row_index", "fingerprint", "node_operation", "value",
                     "text_value", "column_name", "tenant_id")
row_value_fields = attrgetter(*ROW_VALUE_COLUMNS)
pipeline_id_of = attrgetter("pipeline_id")
RESULT_COLUMNS = ("pipeline_id", "row_key", "output_name", "fingerprint", "output_value",
                  "input_hash")
RESULT_NODE_COLUMNS = RESULT_COLUMNS + ("node_id", "scalars")
LOG_COLUMNS = ("pipeline_id", "step", "first_id", "count", "dropped", "node_type", "operation",
               "is_protected", "metadata", "table_name", "column_name", "pair_id", "inputs",
               "notes", "value_kind", "words", "input_ids", "offsets", "flat", "node_values",
               "source_values")
# A part of the log as the derivation reads it: its small columns (blobs are read in slices).
LOG_PART_COLUMNS = ("id", "first_id", "count", "node_type", "operation", "is_protected",
                    "metadata", "table_name", "column_name", "pair_id", "inputs", "notes",
                    "value_kind")
LOG_BLOBS = ("words", "input_ids", "offsets", "flat", "node_values", "source_values")


def now() -> datetime:
    return datetime.now(timezone.utc)


def time_text(when: datetime) -> str:
    """A time as the read-back API gives it: ISO 8601 in UTC, to the microsecond."""
    return when.astimezone(timezone.utc).isoformat(timespec="microseconds")


def run_ids(runs: Iterable[Any]) -> List[int]:
    """The run ids among `runs`; a record's run that is no id (None, or a stray value) names no
    run whose activity could be marked."""
    ids = []
    for run in runs:
        try:
            ids.append(int(run))
        except (TypeError, ValueError, OverflowError):
            pass
    return ids


# create_pipeline's default writer: the process that calls it.
THIS_PROCESS: Any = object()


def run_writer(writer: Any) -> Tuple[bool, Dict[str, Any]]:
    """Whether a run is written by this process, and its writer's "pid", "host" and "process":
    this process's for THIS_PROCESS, none for None (a writer that is not known), else as given
    (a client's, as it sends them to a service)."""
    if writer is THIS_PROCESS:
        return True, this_writer()
    if writer is None:
        return False, {"pid": None, "host": None, "process": None}
    return False, {"pid": writer.get("pid"), "host": writer.get("host"),
                   "process": writer.get("process")}


def counted_table(table: str) -> str:
    """`table` when count() may count it; ValueError for any other name."""
    if table not in TABLES + SERVICE_TABLES:
        raise ValueError(f"no table named {table!r}")
    return table


def where(conditions: Sequence[Tuple[str, Any]], mark: str) -> Tuple[str, List[Any]]:
    """" WHERE ..." over the conditions whose value is not None ("column = value" each), and
    its arguments; `mark` is the driver's placeholder."""
    parts = [(column, value) for column, value in conditions if value is not None]
    if not parts:
        return "", []
    return (" WHERE " + " AND ".join(f"{column} = {mark}" for column, _ in parts),
            [value for _, value in parts])


def results_sql(value: str, row_key: str, tenant_id: Optional[str], pipeline_id: Optional[int],
                mark: str) -> Tuple[str, List[Any]]:
    """The query of get_results: the results stored for `row_key` (of the runs of a tenant, of
    one run), oldest first; `value` is the expression of output_value."""
    sql = ("SELECT r.pipeline_id, r.row_key, r.output_name, r.fingerprint,"
           f" {value} AS output_value, r.input_hash FROM pipeline_results r")
    args: List[Any] = []
    if tenant_id is not None:
        sql += f" JOIN pipelines p ON p.id = r.pipeline_id AND p.tenant_id = {mark}"
        args.append(str(tenant_id))
    # +r.pipeline_id: a key's few results are found through its index, not among a run's
    # millions (SQLite's planner, without statistics, would take the run's index)
    rest, more = where([("r.row_key", str(row_key)),
                        ("+r.pipeline_id", None if pipeline_id is None else int(pipeline_id))],
                       mark)
    return sql + rest + " ORDER BY r.id", args + more


UPLOAD_COLUMNS = ("id", "tenant_id", "model_name", "model_version", "created_at")
RECORD_COLUMNS = ("id", "tenant_id", "pipeline_id", "created_at", "body")


def uploads_sql(tenant_id: Optional[str], mark: str) -> Tuple[str, List[Any]]:
    rest, args = where([("tenant_id", None if tenant_id is None else str(tenant_id))], mark)
    return f"SELECT {', '.join(UPLOAD_COLUMNS)} FROM uploads{rest} ORDER BY id", args


def upload_sql(mark: str) -> str:
    return f"SELECT {', '.join(UPLOAD_COLUMNS)}, body FROM uploads WHERE id = {mark}"


def records_sql(tenant_id: Optional[str], pipeline_id: Optional[int],
                mark: str) -> Tuple[str, List[Any]]:
    rest, args = where([("tenant_id", None if tenant_id is None else str(tenant_id)),
                        ("pipeline_id", None if pipeline_id is None else int(pipeline_id))], mark)
    return f"SELECT {', '.join(RECORD_COLUMNS)} FROM dashboard_records{rest} ORDER BY id", args


def body_text(body: Mapping[str, Any]) -> str:
    """An upload's or a record's body as it is kept: JSON text."""
    return json.dumps(body, default=str)


def bodies_read(rows: List[Dict[str, Any]]) -> List[Dict[str, Any]]:
    for row in rows:
        row["body"] = json.loads(row["body"])
    return rows


# -- records as rows -----------------------------------------------------------------------------

def node_row(n: StoredNode) -> Tuple[Any, ...]:
    return (n.pipeline_id, int(n.fingerprint), n.node_type, n.operation, n.table_name,
            n.column_name, n.pair_id, bool(n.is_protected), n.entity_hash, n.chain_hash,
            None if n.metadata is None else json.dumps(n.metadata, default=str))


def edge_row(e: StoredEdge) -> Tuple[Any, ...]:
    return (e.pipeline_id, int(e.parent_fingerprint), int(e.child_fingerprint),
            int(e.input_position))


def resolved_edge_row(edge: Sequence[Any]) -> Tuple[int, int, int]:
    """(parent id, child id, position) of a resolved edge."""
    parent, child, position = edge
    return int(parent), int(child), int(position)


def result_rows(run: int, results: Iterable[ResultRow]) -> Iterator[Tuple[Any, ...]]:
    return ((run, *result) for result in results)


def result_node_rows(run: int, results: Sequence[ResultRow],
                     nodes: Sequence[ResultNode]) -> Iterator[Tuple[Any, ...]]:
    """The results, each with the id of its node and its scalar steps as JSON text. ValueError
    unless there is one node per result."""
    if len(nodes) != len(results):
        raise ValueError(f"{len(results)} results but {len(nodes)} result nodes")
    texts: Dict[int, Tuple[Any, Optional[str]]] = {}  # an output's rows share its steps

    def text(scalars: Any) -> Optional[str]:
        if not scalars:
            return None
        known = texts.get(id(scalars))
        if known is None or known[0] is not scalars:
            known = texts[id(scalars)] = (scalars, json.dumps(scalar_list(scalars)))
        return known[1]

    return ((run, *result, None if node is None else int(node), text(scalars))
            for result, (node, scalars) in zip(results, nodes))


def joined(blobs: Sequence[Any]) -> Any:
    """Blobs one after the other; a lone one as it is, without a copy."""
    present = [b for b in blobs if len(b)]
    return present[0] if len(present) == 1 else b"".join(present)


def log_row(run: int, r: StoredLogStep) -> Tuple[Any, ...]:
    notes = None
    if r.has_notes:
        notes = json.dumps({"names": r.names, "params": _arrays.plain(r.params),
                            "scalars": r.scalars, "source_kinds": r.source_kinds,
                            "source_sizes": [len(b) for b in r.source_values]})
    return (run, int(r.step), int(r.first_id), int(r.count), int(r.dropped), r.node_type,
            r.operation, bool(r.is_protected),
            None if r.metadata is None else _arrays.json_text(r.metadata), r.table_name,
            r.column_name, None if r.pair_id is None else int(r.pair_id),
            None if r.inputs is None else json.dumps(r.inputs), notes, r.value_kind, r.words,
            r.input_ids, r.offsets, r.flat, r.values, joined(r.source_values))


def checked_log(steps: Sequence[StoredLogStep]) -> None:
    for record in steps:
        record.check()


def log_rows(run: int, steps: Sequence[StoredLogStep],
             part_nodes: int) -> Iterator[Tuple[Any, ...]]:
    """The rows of the log's steps, a step in parts of at most `part_nodes` nodes; one part in
    memory at a time. Each part keeps its own run, or takes `run`."""
    for record in steps:
        for part in record.parts(part_nodes):
            yield log_row(run if part.pipeline_id is None else int(part.pipeline_id), part)


def log_runs(run: int, steps: Sequence[StoredLogStep]) -> set:
    return {run} | {int(r.pipeline_id) for r in steps if r.pipeline_id is not None}


# -- rows read back ------------------------------------------------------------------------------

def sources_read(rows: List[Dict[str, Any]]) -> List[Dict[str, Any]]:
    for row in rows:
        row["is_protected"] = bool(row["is_protected"])
    return rows


def nodes_read(rows: List[Dict[str, Any]]) -> List[Dict[str, Any]]:
    for row in rows:
        row["is_protected"] = bool(row["is_protected"])
        row["metadata"] = None if row["metadata"] is None else json.loads(row["metadata"])
    return rows
