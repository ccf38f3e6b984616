"""The main job as a newcomer runs it: a process of its own on a smaller portfolio, with and
without a service to validate against."""

import json
import re
import shutil
import sqlite3
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "credit_scoring.py"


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


@pytest.mark.parametrize("failing", [None, "/v1/values"])
def test_the_main_job_validates_against_a_service(tmp_path, hosted, failing):
    if failing:
        hosted.overrides[("POST", failing)] = (500, {"error": "down"})
    text = run_main_job(tmp_path / "demo", "--service", hosted.url)
    assert len(hosted.of("POST", "/v1/uploads")) == 1
    if failing:
        assert "but its provenance did not all arrive" in text and failing in text
        assert [p["status"] for p in hosted.pipelines.values()] == ["failed"]
    else:
        assert f"Validated against {hosted.url}" in text
        assert [p["status"] for p in hosted.pipelines.values()] == ["validation_complete"]
