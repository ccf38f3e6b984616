"""PostgresStorage: the same store as SQLiteStorage in a PostgreSQL database (psycopg 3)."""

from __future__ import annotations

import json
import threading
from contextlib import contextmanager
from datetime import datetime
from typing import (Any, Callable, Dict, Iterable, Iterator, List, Mapping, Optional, Sequence,
                    Set, Tuple, TypeVar)

import numpy as np

from . import _arrays, _tables
from ._derivation import read_derivation
from ._process import judged_status
from .storage import (ResolvedEdge, ResultNode, ResultRow, StoredEdge, StoredLogStep, StoredNode,
                      StoredRowValue)

# The tables of SQLiteStorage, in PostgreSQL's types. JSON stays TEXT: JSONB refuses the NaN and
# Infinity that constants and parameters may hold, and the texts are only ever read whole.
SCHEMA = """
CREATE TABLE IF NOT EXISTS pipelines (
    id             BIGSERIAL PRIMARY KEY,
    name           TEXT NOT NULL,
    status         TEXT NOT NULL,
    config         TEXT,
    git_commit     TEXT,
    tenant_id      TEXT,
    created_at     TIMESTAMPTZ NOT NULL,
    completed_at   TIMESTAMPTZ,
    writer_pid     BIGINT,
    writer_host    TEXT,
    writer_process TEXT,
    last_activity  TIMESTAMPTZ
);
CREATE TABLE IF NOT EXISTS sources (
    id           BIGSERIAL PRIMARY KEY,
    pipeline_id  BIGINT REFERENCES pipelines(id),
    pair_id      BIGINT NOT NULL,
    table_name   TEXT NOT NULL,
    column_name  TEXT NOT NULL,
    is_protected BOOLEAN NOT NULL,
    UNIQUE (pipeline_id, pair_id, table_name, column_name)
);
CREATE TABLE IF NOT EXISTS nodes (
    id           BIGSERIAL PRIMARY KEY,
    pipeline_id  BIGINT REFERENCES pipelines(id),
    fingerprint  BIGINT NOT NULL,
    node_type    TEXT NOT NULL,
    operation    TEXT NOT NULL,
    table_name   TEXT,
    column_name  TEXT,
    pair_id      BIGINT,
    is_protected BOOLEAN NOT NULL,
    entity_hash  BIGINT,
    chain_hash   BIGINT,
    metadata     TEXT,
    UNIQUE (pipeline_id, fingerprint)
);
CREATE TABLE IF NOT EXISTS edges (
    id                 BIGSERIAL PRIMARY KEY,
    pipeline_id        BIGINT REFERENCES pipelines(id),
    parent_fingerprint BIGINT NOT NULL,
    child_fingerprint  BIGINT NOT NULL,
    input_position     BIGINT NOT NULL,
    UNIQUE (pipeline_id, parent_fingerprint, child_fingerprint, input_position)
);
CREATE TABLE IF NOT EXISTS row_values (
    id             BIGSERIAL PRIMARY KEY,
    pipeline_id    BIGINT,
    row_index      BIGINT NOT NULL,
    fingerprint    BIGINT NOT NULL,
    node_operation TEXT NOT NULL,
    value          DOUBLE PRECISION,
    text_value     TEXT,
    column_name    TEXT,
    tenant_id      TEXT
);
CREATE TABLE IF NOT EXISTS pipeline_results (
    id           BIGSERIAL PRIMARY KEY,
    pipeline_id  BIGINT REFERENCES pipelines(id),
    row_key      TEXT NOT NULL,
    output_name  TEXT NOT NULL,
    fingerprint  BIGINT NOT NULL,
    output_value DOUBLE PRECISION,
    input_hash   TEXT,
    node_id      BIGINT,
    scalars      TEXT
);
CREATE TABLE IF NOT EXISTS log_steps (
    id            BIGSERIAL PRIMARY KEY,
    pipeline_id   BIGINT REFERENCES pipelines(id),
    step          BIGINT NOT NULL,
    first_id      BIGINT NOT NULL,
    count         BIGINT NOT NULL,
    dropped       BIGINT NOT NULL,
    node_type     TEXT NOT NULL,
    operation     TEXT NOT NULL,
    is_protected  BOOLEAN NOT NULL,
    metadata      TEXT,
    table_name    TEXT,
    column_name   TEXT,
    pair_id       BIGINT,
    inputs        TEXT,
    notes         TEXT,
    value_kind    TEXT,
    words         BYTEA NOT NULL,
    input_ids     BYTEA NOT NULL,
    offsets       BYTEA NOT NULL,
    flat          BYTEA NOT NULL,
    node_values   BYTEA NOT NULL,
    source_values BYTEA NOT NULL,
    UNIQUE (pipeline_id, first_id)
);
-- The log's blobs are kept out of line and uncompressed, so that substring() fetches only the
-- chunks that hold a slice instead of decompressing the blob up to it.
ALTER TABLE log_steps ALTER COLUMN words SET STORAGE EXTERNAL,
                      ALTER COLUMN input_ids SET STORAGE EXTERNAL,
                      ALTER COLUMN offsets SET STORAGE EXTERNAL,
                      ALTER COLUMN flat SET STORAGE EXTERNAL,
                      ALTER COLUMN node_values SET STORAGE EXTERNAL,
                      ALTER COLUMN source_values SET STORAGE EXTERNAL;
-- What a reference service keeps beside the runs: uploaded model validations and the
-- dashboard records of runs, each a JSON document of one tenant.
CREATE TABLE IF NOT EXISTS uploads (
    id            BIGSERIAL PRIMARY KEY,
    tenant_id     TEXT,
    model_name    TEXT NOT NULL,
    model_version TEXT NOT NULL,
    created_at    TIMESTAMPTZ NOT NULL,
    body          TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS dashboard_records (
    id          BIGSERIAL PRIMARY KEY,
    tenant_id   TEXT,
    pipeline_id BIGINT,
    created_at  TIMESTAMPTZ NOT NULL,
    body        TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS results_by_row_key ON pipeline_results (row_key);
CREATE INDEX IF NOT EXISTS results_by_pipeline ON pipeline_results (pipeline_id);
CREATE INDEX IF NOT EXISTS row_values_by_row ON row_values (pipeline_id, row_index);
CREATE INDEX IF NOT EXISTS pipelines_by_tenant ON pipelines (tenant_id);
"""
# What a store made by this version holds; one that lacks any of it (a store of an earlier
# version) is completed on connect. Every statement of SCHEMA may run again.
_RELATIONS = _tables.TABLES + _tables.SERVICE_TABLES + ("pipelines_by_tenant",)

