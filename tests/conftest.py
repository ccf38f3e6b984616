import sys
from pathlib import Path

# The tests exercise the installed package. `python -m pytest` puts the working directory on
# sys.path; the sources live under src/, so nothing at the project root shadows the package,
# and the root is taken off sys.path all the same so that no folder of the checkout can.
_ROOT = Path(__file__).resolve().parent.parent
sys.path[:] = [p for p in sys.path if Path(p or ".").resolve() != _ROOT]

import os  # noqa: E402
from contextlib import contextmanager  # noqa: E402

import pytest  # noqa: E402

from tallyra._korval32 import NativeProvenanceTracker  # noqa: E402


@pytest.fixture
def tracker():
    return NativeProvenanceTracker()


@pytest.fixture
def loans():
    """A fresh tracker and the three-row loans frame wrapped with age protected."""
    import pandas as pd

    from tallyra.utilities.korval32 import ProvenanceTracker, wrap_dataframe

    tracker = ProvenanceTracker()
    df = pd.DataFrame({"age": [30, 45, 60], "income": [1000.0, 2500.0, 4000.0]})
    return tracker, wrap_dataframe(df, tracker, "loans", protected=["age"])


@pytest.fixture
def hosted():
    """A stand-in for the hosted service on 127.0.0.1, recording every request."""
    from hosted_service import HostedService

    service = HostedService()
    yield service
    service.close()


@contextmanager
def connected_store(backend, folder, name="runs.db"):
    """A connected store of `backend`: a SQLite file in `folder`, or a fresh schema on the test
    PostgreSQL server (dropped afterwards; the case skips when no server was started)."""
    if backend == "sqlite":
        from tallyra.utilities.persistence import SQLiteStorage

        storage = SQLiteStorage(folder / name)
        storage.connect()
        try:
            yield storage
        finally:
            storage.disconnect()
        return
    from stores import Schema

    from tallyra.utilities.persistence import PostgresStorage

    schema = Schema()
    storage = PostgresStorage(schema.url)
    try:
        storage.connect()
        yield storage
    finally:
        storage.disconnect()
        schema.close()


@pytest.fixture(params=["sqlite", "postgres"])
def store(request, tmp_path):
    """A connected store of each back end (see connected_store)."""
    with connected_store(request.param, tmp_path) as storage:
        yield storage


@pytest.fixture
def sqlite_store(tmp_path):
    """A SQLite store in a fresh file, connected."""
    from tallyra.utilities.persistence import SQLiteStorage

    storage = SQLiteStorage(tmp_path / "runs.db")
    storage.connect()
    yield storage
    storage.disconnect()


# Two tenants' keys for the reference service.
SERVICE_KEYS = {"key-acme": "acme", "key-globex": "globex"}


@pytest.fixture(params=["sqlite", "postgres"])
def service(request, tmp_path):
    """The reference service on 127.0.0.1 over a store of each back end (see connected_store);
    `.storage` is that store and `.url` its address. Keys: SERVICE_KEYS."""
    from service_server import running_service

    with connected_store(request.param, tmp_path, "service.db") as storage, \
            running_service(storage, SERVICE_KEYS) as running:
        running.storage = storage
        yield running


# Under CI (scripts/test.sh sets CI_REQUIRES_POSTGRES=1 after starting a server) a PostgreSQL case
# that skipped means the server was not there: the session fails, whatever else passed.
_skipped_postgres = []


def pytest_runtest_logreport(report):
    if report.skipped and "postgres" in report.nodeid.lower():
        _skipped_postgres.append(report.nodeid)


def pytest_sessionfinish(session, exitstatus):
    if os.environ.get("CI_REQUIRES_POSTGRES") == "1" and _skipped_postgres:
        print(f"\n{len(_skipped_postgres)} PostgreSQL cases skipped under CI, e.g. "
              f"{_skipped_postgres[0]}", file=sys.stderr)
        session.exitstatus = pytest.ExitCode.TESTS_FAILED
