"""SQLiteStorage: the embedded storage, one SQLite file (or ":memory:") per store."""

from __future__ import annotations

import errno
import json
import os
import sqlite3
import threading
from contextlib import contextmanager
from datetime import datetime
from itertools import chain, islice
from pathlib import Path
from typing import (Any, Callable, Dict, Iterable, Iterator, List, Mapping, Optional, Sequence,
                    Set, Tuple, TypeVar, Union)

from . import _tables
from ._derivation import read_derivation
from ._process import judged_status
from ._tables import (LOG_COLUMNS as _LOG_COLUMNS, RUN_COLUMNS as _RUN_COLUMNS,
                    ROW_VALUE_COLUMNS as _ROW_VALUE_COLUMNS, pipeline_id_of as _PIPELINE_ID,
                    row_value_fields as _ROW_VALUE_FIELDS, run_ids as _run_ids)
from .storage import (ResolvedEdge, ResultNode, ResultRow, StoredEdge, StoredLogStep, StoredNode,
                      StoredRowValue)

SCHEMA = """
CREATE TABLE IF NOT EXISTS pipelines (
    id             INTEGER PRIMARY KEY,
    name           TEXT NOT NULL,
    status         TEXT NOT NULL,
    config         TEXT,
    git_commit     TEXT,
    tenant_id      TEXT,
    created_at     TEXT NOT NULL,
    completed_at   TEXT,
    writer_pid     INTEGER,
    writer_host    TEXT,
    writer_process TEXT,
    last_activity  TEXT
);
CREATE TABLE IF NOT EXISTS sources (
    id           INTEGER PRIMARY KEY,
    pipeline_id  INTEGER REFERENCES pipelines(id),
    pair_id      INTEGER NOT NULL,
    table_name   TEXT NOT NULL,
    column_name  TEXT NOT NULL,
    is_protected INTEGER NOT NULL,
    UNIQUE (pipeline_id, pair_id, table_name, column_name)
);
CREATE TABLE IF NOT EXISTS nodes (
    id           INTEGER PRIMARY KEY,
    pipeline_id  INTEGER REFERENCES pipelines(id),
    fingerprint  INTEGER NOT NULL,
    node_type    TEXT NOT NULL,
    operation    TEXT NOT NULL,
    table_name   TEXT,
    column_name  TEXT,
    pair_id      INTEGER,
    is_protected INTEGER NOT NULL,
    entity_hash  INTEGER,
    chain_hash   INTEGER,
    metadata     TEXT,
    UNIQUE (pipeline_id, fingerprint)
);
CREATE TABLE IF NOT EXISTS edges (
    id                 INTEGER PRIMARY KEY,
    pipeline_id        INTEGER REFERENCES pipelines(id),
    parent_fingerprint INTEGER NOT NULL,
    child_fingerprint  INTEGER NOT NULL,
    input_position     INTEGER NOT NULL,
    UNIQUE (pipeline_id, parent_fingerprint, child_fingerprint, input_position)
);
CREATE TABLE IF NOT EXISTS row_values (
    id             INTEGER PRIMARY KEY,
    pipeline_id    INTEGER,
    row_index      INTEGER NOT NULL,
    fingerprint    INTEGER NOT NULL,
    node_operation TEXT NOT NULL,
    value          REAL,
    text_value     TEXT,
    column_name    TEXT,
    tenant_id      TEXT
);
CREATE TABLE IF NOT EXISTS pipeline_results (
    id           INTEGER PRIMARY KEY,
    pipeline_id  INTEGER REFERENCES pipelines(id),
    row_key      TEXT NOT NULL,
    output_name  TEXT NOT NULL,
    fingerprint  INTEGER NOT NULL,
    output_value REAL,
    input_hash   TEXT,
    node_id      INTEGER,
    scalars      TEXT
);
-- The DAG log, column-wise: one row per column step (a long step in parts of at most
-- LOG_PART_NODES nodes), its arrays as little-endian blobs (see StoredLogStep), so that one
-- node's word, inputs and value are read as slices of a few blobs.
CREATE TABLE IF NOT EXISTS log_steps (
    id            INTEGER PRIMARY KEY,
    pipeline_id   INTEGER REFERENCES pipelines(id),
    step          INTEGER NOT NULL,
    first_id      INTEGER NOT NULL,
    count         INTEGER NOT NULL,
    dropped       INTEGER NOT NULL,
    node_type     TEXT NOT NULL,
    operation     TEXT NOT NULL,
    is_protected  INTEGER NOT NULL,
    metadata      TEXT,
    table_name    TEXT,
    column_name   TEXT,
    pair_id       INTEGER,
    inputs        TEXT,
    notes         TEXT,
    value_kind    TEXT,
    words         BLOB NOT NULL,
    input_ids     BLOB NOT NULL,
    offsets       BLOB NOT NULL,
    flat          BLOB NOT NULL,
    node_values   BLOB NOT NULL,
    source_values BLOB NOT NULL,
    UNIQUE (pipeline_id, first_id)
);
-- What a reference service keeps beside the runs: uploaded model validations and the
-- dashboard records of runs, each a JSON document of one tenant.
CREATE TABLE IF NOT EXISTS uploads (
    id            INTEGER PRIMARY KEY,
    tenant_id     TEXT,
    model_name    TEXT NOT NULL,
    model_version TEXT NOT NULL,
    created_at    TEXT NOT NULL,
    body          TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS dashboard_records (
    id          INTEGER PRIMARY KEY,
    tenant_id   TEXT,
    pipeline_id INTEGER,
    created_at  TEXT NOT NULL,
    body        TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS results_by_row_key ON pipeline_results (row_key);
CREATE INDEX IF NOT EXISTS results_by_pipeline ON pipeline_results (pipeline_id);
CREATE INDEX IF NOT EXISTS row_values_by_row ON row_values (pipeline_id, row_index);
CREATE INDEX IF NOT EXISTS pipelines_by_tenant ON pipelines (tenant_id);
"""

