"""python -m tallyra.service as a user runs it: add-key, then the server in its own process;
and the library never importing the service's stack."""

import json
import socket
import subprocess
import sys
import time
import urllib.error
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


def test_add_key_then_serve(tmp_path):
    keys, db = tmp_path / "keys.jsonl", tmp_path / "service.db"
    made = subprocess.run([sys.executable, "-m", "tallyra.service", "add-key", "--keys", str(keys),
                           "--tenant", "acme"], capture_output=True, text=True, check=True)
    key = made.stdout.strip()
    assert key.startswith("tly_") and key not in keys.read_text()
    assert json.loads(keys.read_text())["tenant"] == "acme"
    port = free_port()
    server = subprocess.Popen([sys.executable, "-m", "tallyra.service", "--db", str(db),
                               "--port", str(port), "--keys", str(keys)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    url = f"http://127.0.0.1:{port}"
    try:
        deadline = time.monotonic() + 60
        while True:
            try:
                assert get(url + "/v1/health", key) == {"status": "ok", "tenant": "acme"}
                break
            except (urllib.error.URLError, ConnectionError):
                assert server.poll() is None, server.communicate()
                assert time.monotonic() < deadline
                time.sleep(0.1)
        with pytest.raises(urllib.error.HTTPError) as e:
            get(url + "/v1/pipelines", "not-a-key")
        assert e.value.code == 401
        assert get(url + "/v1/pipelines", key) == {"pipelines": []}
    finally:
        server.terminate()
        server.wait(30)
        server.stdout.close()
        server.stderr.close()
    assert db.exists()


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