# Column types as COPY (FORMAT BINARY) names them.
_TYPES = {
    "row_values": ("int8", "int8", "int8", "text", "float8", "text", "text", "text"),
    "pipeline_results": ("int8", "text", "text", "int8", "float8", "text", "int8", "text"),
    "log_steps": ("int8", "int8", "int8", "int8", "int8", "text", "text", "bool", "text", "text",
                  "text", "int8", "text", "text", "text", "bytea", "bytea", "bytea", "bytea",
                  "bytea", "bytea"),
}
# Nodes per stored row of the log, as in SQLiteStorage.
LOG_PART_NODES = 1 << 16
# Batches of nodes or edges at least this large go through COPY into a temporary table and one
# INSERT ... ON CONFLICT DO NOTHING; smaller ones are inserted row by row in one pipeline.
_COPY_FROM = 64
# The advisory lock (two keys) that makes one connection at a time create the schema, and the
# first key of those that make one at a time write a run's log.
_SCHEMA_LOCK = (0x7461, 1)
_LOG_LOCK = 0x7462

T = TypeVar("T")

# The part of the log that holds a node, with the node's word and, where the value kind is a
# number dtype ("<f8", "|b1", "<M8[ns]": its item size the digits after the type letter), its
# value.
# substring() takes int offsets: the node's position is capped at the part's count, as a node
# past the part is not in it.
_ITEM_SIZE = r"substring(value_kind FROM '^[<>|=][a-zA-Z]([0-9]+)')::int"
_POSITION = "LEAST(%(node)s - first_id, count)::int"
_PART_SQL = (
    f"SELECT {', '.join(_tables.LOG_PART_COLUMNS)},"
    f" substring(words FROM {_POSITION} * 4 + 1 FOR 4),"
    f" substring(node_values FROM {_POSITION} * {_ITEM_SIZE} + 1 FOR {_ITEM_SIZE})"
    " FROM log_steps WHERE pipeline_id = %(run)s AND first_id <= %(node)s"
    " ORDER BY first_id DESC LIMIT 1")


def _psycopg() -> Any:
    try:
        import psycopg
    except ImportError as e:  # the library needs it only for this store
        raise ImportError('PostgresStorage needs psycopg 3: pip install "psycopg[binary]"') from e
    return psycopg


def _time_text(when: Optional[datetime]) -> Optional[str]:
    return None if when is None else _tables.time_text(when)