# create_pipeline's default writer: the process that calls it.
_THIS_PROCESS = _tables.THIS_PROCESS

# Columns that stores made before them lack; a connect for writing adds them.
_ADDED_COLUMNS = {"pipelines": (("writer_pid", "INTEGER"), ("writer_host", "TEXT"),
                                ("writer_process", "TEXT"), ("last_activity", "TEXT")),
                  # the node that produced a result, and the scalar steps after it (JSON)
                  "pipeline_results": (("node_id", "INTEGER"), ("scalars", "TEXT"))}
# Rows per insert statement: as many as the build's limit on parameters allows, up to 500
# (older SQLite builds allow 999 parameters, newer ones 32766).
_MAX_ROWS_PER_STATEMENT = 500
# Nodes per stored row of the log: a row's blobs stay a few MB at most, so that a slice of one
# is found by following a short chain of overflow pages.
LOG_PART_NODES = 1 << 16


def _now() -> str:
    return _tables.time_text(_tables.now())


T = TypeVar("T")


def _file_state(path: str) -> Tuple[Any, ...]:
    """What tells whether a store file changed: the file's identity, size and time of last
    change, and its write-ahead log and rollback journal, if any."""
    state: List[Any] = []
    for suffix in ("", "-wal", "-journal"):
        try:
            st = os.stat(path + suffix)
        except FileNotFoundError:
            state.append(None)
        else:
            state.append((st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns))
    return tuple(state)


def _open_uri(uri: str) -> sqlite3.Connection:
    conn = sqlite3.connect(uri, uri=True, check_same_thread=False, isolation_level=None)
    try:
        conn.execute("SELECT COUNT(*) FROM sqlite_master").fetchone()  # opens the file now
    except BaseException:
        conn.close()
        raise
    return conn


_PART_SQL = (f"SELECT {', '.join(_tables.LOG_PART_COLUMNS)} FROM log_steps"
             " WHERE pipeline_id = ? AND first_id <= ? ORDER BY first_id DESC LIMIT 1")


