"""The main job as a newcomer runs it: the example in a process of its own on a smaller
portfolio, and scripts/demo.sh with the reference service, kept serving, and offline."""

import http.cookiejar
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import urllib.parse
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
EXAMPLE = ROOT / "examples" / "credit_scoring.py"


def run_main_job(out, *extra):
    done = subprocess.run([sys.executable, str(EXAMPLE), "--rows", "3000", "--dag-rows", "300",
                           "--out", str(out), *extra],
                          capture_output=True, text=True, timeout=300, cwd=out.parent)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_the_main_job_prints_its_report_and_keeps_its_evidence(tmp_path):
    out = tmp_path / "demo"
    text = run_main_job(out)
    for line in ("3,000 loan applications, protected columns: age, sex", "Column risk report",
                 "Explanation of score[", "DAG audit of score[", "(no --service: nothing was sent"):
        assert line in text
    assert (out / "score_dag.dot").read_text().startswith("digraph ComputationDAG {")
    assert (out / "score_dag.svg").exists() == bool(shutil.which("dot"))
    # the explanation of one applicant's decision: printed, and written beside the graph
    explained = (out / "explanation.txt").read_text()
    assert explained.startswith("Explanation of approved for row APP-000142 = ")
    assert explained in text
    assert "score < 0.35" in explained and "67 - age" in explained  # constants shown
    assert re.search(r"^  age += \d+ +applications\.age  PROTECTED$", explained, re.M)
    data = json.loads((out / "explanation.json").read_text())
    assert (data["label"], data["output"]) == ("APP-000142", "approved")
    assert data["protected_sources"] == ["applications.age"]
    assert (out / "explanation.dot").read_text().startswith("digraph Explanation {")
    assert "APP-000142" in (out / "explanation.html").read_text()
    assert (out / "explanation.svg").exists() == bool(shutil.which("dot"))
    with sqlite3.connect(out / "provenance.db") as db:
        assert db.execute("SELECT COUNT(*) FROM pipeline_results").fetchone()[0] == 600
        assert db.execute("SELECT status FROM pipelines").fetchall() == [("completed",)]


def demo(tmp_path, *args, **popen):
    """scripts/demo.sh as a newcomer runs it, with this interpreter's environment standing in for
    .venv (a wrapper, and the source stamp of this tree, so that nothing is built) and its files
    under tmp_path."""
    venv = tmp_path / "venv"
    (venv / "bin").mkdir(parents=True)
    wrapper = venv / "bin" / "python"
    wrapper.write_text(f'#!/bin/sh\nexec "{sys.executable}" "$@"\n')
    wrapper.chmod(0o755)
    stamp = subprocess.run(["bash", "-c", ". scripts/lib.sh && source_stamp"], cwd=ROOT,
                           capture_output=True, text=True, check=True).stdout.strip()
    (venv / ".tallyra-source-stamp").write_text(stamp + "\n")
    env = {**os.environ, "VENV": str(venv), "DEMO_OUT": str(tmp_path / "demo")}
    command = ["bash", str(ROOT / "scripts" / "demo.sh"), *args, "--rows", "3000",
               "--dag-rows", "300"]
    if popen:
        return subprocess.Popen(command, cwd=tmp_path, env=env, text=True, **popen)
    done = subprocess.run(command, cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    return done.stdout


def listening(url):
    parts = urllib.parse.urlsplit(url)
    try:
        socket.create_connection((parts.hostname, parts.port), timeout=2).close()
        return True
    except OSError:
        return False


def signed_in_page(url, key):
    """The page at `url` as a reviewer signed in with `key` sees it."""
    opener = urllib.request.build_opener(
        urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))
    base = "{0.scheme}://{0.netloc}".format(urllib.parse.urlsplit(url))
    opener.open(base + "/sign-in", data=urllib.parse.urlencode({"key": key}).encode(), timeout=30)
    with opener.open(url, timeout=60) as answer:
        return answer.read().decode()


def test_the_demo_runs_the_job_against_the_service_and_stops_it(tmp_path):
    text = demo(tmp_path)
    url = re.search(r"== the service runs at (http://127\.0\.0\.1:\d+) ", text).group(1)
    assert "APP-000142's derivation read back from the service: 12 nodes, as in memory: True" in text
    assert f"Validated against {url}: 2,000 rows" in text
    assert f"Dashboard: {url}/runs (sign in with the API key tly_" in text
    assert f"decision page of APP-000142: {url}/rows?key=APP-000142" in text
    picture = "with" if shutil.which("dot") else "without"
    assert f"KiB, {picture} the picture of its derivation)" in text
    assert not listening(url)  # stopped at the end
    # what the service kept: the live run, completed, its results, and the validation's run
    with sqlite3.connect(tmp_path / "demo" / "service.db") as db:
        assert sorted(db.execute("SELECT name, status, tenant_id FROM pipelines")) == [
            ("credit-score_v1", "validation_complete", "demo"),
            ("credit-scoring-demo", "completed", "demo")]
        assert db.execute("SELECT COUNT(*) FROM pipeline_results WHERE pipeline_id = (SELECT id"
                          " FROM pipelines WHERE name = 'credit-scoring-demo')").fetchone() == (600,)
        assert db.execute("SELECT COUNT(*) FROM uploads").fetchone()[0] == 1
    assert not (tmp_path / "demo" / "provenance.db").exists()  # the evidence went to the service


def test_the_demo_keeps_serving_with_serve_until_interrupted(tmp_path):
    process = demo(tmp_path, "--serve", stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                   start_new_session=True)
    try:
        lines = []
        for line in process.stdout:
            lines.append(line)
            if "keeps running at" in line:
                break
        text = "".join(lines)
        assert "keeps running at" in text, text[-3000:]
        url, key = re.search(r"keeps running at (\S+) \(sign in with the key (\S+)\)", text).groups()
        page = signed_in_page(f"{url}/rows?key=APP-000142", key)
        assert "APP-000142" in page and "applications.age" in page
        os.killpg(process.pid, signal.SIGINT)
        assert process.wait(timeout=60) == 130  # ended by the interrupt, as Ctrl-C ends it
        assert not listening(url)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        process.stdout.close()


def test_the_demo_offline_writes_files_only(tmp_path):
    text = demo(tmp_path, "--offline")
    assert "(no --service: nothing was sent anywhere)" in text
    assert "== the service runs at" not in text
    assert (tmp_path / "demo" / "provenance.db").exists()
    assert not (tmp_path / "demo" / "service.db").exists()
