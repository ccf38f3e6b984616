"""python -m tallyra.service as a user runs it: add-key, then the server in its own process;
and the library never importing the service's stack."""

import json
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest


def test_the_library_does_not_import_the_service_stack():
    script = ("import sys, pkgutil, importlib, tallyra, tallyra.utilities\n"
              "for m in pkgutil.walk_packages(tallyra.utilities.__path__, 'tallyra.utilities.'):\n"
              "    importlib.import_module(m.name)\n"
              "import tallyra.wrapper\n"
              "print(sorted(n for n in ('fastapi', 'starlette', 'uvicorn', 'pydantic',"
              " 'tallyra.service') if n in sys.modules))")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(url, key):
    request = urllib.request.Request(url, headers={"Authorization": "Bearer " + key})
    with urllib.request.urlopen(request, timeout=10) as answer:
        return json.loads(answer.read())


def serving(db, port, keys):
    """The service started as a user starts it, in its own process."""
    return subprocess.Popen([sys.executable, "-m", "tallyra.service", "--db", db,
                             "--port", str(port), "--keys", str(keys)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def wait_for(server, url, key):
    deadline = time.monotonic() + 60
    while True:
        try:
            assert get(url + "/v1/health", key)["status"] == "ok"
            return
        except (urllib.error.URLError, ConnectionError):
            assert server.poll() is None, server.communicate()
            assert time.monotonic() < deadline
            time.sleep(0.1)


def stopped(server):
    server.terminate()
    server.wait(30)
    out, err = server.stdout.read(), server.stderr.read()
    server.stdout.close()
    server.stderr.close()
    return out + err


def test_add_key_then_serve(tmp_path):
    keys, db = tmp_path / "keys.jsonl", tmp_path / "service.db"
    made = subprocess.run([sys.executable, "-m", "tallyra.service", "add-key", "--keys", str(keys),
                           "--tenant", "acme"], capture_output=True, text=True, check=True)
    key = made.stdout.strip()
    assert key.startswith("tly_") and key not in keys.read_text()
    assert json.loads(keys.read_text())["tenant"] == "acme"
    port = free_port()
    server = serving(str(db), port, keys)
    url = f"http://127.0.0.1:{port}"
    try:
        wait_for(server, url, key)
        assert get(url + "/v1/health", key) == {"status": "ok", "tenant": "acme"}
        with pytest.raises(urllib.error.HTTPError) as e:
            get(url + "/v1/pipelines", "not-a-key")
        assert e.value.code == 401
        assert get(url + "/v1/pipelines", key) == {"pipelines": []}
    finally:
        stopped(server)
    assert db.exists()


def test_serve_over_a_postgresql_database(tmp_path):
    """--db with a postgresql:// URL: the schema is made, a run written through the service
    lands in the database and reads back, and the URL's password is never printed."""
    from stores import Schema

    from tallyra.utilities.persistence import HostedStorage, PostgresStorage

    schema = Schema()
    keys = tmp_path / "keys.jsonl"
    key = subprocess.run([sys.executable, "-m", "tallyra.service", "add-key", "--keys", str(keys),
                          "--tenant", "acme"], capture_output=True, text=True,
                         check=True).stdout.strip()
    port = free_port()
    url = f"http://127.0.0.1:{port}"
    server = serving(schema.url, port, keys)
    try:
        wait_for(server, url, key)
        client = HostedStorage(api_url=url, api_key=key)
        run = client.create_pipeline("over postgres")
        client.store_results(run, [("K", "score", 1, 0.5, None)])
        client.complete_pipeline(run)
        assert [(r["id"], r["status"]) for r in get(url + "/v1/pipelines", key)["pipelines"]] == [
            (run, "completed")]
        with PostgresStorage.open_for_reading(schema.url) as storage:
            assert [(r["name"], r["tenant_id"]) for r in storage.list_pipelines()] == [
                ("over postgres", "acme")]
            assert [r["output_value"] for r in storage.get_results("K", tenant_id="acme")] == [0.5]
    finally:
        said = stopped(server)
        schema.close()
    password = urllib.parse.urlsplit(schema.url).password
    assert not password or password not in said


@pytest.mark.parametrize("args, message", [
    (["--db", "postgresql://127.0.0.1:1/none", "--keys", "KEYS"], "postgres"),
    (["--db", "x.db", "--keys", "missing.jsonl"], "no keys file"),
    (["--db", "postgresql://127.0.0.1:1/none"], "--keys is needed"),
])
def test_a_service_that_cannot_start_says_why(tmp_path, args, message):
    keys = tmp_path / "keys.jsonl"
    keys.write_text("")
    args = [str(keys) if a == "KEYS" else a for a in args]
    out = subprocess.run([sys.executable, "-m", "tallyra.service", *args], capture_output=True,
                         text=True, cwd=tmp_path, timeout=60)
    assert out.returncode != 0 and message.lower() in (out.stderr + out.stdout).lower()


def test_without_keys_a_key_is_made_beside_the_store(tmp_path):
    port = free_port()
    db = tmp_path / "s.db"
    server = subprocess.Popen([sys.executable, "-m", "tallyra.service", "--db", str(db),
                               "--port", str(port)], stdout=subprocess.PIPE, text=True)
    try:
        first = server.stdout.readline()
        key = first.rsplit(": ", 1)[1].strip()
        assert (tmp_path / "s.db.keys").exists() and key not in (tmp_path / "s.db.keys").read_text()
        deadline = time.monotonic() + 60
        while True:
            try:
                assert get(f"http://127.0.0.1:{port}/v1/health", key)["tenant"] == "default"
                break
            except (urllib.error.URLError, ConnectionError):
                assert server.poll() is None and time.monotonic() < deadline
                time.sleep(0.1)
    finally:
        server.terminate()
        server.wait(30)
        server.stdout.close()