class _LogReader:
    """The log of a SQLite store, for the derivation's walk: blobs read in slices through
    incremental blob I/O, so that a node costs a few small reads of the file."""

    def __init__(self, db: sqlite3.Connection) -> None:
        self.db = db
        self._blobs: Dict[Tuple[int, str], Any] = {}

    def has_log(self) -> bool:
        return self.db.execute("SELECT 1 FROM sqlite_master WHERE type = 'table'"
                               " AND name = 'log_steps'").fetchone() is not None

    def result(self, run: int, key: str, output: Optional[str]) -> Optional[Tuple[Any, ...]]:
        # (+pipeline_id: found through the row key's index, not by scanning the run's results,
        # which SQLite's planner would otherwise choose without statistics)
        sql = ("SELECT output_name, output_value, node_id, scalars FROM pipeline_results"
               " WHERE +pipeline_id = ? AND row_key = ?")
        args: List[Any] = [run, key]
        if output is not None:
            sql += " AND output_name = ?"
            args.append(str(output))
        try:
            return self.db.execute(sql + " ORDER BY id LIMIT 1", args).fetchone()
        except sqlite3.OperationalError as e:  # a store of an earlier version: no node ids
            if "no such column" in str(e):
                return None
            raise

    def part_at(self, run: int, node_id: int) -> Optional[Tuple[Any, ...]]:
        return self.db.execute(_PART_SQL, (run, node_id)).fetchone()

    def read(self, part_id: int, column: str, offset: int, size: int) -> bytes:
        blob = self._blobs.get((part_id, column))
        if blob is None:
            blob = self._blobs[part_id, column] = self.db.blobopen("log_steps", column, part_id,
                                                                   readonly=True)
        blob.seek(offset)
        data = blob.read(size)
        if len(data) != size:
            raise sqlite3.DatabaseError(f"log row {part_id}: {column} is shorter than its "
                                        "record says")
        return data

    def close(self) -> None:
        for blob in self._blobs.values():
            blob.close()
        self._blobs.clear()


