"""What only PostgresStorage has: a server to reach, a session that may be dropped, stores opened
by many processes at once. What every SQL store does is tested on both in the other files."""

import os
import subprocess
import sys
import threading

import pytest
from stores import Schema, integrity_error, postgres_url

from tallyra.utilities.persistence import PostgresStorage
from tallyra.utilities.persistence.storage import StoredNode, StoredRowValue


@pytest.fixture
def schema():
    made = Schema()
    yield made
    made.close()


def test_ci_runs_the_postgres_cases():
    """scripts/test.sh starts a server and sets CI_REQUIRES_POSTGRES=1: then the server must be
    there, so that a failed start cannot pass as skipped tests (conftest fails the session if
    any PostgreSQL case skipped)."""
    if os.environ.get("CI_REQUIRES_POSTGRES") != "1":
        pytest.skip("not under CI (CI_REQUIRES_POSTGRES unset)")
    import psycopg

    with psycopg.connect(postgres_url(), connect_timeout=10) as conn:
        assert conn.execute("SELECT 1").fetchone() == (1,)


def test_the_package_imports_without_psycopg():
    code = ("import sys\n"
            "import tallyra.utilities.persistence as p\n"
            "assert 'psycopg' not in sys.modules\n"
            "s = p.PostgresStorage('postgresql://u:secret@127.0.0.1:1/db')\n"
            "assert 'psycopg' not in sys.modules and 'secret' not in repr(s)\n")
    subprocess.run([sys.executable, "-c", code], check=True, timeout=120)


def test_a_server_that_is_not_there():
    import psycopg

    storage = PostgresStorage("postgresql://u@127.0.0.1:1/db", connect_timeout=2)
    with pytest.raises(psycopg.OperationalError):
        storage.connect()


def test_a_read_only_storage_creates_nothing_and_refuses_writes(schema):
    import psycopg

    with PostgresStorage.open_for_reading(schema.url) as reader:
        with pytest.raises(psycopg.errors.UndefinedTable):
            reader.list_pipelines()  # no schema was made
    with PostgresStorage(schema.url) as writer:
        run = writer.create_pipeline("r")
    with PostgresStorage.open_for_reading(schema.url) as reader:
        assert [r["id"] for r in reader.list_pipelines()] == [run]
        for write in (lambda: reader.create_pipeline("x"), lambda: reader.heartbeat(),
                      lambda: reader.store_row_values([StoredRowValue(run, 0, 1, "op")])):
            with pytest.raises(RuntimeError, match="reading only"):
                write()
        with pytest.raises(psycopg.errors.ReadOnlySqlTransaction):  # the session too
            reader._conn.execute("DELETE FROM pipelines")
        assert reader.count("pipelines") == 1


def test_stores_connecting_at_once_make_the_schema_once(schema):
    errors, runs = [], []

    def connect():
        try:
            with PostgresStorage(schema.url) as storage:
                runs.append(storage.create_pipeline("r"))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=connect) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and len(set(runs)) == 6


def test_a_session_the_server_ended_is_opened_again(schema):
    import psycopg

    with PostgresStorage(schema.url) as storage:
        run = storage.create_pipeline("r")
        with psycopg.connect(schema.url, autocommit=True) as admin:
            admin.execute("SELECT pg_terminate_backend(%s)", (storage._conn.info.backend_pid,))
        with pytest.raises(psycopg.OperationalError):
            storage.store_row_values([StoredRowValue(run, 0, 1, "op", 1.0)])  # lost, and said so
        storage.store_row_values([StoredRowValue(run, 1, 1, "op", 2.0)])
        assert [v["row_index"] for v in storage.get_row_values(run)] == [1]
        # a session that cannot be opened again now is tried again at the next call
        storage.url, url = "postgresql://u@127.0.0.1:1/db", storage.url
        with psycopg.connect(url, autocommit=True) as admin:
            admin.execute("SELECT pg_terminate_backend(%s)", (storage._conn.info.backend_pid,))
        for _ in range(2):
            with pytest.raises(psycopg.OperationalError):
                storage.get_row_values(run)
        storage.url = url
        assert [v["row_index"] for v in storage.get_row_values(run)] == [1]


def test_a_failed_bulk_batch_leaves_the_next_one_working(schema):
    """A bulk batch goes through a session table; one made in a failed transaction is gone, and
    the next batch must make it again."""
    with PostgresStorage(schema.url) as storage:
        run = storage.create_pipeline("r")
        with pytest.raises(integrity_error(storage)):  # no run 999
            storage.store_nodes([StoredNode(i, "UNARY", "neg", pipeline_id=999) for i in range(100)])
        for _ in range(2):
            storage.store_nodes([StoredNode(i, "UNARY", "neg", pipeline_id=run) for i in range(100)])
        assert storage.count("nodes", run) == 100