class _LogReader:
    """The log of a PostgreSQL store, for the derivation's walk: each slice of a blob is read
    with substring(), so that a node costs a few small reads, whatever the size of its step."""

    def __init__(self, conn: Any) -> None:
        self.conn = conn

    def has_log(self) -> bool:
        return self.conn.execute("SELECT to_regclass('log_steps') IS NOT NULL").fetchone()[0]

    def result(self, run: int, key: str, output: Optional[str]) -> Optional[Tuple[Any, ...]]:
        sql = ("SELECT output_name, NULLIF(output_value, 'NaN'), node_id, scalars"
               " FROM pipeline_results WHERE +pipeline_id = %s AND row_key = %s")
        args: List[Any] = [run, key]
        if output is not None:
            sql += " AND output_name = %s"
            args.append(str(output))
        return self.conn.execute(sql + " ORDER BY id LIMIT 1", args).fetchone()

    def part_at(self, run: int, node_id: int) -> Optional[Tuple[Any, ...]]:
        # With the part, the node's word and (for a number kind) its value: the walk reads
        # them next, and each read is a round trip.
        row = self.conn.execute(_PART_SQL, {"run": run, "node": node_id}).fetchone()
        if row is None:
            return None
        first_id, count, kind = row[1], row[2], row[12]
        i = node_id - first_id
        known: Dict[Tuple[str, int, int], bytes] = {}
        if 0 <= i < count:
            word, value = row[13], row[14]
            if word is not None and len(word) == 4:
                known["words", 4 * i, 4] = bytes(word)
            if value is not None and kind is not None and kind != _arrays.JSON:
                try:
                    size = np.dtype(kind).itemsize
                except TypeError:  # no kind of ours: the walk's own read will say so
                    size = -1
                if len(value) == size:
                    known["node_values", size * i, size] = bytes(value)
        return (*row[:13], known)

    def read(self, part_id: int, column: str, offset: int, size: int) -> bytes:
        if column not in _tables.LOG_BLOBS:
            raise ValueError(f"no blob named {column!r}")
        row = self.conn.execute(f"SELECT substring({column} FROM %s FOR %s) FROM log_steps"
                                " WHERE id = %s", (offset + 1, size, part_id)).fetchone()
        data = b"" if row is None or row[0] is None else bytes(row[0])
        if len(data) != size:
            raise _psycopg().DataError(f"log row {part_id}: {column} is shorter than its "
                                       "record says")
        return data

    def close(self) -> None:
        pass