class SQLiteStorage:
    """A store in one SQLite file. The schema is created (and an older store's completed) on
    connect; every batch is written in one transaction; files use write-ahead logging, so a
    reader can open the file while a pipeline writes it. One connection serves all threads,
    under a lock.

    `read_only=True` (or `SQLiteStorage.open_for_reading(path)`) opens an existing store for
    reading only: on read-only media, in folders or files this process may not write, and while
    another process writes it. Such a storage never creates the file, its schema or any file
    beside it, and reads an older store as it is.

    A run written by a process that ended without completing it is read back with the status
    "abandoned" (its stored status stays "running"): on this host when its writing process is
    gone, from another host when it wrote nothing for `abandoned_after` seconds (default one
    hour)."""

    def __init__(self, path: Union[str, Path] = ":memory:", *, read_only: bool = False,
                 abandoned_after: float = 3600.0) -> None:
        if not isinstance(path, (str, Path)):
            raise TypeError(f"path must be a str or a Path, not {type(path).__name__}")
        if isinstance(abandoned_after, bool) or not isinstance(abandoned_after, (int, float)):
            raise TypeError("abandoned_after must be a number of seconds")
        if not abandoned_after > 0:
            raise ValueError("abandoned_after must be positive")
        self.path = str(path)
        self.read_only = bool(read_only)
        if self.read_only and self.path == ":memory:":
            raise ValueError("an in-memory store has nothing to read: give a file")
        self.abandoned_after = float(abandoned_after)
        self._conn: Optional[sqlite3.Connection] = None
        self._lock = threading.Lock()
        self._current_pipeline: Optional[int] = None  # the run that sources are registered in
        self._open_runs: Set[int] = set()  # runs this storage created and has not completed
        self._max_parameters = 999
        # Set while a read-only storage reads the file as a snapshot: the file's state then.
        self._snapshot: Optional[Tuple[Any, ...]] = None

    @classmethod
    def open_for_reading(cls, path: Union[str, Path], **kwargs: Any) -> "SQLiteStorage":
        """The store at `path`, connected for reading only."""
        storage = cls(path, read_only=True, **kwargs)
        storage.connect()
        return storage

    # -- life cycle -----------------------------------------------------------------------------

    def connect(self) -> None:
        with self._lock:
            if self._conn is None:
                self._conn = self._open_for_reading() if self.read_only else self._open_for_writing()

    def _open_for_writing(self) -> sqlite3.Connection:
        # SQLite would open a file it may not write for reading, and make its log beside it.
        if self.path != ":memory:" and os.path.exists(self.path) and not os.access(self.path, os.W_OK):
            raise sqlite3.OperationalError(self._cannot_write())
        conn = sqlite3.connect(self.path, check_same_thread=False, isolation_level=None)
        try:
            if self.path != ":memory:":
                conn.execute("PRAGMA journal_mode=WAL")
                conn.execute("PRAGMA synchronous=NORMAL")
                # Row values land all over their index, so a batch changes many pages; copying
                # the log back every 10000 pages (40 MB) rather than 1000 copies each page, and
                # syncs the file, less often.
                conn.execute("PRAGMA wal_autocheckpoint=10000")
            conn.execute("PRAGMA foreign_keys=ON")
            conn.executescript(SCHEMA)
            for table, columns in _ADDED_COLUMNS.items():
                present = {row[1] for row in conn.execute(f'PRAGMA table_info("{table}")')}
                for name, kind in columns:
                    if name not in present:
                        conn.execute(f'ALTER TABLE "{table}" ADD COLUMN {name} {kind}')
        except sqlite3.OperationalError as e:
            conn.close()
            if self.path != ":memory:" and os.path.exists(self.path) and not (
                    os.access(self.path, os.W_OK)
                    and os.access(os.path.dirname(os.path.abspath(self.path)), os.W_OK)):
                raise sqlite3.OperationalError(f"{e}: {self._cannot_write()}") from e
            raise
        except BaseException:
            conn.close()
            raise
        try:
            self._max_parameters = conn.getlimit(sqlite3.SQLITE_LIMIT_VARIABLE_NUMBER)
        except AttributeError:  # Python before 3.11 cannot ask
            self._max_parameters = 999
        return conn

    def _cannot_write(self) -> str:
        return (f"the store {self.path} (or its folder) cannot be written by this process;"
                " SQLiteStorage(path, read_only=True) opens it for reading")

    def _open_for_reading(self) -> sqlite3.Connection:
        """A read-only connection, made without writing anything.

        While a write-ahead log lies beside the store (a connection has it open, or one ended
        without closing), the store is read through SQLite's locks (mode=ro), with the log and
        its index file that the writer made. A store at rest (no log, no journal) is read as it
        stands (immutable=1): a mode=ro open would create the log and its index beside the
        file, which fails in a folder this process may not write, and, where it succeeds,
        leaves files owned by this reader that can stop the owner's next write. Nothing locks
        a store read that way, so every read checks afterwards that the store is still at rest
        and unchanged; when a writer came meanwhile, the read is made again through the locks."""
        if not os.path.isfile(self.path):
            raise FileNotFoundError(errno.ENOENT, "no store at this path", self.path)
        uri = Path(self.path).resolve().as_uri()
        state = _file_state(self.path)
        wal, journal = state[1], state[2]
        if wal is not None or journal is not None:
            try:
                conn = _open_uri(uri + "?mode=ro")
                self._snapshot = None
                return conn
            except sqlite3.OperationalError:
                # An empty log (its index file gone, say) holds nothing the file lacks.
                if journal is not None or wal is None or wal[2] != 0:
                    raise
        conn = _open_uri(uri + "?mode=ro&immutable=1")
        self._snapshot = state
        return conn

    def disconnect(self) -> None:
        with self._lock:
            if self._conn is not None:
                self._conn.close()
                self._conn = None
                self._snapshot = None

    def __enter__(self) -> "SQLiteStorage":
        self.connect()
        return self

    def __exit__(self, *exc: Any) -> None:
        self.disconnect()

    def _db(self) -> sqlite3.Connection:
        if self._conn is None:
            raise RuntimeError("the storage is not connected: call connect() first")
        return self._conn

    def _writable_db(self) -> sqlite3.Connection:
        if self.read_only:
            raise RuntimeError(f"the store {self.path} is open for reading only")
        return self._db()

    @contextmanager
    def _transaction(self, runs: Iterable[Any] = ()) -> Iterator[sqlite3.Connection]:
        """The connection, under the lock, inside one transaction: committed when the block
        ends, rolled back if it raises. The transaction also marks `runs`, and every run this
        storage has open, as active now: one update a run, whatever the number of rows."""
        with self._lock:
            db = self._writable_db()
            db.execute("BEGIN")
            try:
                yield db
                active = _run_ids(self._open_runs.union(runs))
                if active:
                    now = _now()
                    db.executemany("UPDATE pipelines SET last_activity = ? WHERE id = ?",
                                   [(now, run) for run in active])
                db.execute("COMMIT")
            except BaseException:
                if db.in_transaction:  # a failed COMMIT may leave it open
                    db.execute("ROLLBACK")
                raise

    def _write(self, sql: str, rows: Iterable[Sequence[Any]], runs: Iterable[Any] = ()) -> None:
        """All rows in one transaction: all of them are written, or none."""
        with self._transaction(runs) as db:
            db.executemany(sql, rows)

    def _insert_rows(self, table: str, columns: Sequence[str], rows: Iterable[Sequence[Any]],
                     runs: Iterable[Any] = ()) -> None:
        """Plain inserts of many rows, several rows to a statement, all in one transaction. Each
        statement is one step of SQLite, which releases the interpreter lock; a statement per
        row would hand the lock back and forth with every other Python thread at every row."""
        width = len(columns)
        head = f"INSERT INTO {table} ({', '.join(columns)}) VALUES "
        group = "(" + ", ".join("?" * width) + ")"
        rows = iter(rows)
        with self._transaction(runs) as db:
            per_statement = max(1, min(_MAX_ROWS_PER_STATEMENT, self._max_parameters // width))
            full_sql = head + ", ".join([group] * per_statement)
            while True:
                part = list(islice(rows, per_statement))
                if not part:
                    break
                sql = full_sql if len(part) == per_statement else \
                    head + ", ".join([group] * len(part))
                db.execute(sql, list(chain.from_iterable(part)))

    def _read(self, read: Callable[[sqlite3.Connection], T]) -> T:
        """`read` on the connection, under the lock. A store read as a snapshot is read again
        when it changed meanwhile (see _open_for_reading)."""
        with self._lock:
            for _attempt in range(5):
                db = self._db()
                opened = self._snapshot
                if opened is None:
                    return read(db)
                try:
                    result = read(db)
                except sqlite3.DatabaseError:
                    if _file_state(self.path) == opened:
                        raise
                else:
                    if _file_state(self.path) == opened:
                        return result
                # A writer came: open again, through the locks if it is still there. Should
                # that fail, the next read tries again.
                fresh = self._open_for_reading()
                db.close()
                self._conn = fresh
            raise sqlite3.OperationalError(f"the store {self.path} kept changing while it was read")

    def _query(self, sql: str, args: Sequence[Any] = ()) -> List[Dict[str, Any]]:
        def read(db: sqlite3.Connection) -> List[Dict[str, Any]]:
            cursor = db.execute(sql, args)
            names = [d[0] for d in cursor.description]
            return [dict(zip(names, row)) for row in cursor.fetchall()]
        return self._read(read)

    def _query_if(self, sql: str, args: Sequence[Any] = ()) -> List[Dict[str, Any]]:
        """As _query, but no rows from a store of an earlier version, read as it is, that lacks
        the table."""
        try:
            return self._query(sql, args)
        except sqlite3.OperationalError as e:
            if self.read_only and "no such table" in str(e):
                return []
            raise

    # -- runs and sources -------------------------------------------------------------------------

    def create_pipeline(self, pipeline_name: str = "unnamed", config: Optional[Dict[str, Any]] = None,
                        git_commit: Optional[str] = None, tenant_id: Optional[str] = None, *,
                        writer: Any = _THIS_PROCESS) -> int:
        """A new run, "running". It is written by this process unless `writer` names another
        (a dict with "pid", "host" and "process", as a client sends it to a service), or None
        (a writer that is not known: the run keeps its stored status). A run written by
        another process is not one of this storage's open runs: its activity is its own."""
        if not isinstance(pipeline_name, str):
            raise TypeError(f"pipeline_name must be a str, not {type(pipeline_name).__name__}")
        config_text = None if config is None else json.dumps(config)
        ours, writer = _tables.run_writer(writer)
        now = _now()
        with self._lock:
            cursor = self._writable_db().execute(
                "INSERT INTO pipelines (name, status, config, git_commit, tenant_id, created_at,"
                " writer_pid, writer_host, writer_process, last_activity)"
                " VALUES (?, 'running', ?, ?, ?, ?, ?, ?, ?, ?)",
                (pipeline_name, config_text, git_commit, tenant_id, now, writer["pid"],
                 writer["host"], writer["process"], now))
            pipeline_id = int(cursor.lastrowid)
            if ours:
                self._current_pipeline = pipeline_id
                self._open_runs.add(pipeline_id)
        return pipeline_id

    def complete_pipeline(self, pipeline_id: int, status: str = "completed") -> None:
        now = _now()
        with self._lock:
            self._writable_db().execute(
                "UPDATE pipelines SET status = ?, completed_at = ?, last_activity = ? WHERE id = ?",
                (str(status), now, now, int(pipeline_id)))
            self._open_runs.discard(int(pipeline_id))

    def heartbeat(self, pipeline_ids: Iterable[int] = ()) -> None:
        """Marks the runs this storage has open, and `pipeline_ids`, as active now, as any write
        does. A writer that may stay idle for long calls it now and then, so that a reader on
        another host does not take its runs for abandoned."""
        with self._transaction(pipeline_ids):
            pass

    def register_source(self, pair_id: int, table: str, column: str, is_protected: bool = False,
                        *, pipeline_id: Optional[int] = None) -> None:
        """A source column of `pipeline_id`, by default of the run this storage created last."""
        run = self._current_pipeline if pipeline_id is None else int(pipeline_id)
        self._write("INSERT OR REPLACE INTO sources (pipeline_id, pair_id, table_name, column_name,"
                    " is_protected) VALUES (?, ?, ?, ?, ?)",
                    [(run, int(pair_id), str(table), str(column), int(bool(is_protected)))],
                    # a run named by its writer elsewhere is marked active; this storage's
                    # own open runs are marked by every write
                    () if pipeline_id is None else (run,))

    # -- writes ---------------------------------------------------------------------------------

    def store_nodes(self, nodes: Sequence[StoredNode]) -> None:
        # A run keeps one node per fingerprint: the first one written.
        self._write(
            "INSERT OR IGNORE INTO nodes (pipeline_id, fingerprint, node_type, operation, table_name,"
            " column_name, pair_id, is_protected, entity_hash, chain_hash, metadata)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            map(_tables.node_row, nodes), set(map(_PIPELINE_ID, nodes)))

    def store_edges(self, edges: Sequence[StoredEdge]) -> None:
        self._write("INSERT OR IGNORE INTO edges (pipeline_id, parent_fingerprint, child_fingerprint,"
                    " input_position) VALUES (?, ?, ?, ?)",
                    map(_tables.edge_row, edges), set(map(_PIPELINE_ID, edges)))

    def store_edges_resolved(self, edges: Sequence[ResolvedEdge]) -> None:
        # Node ids name their run and fingerprints; edges are kept by fingerprint.
        self._write(
            "INSERT OR IGNORE INTO edges (pipeline_id, parent_fingerprint, child_fingerprint,"
            " input_position) SELECT c.pipeline_id, p.fingerprint, c.fingerprint, ?"
            " FROM nodes p, nodes c WHERE p.id = ? AND c.id = ?",
            [(pos, parent, child) for parent, child, pos in map(_tables.resolved_edge_row, edges)])

    def store_row_values(self, values: Sequence[StoredRowValue]) -> None:
        self._insert_rows("row_values", _ROW_VALUE_COLUMNS, map(_ROW_VALUE_FIELDS, values),
                          set(map(_PIPELINE_ID, values)))

    def store_results(self, pipeline_id: int, results: Sequence[ResultRow]) -> None:
        run = int(pipeline_id)
        self._insert_rows("pipeline_results", _tables.RESULT_COLUMNS, _tables.result_rows(run, results),
                          (run,))

    def store_result_nodes(self, pipeline_id: int, results: Sequence[ResultRow],
                           nodes: Sequence[ResultNode]) -> None:
        """The results, each with the id of the node that produced it and the scalar steps
        applied after that node, in one transaction."""
        run = int(pipeline_id)
        self._insert_rows("pipeline_results", _tables.RESULT_NODE_COLUMNS,
                          _tables.result_node_rows(run, results, nodes), (run,))

    def store_log_steps(self, pipeline_id: int, steps: Sequence[StoredLogStep]) -> None:
        """The log's column steps, in one transaction. A record of nodes already stored for the
        run (a retried write) is left as it is."""
        run = int(pipeline_id)
        _tables.checked_log(steps)
        sql = (f"INSERT OR IGNORE INTO log_steps ({', '.join(_LOG_COLUMNS)}) VALUES"
               f" ({', '.join('?' * len(_LOG_COLUMNS))})")
        with self._transaction(_tables.log_runs(run, steps)) as db:
            for row in _tables.log_rows(run, steps, LOG_PART_NODES):  # one part in memory at a time
                db.execute(sql, row)

    def get_row_derivation(self, pipeline_id: int, row_key: Any,
                           output: Optional[str] = None) -> Any:
        """The derivation (a RowDerivation) of the result stored for `row_key` in the run (of
        `output`, else of the first output stored for the key): the graph of the node that
        produced it, as the tracker's get_dag gave it, each node's value for that row where the
        log kept it, the notes of its steps and the scalar steps after the node. None when the
        run has no such result, or the result names no node, or the store keeps no log."""
        run, key = int(pipeline_id), str(row_key)
        return self._read(lambda db: read_derivation(_LogReader(db), run, key, output))

    def get_fingerprint_node_map(self, pipeline_id: int) -> Mapping[int, int]:
        return self._read(lambda db: dict(db.execute(
            "SELECT fingerprint, id FROM nodes WHERE pipeline_id = ?", (int(pipeline_id),))))

    # -- read-back --------------------------------------------------------------------------------

    def list_pipelines(self, tenant_id: Optional[str] = None) -> List[Dict[str, Any]]:
        """Every run (of `tenant_id`, when given), oldest first: its name, config, git commit,
        tenant and times; "status", the status as this storage judges it now ("abandoned" for
        a run left "running" by a process that is gone), beside "stored_status", the status as
        written; and who wrote it: "writer_pid", "writer_host", "writer_process" and
        "last_activity" (None in runs of older stores)."""
        if tenant_id is None:
            return self._runs("", ())
        return self._runs(" WHERE tenant_id = ?", (str(tenant_id),))

    def pipeline_tenant(self, pipeline_id: int) -> Tuple[bool, Optional[str]]:
        """Whether the run exists, and its tenant."""
        row = self._read(lambda db: db.execute("SELECT tenant_id FROM pipelines WHERE id = ?",
                                               (int(pipeline_id),)).fetchone())
        return (False, None) if row is None else (True, row[0])

    def latest_open_pipeline(self, tenant_id: Optional[str]) -> Optional[int]:
        """The tenant's newest run still stored as "running", or None."""
        row = self._read(lambda db: db.execute(
            "SELECT id FROM pipelines WHERE tenant_id IS ? AND status = 'running'"
            " ORDER BY id DESC LIMIT 1", (tenant_id,)).fetchone())
        return None if row is None else int(row[0])

    def node_pipelines(self, node_ids: Iterable[int]) -> Dict[int, int]:
        """The run of each of `node_ids` that exists: node id -> run id."""
        ids = sorted({int(i) for i in node_ids})
        found: Dict[int, int] = {}

        def read(db: sqlite3.Connection) -> None:
            for start in range(0, len(ids), 500):
                part = ids[start:start + 500]
                found.update(db.execute(
                    f"SELECT id, pipeline_id FROM nodes WHERE id IN ({', '.join('?' * len(part))})",
                    part).fetchall())
        self._read(read)
        return found

    def get_pipeline(self, pipeline_id: int) -> Optional[Dict[str, Any]]:
        """One run, as list_pipelines() gives it, or None when there is no such run."""
        rows = self._runs(" WHERE id = ?", (int(pipeline_id),))
        return rows[0] if rows else None

    def _runs(self, where: str, args: Sequence[Any]) -> List[Dict[str, Any]]:
        def read(db: sqlite3.Connection) -> List[Dict[str, Any]]:
            # An older store, read as it is, lacks the newer columns.
            present = {row[1] for row in db.execute("PRAGMA table_info(pipelines)")}
            columns = ", ".join(c if c in present else f"NULL AS {c}" for c in _RUN_COLUMNS)
            cursor = db.execute(f"SELECT {columns} FROM pipelines{where} ORDER BY id", args)
            return [dict(zip(_RUN_COLUMNS, row)) for row in cursor.fetchall()]

        rows = self._read(read)
        now = _tables.now()
        for row in rows:
            row["config"] = None if row["config"] is None else json.loads(row["config"])
            row["stored_status"] = row["status"]
            row["status"] = self._judged_status(row, now)
        return rows

    def _judged_status(self, run: Mapping[str, Any], now: datetime) -> str:
        """"abandoned" for a run stored as "running" whose writer is gone, else its status
        (see _process.judged_status)."""
        return judged_status(run, now, self.abandoned_after)

    def get_sources(self, pipeline_id: int) -> List[Dict[str, Any]]:
        rows = self._query("SELECT pair_id, table_name, column_name, is_protected FROM sources"
                           " WHERE pipeline_id = ? ORDER BY pair_id", (int(pipeline_id),))
        return _tables.sources_read(rows)

    def get_nodes(self, pipeline_id: int) -> List[Dict[str, Any]]:
        rows = self._query("SELECT id, fingerprint, node_type, operation, table_name, column_name,"
                           " pair_id, is_protected, entity_hash, chain_hash, metadata FROM nodes"
                           " WHERE pipeline_id = ? ORDER BY id", (int(pipeline_id),))
        return _tables.nodes_read(rows)

    def get_edges(self, pipeline_id: int) -> List[Dict[str, Any]]:
        return self._query("SELECT parent_fingerprint, child_fingerprint, input_position FROM edges"
                           " WHERE pipeline_id = ? ORDER BY id", (int(pipeline_id),))

    def get_row_values(self, pipeline_id: int, row_index: Optional[int] = None) -> List[Dict[str, Any]]:
        # The index these reads use is part of the schema: a read never writes, so it works on
        # read-only stores and while another process holds the write lock.
        sql = ("SELECT row_index, fingerprint, node_operation, value, text_value, column_name,"
               " tenant_id FROM row_values WHERE pipeline_id = ?")
        args: List[Any] = [int(pipeline_id)]
        if row_index is not None:
            sql += " AND row_index = ?"
            args.append(int(row_index))
        return self._query(sql + " ORDER BY id", args)

    def get_results(self, row_key: str, *, tenant_id: Optional[str] = None,
                    pipeline_id: Optional[int] = None) -> List[Dict[str, Any]]:
        """The results stored for `row_key`, oldest first: of every run, or only of the runs
        of `tenant_id`, or of one run."""
        return self._query(*_tables.results_sql("r.output_value", row_key, tenant_id,
                                                pipeline_id, "?"))

    # -- uploads and dashboard records ------------------------------------------------------------

    def store_upload(self, tenant_id: Optional[str], model_name: str, model_version: str,
                     body: Mapping[str, Any]) -> int:
        """An uploaded model validation, kept whole as JSON; its id."""
        with self._transaction() as db:
            cursor = db.execute(
                "INSERT INTO uploads (tenant_id, model_name, model_version, created_at, body)"
                " VALUES (?, ?, ?, ?, ?)",
                (tenant_id, str(model_name), str(model_version), _now(),
                 _tables.body_text(body)))
            return int(cursor.lastrowid)

    def list_uploads(self, tenant_id: Optional[str] = None) -> List[Dict[str, Any]]:
        """The uploads (of `tenant_id`, when given), oldest first, without their bodies."""
        return self._query_if(*_tables.uploads_sql(tenant_id, "?"))

    def get_upload(self, upload_id: int) -> Optional[Dict[str, Any]]:
        """One upload with its body, or None."""
        rows = self._query_if(_tables.upload_sql("?"), (int(upload_id),))
        return _tables.bodies_read(rows)[0] if rows else None

    def store_dashboard_record(self, tenant_id: Optional[str], pipeline_id: Optional[int],
                               body: Mapping[str, Any]) -> int:
        """A run's dashboard record (its summary, model and fairness), kept whole as JSON."""
        run = None if pipeline_id is None else int(pipeline_id)
        with self._transaction(() if run is None else (run,)) as db:
            cursor = db.execute(
                "INSERT INTO dashboard_records (tenant_id, pipeline_id, created_at, body)"
                " VALUES (?, ?, ?, ?)", (tenant_id, run, _now(), _tables.body_text(body)))
            return int(cursor.lastrowid)

    def list_dashboard_records(self, tenant_id: Optional[str] = None,
                               pipeline_id: Optional[int] = None) -> List[Dict[str, Any]]:
        """The dashboard records (of a tenant, of a run), oldest first, with their bodies."""
        return _tables.bodies_read(self._query_if(*_tables.records_sql(tenant_id, pipeline_id,
                                                                       "?")))

    def count(self, table: str, pipeline_id: Optional[int] = None) -> int:
        """Rows of one of the store's tables, all of them or one run's."""
        sql = f'SELECT COUNT(*) FROM "{_tables.counted_table(table)}"'
        args: List[Any] = []
        if pipeline_id is not None:
            sql += " WHERE pipeline_id = ?"
            args.append(int(pipeline_id))
        return self._read(lambda db: int(db.execute(sql, args).fetchone()[0]))
