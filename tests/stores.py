"""The stores the storage tests run against: a SQLite file, and a fresh schema on the test
PostgreSQL server that scripts/postgres.sh starts (TALLYRA_TEST_POSTGRES_URL)."""

import os
import sqlite3
import urllib.parse
import uuid

import pytest

BACKENDS = ["sqlite", "postgres"]
NO_SERVER = ("no PostgreSQL server for the tests: TALLYRA_TEST_POSTGRES_URL is not set "
             "(`eval \"$(bash scripts/postgres.sh start)\"` starts one; scripts/test.sh does so)")


def postgres_url():
    """The test server's URL; the test skips without one, and fails under CI, which must have
    started the server (CI_REQUIRES_POSTGRES=1, set by scripts/test.sh)."""
    url = os.environ.get("TALLYRA_TEST_POSTGRES_URL")
    if not url:
        if os.environ.get("CI_REQUIRES_POSTGRES") == "1":
            pytest.fail("CI_REQUIRES_POSTGRES=1 but " + NO_SERVER)
        pytest.skip(NO_SERVER)
    return url


def with_schema(url, schema):
    """The URL with `schema` as the search path of its sessions."""
    parts = urllib.parse.urlsplit(url)
    query = urllib.parse.parse_qsl(parts.query)
    query = [(k, v) for k, v in query if k != "options"] + [("options", f"-csearch_path={schema}")]
    return urllib.parse.urlunsplit(parts._replace(query=urllib.parse.urlencode(query)))


class Schema:
    """A fresh schema on the test server, dropped by close()."""

    def __init__(self):
        import psycopg

        self.server = postgres_url()
        self.name = "t_" + uuid.uuid4().hex[:16]
        with psycopg.connect(self.server, autocommit=True) as conn:
            conn.execute(f"CREATE SCHEMA {self.name}")
        self.url = with_schema(self.server, self.name)

    def close(self):
        import psycopg

        with psycopg.connect(self.server, autocommit=True) as conn:
            conn.execute(f"DROP SCHEMA {self.name} CASCADE")


def location(store):
    """What names the store: a file's path or a database URL."""
    return getattr(store, "path", None) or store.url


def reopened(store, **kwargs):
    """Another storage of the same store, opened for reading only and connected."""
    return type(store).open_for_reading(location(store), **kwargs)


def integrity_error(store):
    """The error a store raises for a row its constraints refuse."""
    if type(store).__name__ == "PostgresStorage":
        import psycopg

        return psycopg.IntegrityError
    return sqlite3.IntegrityError


def execute(store, sql, args=()):
    """One statement ("?" placeholders) on the store behind the storage's back, committed: a
    change that no storage would make, for the tests."""
    if type(store).__name__ == "PostgresStorage":
        import psycopg

        with psycopg.connect(store.url, autocommit=True) as conn:
            conn.execute(sql.replace("?", "%s"), args)
    else:
        raw = sqlite3.connect(store.path)
        raw.execute(sql, args)
        raw.commit()
        raw.close()


def reader_code(store):
    """Python that sets `storage` to the store opened for reading in another process."""
    cls = type(store).__name__
    return (f"from tallyra.utilities.persistence import {cls}\n"
            f"storage = {cls}.open_for_reading({str(location(store))!r})\n")