class PostgresStorage:
    """A store in a PostgreSQL database, given by a libpq URL
    ("postgresql://user:password@host:port/database"; a schema other than the default one can
    be chosen with "?options=-csearch_path%3Dname"). The tables, the write operations and the
    read-back API are SQLiteStorage's; bulk writes (row values, results, the log, large batches
    of nodes and edges) go through COPY. Every batch is written in one transaction; one
    connection serves all threads, under a lock, and is opened again when the server dropped it.

    The schema is created on connect when it is missing. `read_only=True` (or
    `PostgresStorage.open_for_reading(url)`) creates nothing and refuses writes; the session is
    read-only too.

    A run written by a process that ended without completing it is read back with the status
    "abandoned", as in SQLiteStorage: on the writer's host when its process is gone, elsewhere
    when it wrote nothing for `abandoned_after` seconds (default one hour)."""

    def __init__(self, url: str, *, read_only: bool = False, abandoned_after: float = 3600.0,
                 connect_timeout: float = 10.0) -> None:
        if not isinstance(url, str):
            raise TypeError(f"url must be a str, not {type(url).__name__}")
        if not url.startswith(("postgresql://", "postgres://")):
            raise ValueError("url must be a postgresql:// URL")
        if isinstance(abandoned_after, bool) or not isinstance(abandoned_after, (int, float)):
            raise TypeError("abandoned_after must be a number of seconds")
        if not abandoned_after > 0:
            raise ValueError("abandoned_after must be positive")
        self.url = url
        self.read_only = bool(read_only)
        self.abandoned_after = float(abandoned_after)
        self.connect_timeout = connect_timeout
        self._conn: Any = None
        self._connected = False  # between connect() and disconnect(), whatever the session's state
        self._lock = threading.Lock()
        self._current_pipeline: Optional[int] = None  # the run that sources are registered in
        self._open_runs: Set[int] = set()  # runs this storage created and has not completed
        self._temp_tables: Set[str] = set()  # made in this session

    @classmethod
    def open_for_reading(cls, url: str, **kwargs: Any) -> "PostgresStorage":
        """The store at `url`, connected for reading only."""
        storage = cls(url, read_only=True, **kwargs)
        storage.connect()
        return storage

    def __repr__(self) -> str:
        # the URL may hold a password
        return f"PostgresStorage(<{self._where()}>, read_only={self.read_only})"

    def _where(self) -> str:
        rest = self.url.partition("://")[2]
        return rest.rpartition("@")[2].partition("?")[0]

    # -- life cycle -----------------------------------------------------------------------------

    def connect(self) -> None:
        with self._lock:
            if self._conn is None:
                self._conn = self._open()
            self._connected = True

    def _open(self) -> Any:
        psycopg = _psycopg()
        conn = psycopg.connect(self.url, autocommit=True,
                               connect_timeout=max(1, int(self.connect_timeout)))
        try:
            if self.read_only:
                conn.execute("SET default_transaction_read_only = on")
            else:
                self._create_schema(conn)
        except BaseException:
            conn.close()
            raise
        self._temp_tables = set()
        return conn

    @staticmethod
    def _create_schema(conn: Any) -> None:
        present = conn.execute("SELECT count(to_regclass(t)) FROM unnest(%s::text[]) AS t",
                               (list(_RELATIONS),)).fetchone()[0]
        if present == len(_RELATIONS):
            return  # no DDL, whose locks would wait for every other session's reads
        with conn.transaction():
            # two stores connecting at once would both create the tables
            conn.execute("SELECT pg_advisory_xact_lock(%s::int, %s::int)", _SCHEMA_LOCK)
            conn.execute(SCHEMA)

    def disconnect(self) -> None:
        with self._lock:
            self._connected = False
            if self._conn is not None:
                self._conn.close()
                self._conn = None

    def __enter__(self) -> "PostgresStorage":
        self.connect()
        return self

    def __exit__(self, *exc: Any) -> None:
        self.disconnect()

    def _db(self) -> Any:
        """The connection (called with the lock held); opened again when the server or the
        network dropped it, so that a long-lived storage outlives a server restart."""
        if not self._connected:
            raise RuntimeError("the storage is not connected: call connect() first")
        if self._conn is None or self._conn.broken:
            if self._conn is not None:
                self._conn.close()
                self._conn = None
            self._conn = self._open()  # should this fail, the next call tries again
        return self._conn

    def _writable_db(self) -> Any:
        if self.read_only:
            raise RuntimeError(f"the store at {self._where()} is open for reading only")
        return self._db()

    @contextmanager
    def _transaction(self, runs: Iterable[Any] = ()) -> Iterator[Any]:
        """A cursor, under the lock, inside one transaction: committed when the block ends,
        rolled back if it raises. The transaction also marks `runs`, and every run this storage
        has open, as active now: one update, whatever the number of rows."""
        with self._lock:
            conn = self._writable_db()
            try:
                with conn.transaction(), conn.cursor() as cur:
                    yield cur
                    active = _tables.run_ids(self._open_runs.union(runs))
                    if active:
                        cur.execute("UPDATE pipelines SET last_activity = %s WHERE id = ANY(%s)",
                                    (_tables.now(), active))
            except BaseException:
                self._temp_tables.clear()  # any made in this transaction are gone
                raise

    def _read(self, read: Callable[[Any], T]) -> T:
        with self._lock:
            conn = self._db()
            with conn.transaction():  # one snapshot for the whole read
                return read(conn)

    def _query(self, sql: str, args: Sequence[Any] = ()) -> List[Dict[str, Any]]:
        def read(conn: Any) -> List[Dict[str, Any]]:
            cursor = conn.execute(sql, args)
            names = [d.name for d in cursor.description]
            return [dict(zip(names, row)) for row in cursor.fetchall()]
        return self._read(read)

    def _query_if(self, sql: str, args: Sequence[Any] = ()) -> List[Dict[str, Any]]:
        """As _query, but no rows from a store of an earlier version, read as it is, that lacks
        the table."""
        try:
            rows = self._query(sql, args)
        except _psycopg().errors.UndefinedTable:
            if self.read_only:
                return []
            raise
        for row in rows:
            row["created_at"] = _time_text(row["created_at"])
        return rows

    # -- bulk helpers -------------------------------------------------------------------------------

    @staticmethod
    def _copy(cur: Any, table: str, columns: Sequence[str], rows: Iterable[Sequence[Any]],
              types: Optional[Sequence[str]] = None) -> None:
        """COPY of `rows` into `table`: binary when the column types are given, else text."""
        binary = types is not None
        sql = f"COPY {table} ({', '.join(columns)}) FROM STDIN"
        if binary:
            sql += " (FORMAT BINARY)"
        with cur.copy(sql) as copy:
            if binary:
                copy.set_types(types)
            write = copy.write_row
            for row in rows:
                write(row)

    def _temp_table(self, cur: Any, name: str, like: str, columns: Sequence[str]) -> None:
        """A table of this session, emptied at every commit: the rows of a batch, in the order
        given (seq), with the columns of `like` that are named."""
        if name in self._temp_tables:
            return
        # Both statements are no-ops for a table made earlier in the session: one made in a
        # transaction that was rolled back is gone, and forgotten (see _transaction).
        cur.execute(f"CREATE TEMP TABLE IF NOT EXISTS {name} ON COMMIT DELETE ROWS AS"
                    f" SELECT {', '.join(columns)} FROM {like} WITH NO DATA")
        cur.execute(f"ALTER TABLE {name} ADD COLUMN IF NOT EXISTS seq BIGINT"
                    " GENERATED ALWAYS AS IDENTITY")
        self._temp_tables.add(name)

    def _insert_ignoring(self, cur: Any, table: str, columns: Sequence[str],
                         rows: List[Tuple[Any, ...]]) -> None:
        """INSERT ... ON CONFLICT DO NOTHING of `rows` in their order: a row equal in the
        table's unique key to one stored, or to one before it in `rows`, is left out."""
        names = ", ".join(columns)
        if len(rows) < _COPY_FROM:
            cur.executemany(f"INSERT INTO {table} ({names}) VALUES"
                            f" ({', '.join(['%s'] * len(columns))}) ON CONFLICT DO NOTHING", rows)
            return
        temp = f"tallyra_in_{table}"
        self._temp_table(cur, temp, table, columns)
        self._copy(cur, temp, columns, rows)
        cur.execute(f"INSERT INTO {table} ({names}) SELECT {names} FROM {temp} ORDER BY seq"
                    " ON CONFLICT DO NOTHING")
        cur.execute(f"TRUNCATE {temp}")  # a later batch in this transaction starts afresh

    # -- runs and sources -------------------------------------------------------------------------

    def create_pipeline(self, pipeline_name: str = "unnamed", config: Optional[Dict[str, Any]] = None,
                        git_commit: Optional[str] = None, tenant_id: Optional[str] = None, *,
                        writer: Any = _tables.THIS_PROCESS) -> int:
        """A new run, "running", written by this process unless `writer` names another, as in
        SQLiteStorage.create_pipeline."""
        if not isinstance(pipeline_name, str):
            raise TypeError(f"pipeline_name must be a str, not {type(pipeline_name).__name__}")
        config_text = None if config is None else json.dumps(config)
        ours, writer = _tables.run_writer(writer)
        now = _tables.now()
        with self._lock:
            conn = self._writable_db()
            pipeline_id = int(conn.execute(
                "INSERT INTO pipelines (name, status, config, git_commit, tenant_id, created_at,"
                " writer_pid, writer_host, writer_process, last_activity)"
                " VALUES (%s, 'running', %s, %s, %s, %s, %s, %s, %s, %s) RETURNING id",
                (pipeline_name, config_text, git_commit, tenant_id, now, writer["pid"],
                 writer["host"], writer["process"], now)).fetchone()[0])
            if ours:
                self._current_pipeline = pipeline_id
                self._open_runs.add(pipeline_id)
        return pipeline_id

    def complete_pipeline(self, pipeline_id: int, status: str = "completed") -> None:
        now = _tables.now()
        with self._lock:
            self._writable_db().execute(
                "UPDATE pipelines SET status = %s, completed_at = %s, last_activity = %s"
                " WHERE id = %s", (str(status), now, now, int(pipeline_id)))
            self._open_runs.discard(int(pipeline_id))

    def heartbeat(self, pipeline_ids: Iterable[int] = ()) -> None:
        """Marks the runs this storage has open, and `pipeline_ids`, as active now, as any write
        does (see SQLiteStorage.heartbeat)."""
        with self._transaction(pipeline_ids):
            pass

    def register_source(self, pair_id: int, table: str, column: str, is_protected: bool = False,
                        *, pipeline_id: Optional[int] = None) -> None:
        """A source column of `pipeline_id`, by default of the run this storage created last."""
        run = self._current_pipeline if pipeline_id is None else int(pipeline_id)
        # a run named by its writer elsewhere is marked active; this storage's own open runs
        # are marked by every write
        with self._transaction(() if pipeline_id is None else (run,)) as cur:
            cur.execute("INSERT INTO sources (pipeline_id, pair_id, table_name, column_name,"
                        " is_protected) VALUES (%s, %s, %s, %s, %s)"
                        " ON CONFLICT (pipeline_id, pair_id, table_name, column_name)"
                        " DO UPDATE SET is_protected = EXCLUDED.is_protected",
                        (run, int(pair_id), str(table), str(column), bool(is_protected)))

    # -- writes ---------------------------------------------------------------------------------

    def store_nodes(self, nodes: Sequence[StoredNode]) -> None:
        # A run keeps one node per fingerprint: the first one written.
        rows = list(map(_tables.node_row, nodes))
        with self._transaction(set(map(_tables.pipeline_id_of, nodes))) as cur:
            self._insert_ignoring(cur, "nodes", _tables.NODE_COLUMNS, rows)

    def store_edges(self, edges: Sequence[StoredEdge]) -> None:
        rows = list(map(_tables.edge_row, edges))
        with self._transaction(set(map(_tables.pipeline_id_of, edges))) as cur:
            self._insert_ignoring(cur, "edges", _tables.EDGE_COLUMNS, rows)

    def store_edges_resolved(self, edges: Sequence[ResolvedEdge]) -> None:
        # Node ids name their run and fingerprints; edges are kept by fingerprint.
        rows = list(map(_tables.resolved_edge_row, edges))
        resolve = ("INSERT INTO edges (pipeline_id, parent_fingerprint, child_fingerprint,"
                   " input_position) SELECT c.pipeline_id, p.fingerprint, c.fingerprint, {pos}"
                   " FROM {source} JOIN nodes p ON p.id = {parent} JOIN nodes c ON c.id = {child}"
                   " {order} ON CONFLICT DO NOTHING")
        with self._transaction() as cur:
            if len(rows) < _COPY_FROM:
                cur.executemany(resolve.format(pos="%s::bigint", source="(SELECT 1) AS one",
                                               parent="%s", child="%s", order=""),
                                [(pos, parent, child) for parent, child, pos in rows])
                return
            temp = "tallyra_in_resolved_edges"
            if temp not in self._temp_tables:
                cur.execute(f"CREATE TEMP TABLE IF NOT EXISTS {temp} (parent BIGINT, child BIGINT,"
                            " pos BIGINT, seq BIGINT GENERATED ALWAYS AS IDENTITY)"
                            " ON COMMIT DELETE ROWS")
                self._temp_tables.add(temp)  # forgotten with a failed transaction
            self._copy(cur, temp, ("parent", "child", "pos"), rows)
            cur.execute(resolve.format(pos="t.pos", source=f"{temp} t", parent="t.parent",
                                       child="t.child", order="ORDER BY t.seq"))
            cur.execute(f"TRUNCATE {temp}")

    def store_row_values(self, values: Sequence[StoredRowValue]) -> None:
        with self._transaction(set(map(_tables.pipeline_id_of, values))) as cur:
            self._copy(cur, "row_values", _tables.ROW_VALUE_COLUMNS,
                       map(_tables.row_value_fields, values), _TYPES["row_values"])

    def store_results(self, pipeline_id: int, results: Sequence[ResultRow]) -> None:
        run = int(pipeline_id)
        with self._transaction((run,)) as cur:
            self._copy(cur, "pipeline_results", _tables.RESULT_COLUMNS,
                       _tables.result_rows(run, results), _TYPES["pipeline_results"][:6])

    def store_result_nodes(self, pipeline_id: int, results: Sequence[ResultRow],
                           nodes: Sequence[ResultNode]) -> None:
        """The results, each with the id of the node that produced it and the scalar steps
        applied after that node, in one transaction."""
        run = int(pipeline_id)
        rows = _tables.result_node_rows(run, results, nodes)
        with self._transaction((run,)) as cur:
            self._copy(cur, "pipeline_results", _tables.RESULT_NODE_COLUMNS, rows,
                       _TYPES["pipeline_results"])

    def store_log_steps(self, pipeline_id: int, steps: Sequence[StoredLogStep]) -> None:
        """The log's column steps, in one transaction, by binary COPY. A record of nodes already
        stored for the run (a retried write) is left as it is."""
        run = int(pipeline_id)
        _tables.checked_log(steps)
        runs = _tables.log_runs(run, steps)
        with self._transaction(runs) as cur:
            # one writer at a time per run, so that the parts found stored stay all there are
            for each in sorted(runs):
                cur.execute("SELECT pg_advisory_xact_lock(%s::int, %s::int)",
                            (_LOG_LOCK, each & 0x7FFFFFFF))
            stored = set(cur.execute("SELECT pipeline_id, first_id FROM log_steps"
                                     " WHERE pipeline_id = ANY(%s)", (sorted(runs),)).fetchall())

            def fresh() -> Iterator[Tuple[Any, ...]]:
                for row in _tables.log_rows(run, steps, LOG_PART_NODES):
                    key = (row[0], row[2])
                    if key not in stored:
                        stored.add(key)
                        yield row

            # one part in memory at a time: a part is written before the next is made
            with cur.copy(f"COPY log_steps ({', '.join(_tables.LOG_COLUMNS)}) FROM STDIN"
                          " (FORMAT BINARY)") as copy:
                copy.set_types(_TYPES["log_steps"])
                for row in fresh():
                    copy.write_row(row)

    def get_row_derivation(self, pipeline_id: int, row_key: Any,
                           output: Optional[str] = None) -> Any:
        """The derivation (a RowDerivation) of the result stored for `row_key` in the run, as
        SQLiteStorage.get_row_derivation gives it."""
        run, key = int(pipeline_id), str(row_key)
        return self._read(lambda conn: read_derivation(_LogReader(conn), run, key, output))

    def get_fingerprint_node_map(self, pipeline_id: int) -> Mapping[int, int]:
        return self._read(lambda conn: dict(conn.execute(
            "SELECT fingerprint, id FROM nodes WHERE pipeline_id = %s", (int(pipeline_id),))))

    # -- read-back --------------------------------------------------------------------------------

    def list_pipelines(self, tenant_id: Optional[str] = None) -> List[Dict[str, Any]]:
        """Every run (of `tenant_id`, when given), oldest first, as SQLiteStorage.list_pipelines
        gives it (times as ISO 8601 text in UTC)."""
        return self._runs(*_tables.where([("tenant_id", None if tenant_id is None
                                           else str(tenant_id))], "%s"))

    def pipeline_tenant(self, pipeline_id: int) -> Tuple[bool, Optional[str]]:
        """Whether the run exists, and its tenant."""
        row = self._read(lambda conn: conn.execute("SELECT tenant_id FROM pipelines WHERE id = %s",
                                                   (int(pipeline_id),)).fetchone())
        return (False, None) if row is None else (True, row[0])

    def latest_open_pipeline(self, tenant_id: Optional[str]) -> Optional[int]:
        """The tenant's newest run still stored as "running", or None."""
        row = self._read(lambda conn: conn.execute(
            "SELECT id FROM pipelines WHERE tenant_id IS NOT DISTINCT FROM %s::text"
            " AND status = 'running' ORDER BY id DESC LIMIT 1", (tenant_id,)).fetchone())
        return None if row is None else int(row[0])

    def node_pipelines(self, node_ids: Iterable[int]) -> Dict[int, int]:
        """The run of each of `node_ids` that exists: node id -> run id."""
        ids = sorted({int(i) for i in node_ids})
        return self._read(lambda conn: dict(conn.execute(
            "SELECT id, pipeline_id FROM nodes WHERE id = ANY(%s)", (ids,)).fetchall()))

    def get_pipeline(self, pipeline_id: int) -> Optional[Dict[str, Any]]:
        """One run, as list_pipelines() gives it, or None when there is no such run."""
        rows = self._runs(" WHERE id = %s", (int(pipeline_id),))
        return rows[0] if rows else None

    def _runs(self, where: str, args: Sequence[Any]) -> List[Dict[str, Any]]:
        rows = self._query(f"SELECT {', '.join(_tables.RUN_COLUMNS)} FROM pipelines{where}"
                           " ORDER BY id", args)
        now = _tables.now()
        for row in rows:
            for name in ("created_at", "completed_at", "last_activity"):
                row[name] = _time_text(row[name])
            row["config"] = None if row["config"] is None else json.loads(row["config"])
            row["stored_status"] = row["status"]
            row["status"] = self._judged_status(row, now)
        return rows

    def _judged_status(self, run: Mapping[str, Any], now: datetime) -> str:
        return judged_status(run, now, self.abandoned_after)

    def get_sources(self, pipeline_id: int) -> List[Dict[str, Any]]:
        return _tables.sources_read(self._query(
            "SELECT pair_id, table_name, column_name, is_protected FROM sources"
            " WHERE pipeline_id = %s ORDER BY pair_id", (int(pipeline_id),)))

    def get_nodes(self, pipeline_id: int) -> List[Dict[str, Any]]:
        return _tables.nodes_read(self._query(
            "SELECT id, fingerprint, node_type, operation, table_name, column_name, pair_id,"
            " is_protected, entity_hash, chain_hash, metadata FROM nodes WHERE pipeline_id = %s"
            " ORDER BY id", (int(pipeline_id),)))

    def get_edges(self, pipeline_id: int) -> List[Dict[str, Any]]:
        return self._query("SELECT parent_fingerprint, child_fingerprint, input_position FROM edges"
                           " WHERE pipeline_id = %s ORDER BY id", (int(pipeline_id),))

    def get_row_values(self, pipeline_id: int, row_index: Optional[int] = None) -> List[Dict[str, Any]]:
        # NaN reads as None, as SQLite stores it
        sql = ("SELECT row_index, fingerprint, node_operation, NULLIF(value, 'NaN') AS value,"
               " text_value, column_name, tenant_id FROM row_values WHERE pipeline_id = %s")
        args: List[Any] = [int(pipeline_id)]
        if row_index is not None:
            sql += " AND row_index = %s"
            args.append(int(row_index))
        return self._query(sql + " ORDER BY id", args)

    def get_results(self, row_key: str, *, tenant_id: Optional[str] = None,
                    pipeline_id: Optional[int] = None) -> List[Dict[str, Any]]:
        """The results stored for `row_key`, oldest first: of every run, or only of the runs
        of `tenant_id`, or of one run."""
        # NaN reads as None, as SQLite stores it
        return self._query(*_tables.results_sql("NULLIF(r.output_value, 'NaN')", row_key,
                                                tenant_id, pipeline_id, "%s"))

    # -- uploads and dashboard records ------------------------------------------------------------

    def store_upload(self, tenant_id: Optional[str], model_name: str, model_version: str,
                     body: Mapping[str, Any]) -> int:
        """An uploaded model validation, kept whole as JSON; its id."""
        with self._transaction() as cur:
            return int(cur.execute(
                "INSERT INTO uploads (tenant_id, model_name, model_version, created_at, body)"
                " VALUES (%s, %s, %s, %s, %s) RETURNING id",
                (tenant_id, str(model_name), str(model_version), _tables.now(),
                 _tables.body_text(body))).fetchone()[0])

    def list_uploads(self, tenant_id: Optional[str] = None) -> List[Dict[str, Any]]:
        """The uploads (of `tenant_id`, when given), oldest first, without their bodies."""
        return self._query_if(*_tables.uploads_sql(tenant_id, "%s"))

    def get_upload(self, upload_id: int) -> Optional[Dict[str, Any]]:
        """One upload with its body, or None."""
        rows = self._query_if(_tables.upload_sql("%s"), (int(upload_id),))
        return _tables.bodies_read(rows)[0] if rows else None

    def store_dashboard_record(self, tenant_id: Optional[str], pipeline_id: Optional[int],
                               body: Mapping[str, Any]) -> int:
        """A run's dashboard record (its summary, model and fairness), kept whole as JSON."""
        run = None if pipeline_id is None else int(pipeline_id)
        with self._transaction(() if run is None else (run,)) as cur:
            return int(cur.execute(
                "INSERT INTO dashboard_records (tenant_id, pipeline_id, created_at, body)"
                " VALUES (%s, %s, %s, %s) RETURNING id",
                (tenant_id, run, _tables.now(), _tables.body_text(body))).fetchone()[0])

    def list_dashboard_records(self, tenant_id: Optional[str] = None,
                               pipeline_id: Optional[int] = None) -> List[Dict[str, Any]]:
        """The dashboard records (of a tenant, of a run), oldest first, with their bodies."""
        return _tables.bodies_read(self._query_if(*_tables.records_sql(tenant_id, pipeline_id,
                                                                       "%s")))

    def count(self, table: str, pipeline_id: Optional[int] = None) -> int:
        """Rows of one of the store's tables, all of them or one run's."""
        sql = f'SELECT COUNT(*) FROM "{_tables.counted_table(table)}"'
        args: List[Any] = []
        if pipeline_id is not None:
            sql += " WHERE pipeline_id = %s"
            args.append(int(pipeline_id))
        return self._read(lambda conn: int(conn.execute(sql, args).fetchone()[0]))
