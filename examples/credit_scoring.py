"""A credit-scoring pipeline with cell-level provenance, end to end.

Generates 100,000 loan applications with a fixed seed: two protected attributes (age, sex) and
ordinary columns (income, debt, employment years, loan amount, region). The frame is wrapped
with the protected columns marked, features are derived with tracked pandas operators, and the
script prints what a model-risk reviewer asks for: the audit of the score, the risk report of
every column, the full explanation of one score cell, and how long each tracked step took.

The same score is then computed with the DAG-tracked types on every application (or the first
--dag-rows), where every element's computation is logged as a graph: the script prints the DAG audit of one score
value, writes that value's graph as Graphviz DOT (and as SVG where Graphviz's dot is found),
prints and writes the explanation of one applicant's decision (each step as a formula with its
constants and its value for that applicant; as text, JSON, DOT, SVG and an HTML page), and
persists the whole DAG with per-row results, keyed by application id, to a SQLite file.

With --service URL (scripts/demo.sh starts the reference service and passes its address) the
DAG-tracked run goes to that service instead, live, as it is computed; the per-row results
follow, the applicant's derivation is read back from the service, the scoring model is
validated against it (tallyra.validate), and the script prints the dashboard's address and the
address of the applicant's decision page, which it fetches once as a reviewer would. Without
--service nothing leaves the machine.

    python examples/credit_scoring.py [--rows N] [--seed S] [--dag-rows N] [--out DIR]
                                      [--service URL --api-key KEY]
"""

from __future__ import annotations

import argparse
import http.cookiejar
import shutil
import subprocess
import time
import urllib.parse
import urllib.request
from pathlib import Path

import numpy as np
import pandas as pd

import tallyra

from tallyra.utilities.korval32 import (ProvenanceTracker, audit, audit_series_diversity,
                                        column_risk_report, provenance_entropy, wrap_dataframe)
from tallyra.utilities.korval32_dag import (DAGTracker, dag_audit, explain_value,
                                            get_dag_for_series, wrap_dataframe_dag)
from tallyra.utilities.persistence import HostedStorage, SQLiteStorage


def applications(n: int, seed: int) -> pd.DataFrame:
    """n synthetic loan applications; about 2% of incomes are missing."""
    rng = np.random.default_rng(seed)
    age = rng.integers(18, 76, n)
    income = rng.lognormal(mean=10.6, sigma=0.5, size=n).round(2)
    income[rng.random(n) < 0.02] = np.nan
    return pd.DataFrame({
        "age": age,
        "sex": rng.choice(["F", "M"], n),
        "income": income,
        "debt": (rng.gamma(2.0, 6000.0, n)).round(2),
        "employment_years": np.minimum(rng.exponential(6.0, n), age - 16).round(1),
        "loan_amount": rng.choice([5_000, 10_000, 15_000, 25_000, 40_000], n).astype(float),
        "region": rng.choice(["north", "south", "east", "west"], n),
    })


class Steps:
    """Times the tracked steps of the pipeline."""

    def __init__(self) -> None:
        self.rows: list[tuple[str, float]] = []

    def run(self, name, fn):
        t0 = time.perf_counter()
        result = fn()
        self.rows.append((name, time.perf_counter() - t0))
        return result


def score_features(frame):
    """The score pipeline, on a tracked frame of either kind; returns the score Series."""
    # Each step reads the frame's columns, so that an explanation names its operands.
    income = frame["income"]
    frame["income_clean"] = income.clip(0, 400_000).fillna(float(income.median()))
    frame["debt_to_income"] = frame["debt"] / frame["income_clean"]
    frame["loan_to_income"] = frame["loan_amount"] / frame["income_clean"]
    # Years to retirement is a proxy of age: it brings the protected column into the score.
    frame["years_to_retirement"] = 67 - frame["age"]
    frame["score"] = (0.45 * frame["debt_to_income"] + 0.35 * frame["loan_to_income"]
                      - 0.01 * frame["employment_years"] + 0.004 * frame["years_to_retirement"])
    return frame["score"]


class ScoreModel:
    """The score as a model: predict() gives each application's score from its features."""

    def predict(self, X):
        income = X["income"].clip(0, 400_000).fillna(X["income"].median())
        return (0.45 * X["debt"] / income + 0.35 * X["loan_amount"] / income
                - 0.01 * X["employment_years"]).to_numpy()


def validate_with_service(sample, service, api_key, steps):
    """Validates the scoring model on `sample` against the hosted service and reports it."""
    tallyra.configure(api_key=api_key, service_url=service)
    tallyra.register_source(sample, "applications")
    labelled = sample.assign(approved=(ScoreModel().predict(sample) < 0.35).astype(int))
    features = ["income", "debt", "employment_years", "loan_amount"]
    try:
        answer = steps.run("tallyra.validate", lambda: tallyra.validate(
            model=ScoreModel(), test_df=labelled[features + ["age", "sex", "approved"]],
            label_column="approved", protected_columns=["age", "sex"], model_name="credit-score",
            model_version="1"))
    except tallyra.ValidationSyncError as e:
        # the upload went through, part of its provenance did not: say so, and which part
        print()
        print(f"Uploaded to {service}, but its provenance did not all arrive: {e}")
        return
    print()
    print(f"Validated against {service}: {len(labelled):,} rows, features {', '.join(features)},"
          f" protected age, sex; the service answered {answer}")


def write_explanation(explanation, out: Path) -> list[Path]:
    """The explanation as text, JSON, DOT, an HTML page and (where Graphviz's dot is found)
    SVG, in `out`; returns the paths written."""
    base = out / "explanation"
    paths = {".txt": explanation.to_text() + "\n", ".json": explanation.to_json() + "\n",
             ".dot": explanation.to_dot() + "\n"}
    has_dot = shutil.which("dot") is not None
    if has_dot:
        paths[".svg"] = explanation.to_svg()
    paths[".html"] = explanation.to_html(svg=has_dot)
    written = []
    for suffix, text in paths.items():
        path = base.with_suffix(suffix)
        path.write_text(text, encoding="utf-8")
        written.append(path)
    return written


def keep_in_file(dag_tracker, db_path, application_ids, outputs, sample, applicant, in_memory,
                 steps):
    """Persists the DAG and the per-row results to a SQLite file and reads the applicant's
    derivation back from it."""
    if db_path.exists():
        db_path.unlink()

    def persist():
        with SQLiteStorage(db_path) as storage:
            run = dag_tracker.persist_to_storage(storage)
            DAGTracker.persist_results(storage, run, application_ids, outputs, source_df=sample)
            return run

    run = steps.run("persist to SQLite", persist)
    # Read back as a reviewer would: a read-only open, which also works on read-only media.
    with SQLiteStorage.open_for_reading(db_path) as storage:
        nodes, edges = storage.count("nodes", run), storage.count("edges", run)
        results = storage.count("pipeline_results", run)
        stored = storage.get_row_derivation(run, applicant, "approved")
    print(f"  DAG and results of run {run} persisted to {db_path}: {nodes:,} nodes, {edges:,} edges,"
          f" {results:,} results")
    report_read_back(applicant, "the file", stored, in_memory)


def keep_in_service(dag_tracker, args, application_ids, outputs, sample, applicant, in_memory,
                    steps, df):
    """The live run is in the service already: waits for the last of it, sends the per-row
    results, reads the applicant's derivation back, validates the model, completes the run and
    shows where a reviewer reads it."""
    storage = HostedStorage(api_url=args.service, api_key=args.api_key)
    run = dag_tracker._pipeline_id
    arrived = steps.run("live run: the last writes", lambda: dag_tracker.flush(timeout=300))
    steps.run("persist results to the service", lambda: DAGTracker.persist_results(
        storage, run, application_ids, outputs, source_df=sample))
    stored = storage.get_row_derivation(run, applicant, "approved")
    (pipeline,) = [p for p in storage.list_pipelines() if p["id"] == run]
    print(f"  DAG of run {run} written live to {args.service}"
          f"{'' if arrived else ', NOT ALL OF IT (see the warnings above)'}; "
          f"{len(application_ids) * len(outputs):,} results sent")
    report_read_back(applicant, "the service", stored, in_memory)
    validate_with_service(df.head(VALIDATION_ROWS), args.service, args.api_key, steps)
    dag_tracker.disable_persistence()  # completes the run
    url, page, ms = fetch_decision_page(args.service, args.api_key, applicant)
    print()
    print(f"Dashboard: {args.service}/runs (sign in with the API key {args.api_key})")
    print(f"  run {run}, {pipeline['name']}: {args.service}/runs/{run}")
    print(f"  decision page of {applicant}: {url}")
    print(f"  (served in {ms:.0f} ms, {len(page) / 1024:.0f} KiB, "
          f"{'with' if '<svg' in page else 'without'} the picture of its derivation)")


def report_read_back(applicant, where, stored, in_memory):
    same = stored is not None and stored.dag == in_memory
    print(f"  {applicant}'s derivation read back from {where}: "
          f"{0 if stored is None else len(stored.dag.nodes)} nodes, as in memory: {same}")


def fetch_decision_page(service, api_key, row_key):
    """Signs in to the dashboard as a reviewer does and fetches the decision page of `row_key`;
    returns its address, its HTML and the milliseconds it took."""
    opener = urllib.request.build_opener(
        urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))
    form = urllib.parse.urlencode({"key": api_key, "next": "/runs"}).encode()
    opener.open(f"{service}/sign-in", data=form, timeout=60).read()
    url = f"{service}/rows?{urllib.parse.urlencode({'key': row_key})}"
    t0 = time.perf_counter()
    with opener.open(url, timeout=60) as answer:
        page = answer.read().decode("utf-8")
    return url, page, (time.perf_counter() - t0) * 1000


VALIDATION_ROWS = 2_000  # applications sent with the model's validation


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--dag-rows", type=int, default=None,
                        help="applications scored again with the DAG-tracked types (default: all)")
    parser.add_argument("--out", type=Path, default=Path("build/demo"),
                        help="where the graph of one score value and the explanation of one "
                             "decision are written")
    parser.add_argument("--service", help="the service's address: the DAG-tracked run goes "
                                          "there live, and the model is validated against it")
    parser.add_argument("--api-key", default="demo-key", help="the key for --service")
    args = parser.parse_args()

    df = applications(args.rows, args.seed)
    if args.dag_rows is None:
        args.dag_rows = len(df)
    tracker = ProvenanceTracker()
    steps = Steps()

    tdf = steps.run("wrap_dataframe (7 columns)",
                    lambda: wrap_dataframe(df, tracker, "applications", protected=["age", "sex"]))

    def features():
        score_features(tdf)
        tdf["approved"] = tdf["score"] < 0.35

    steps.run("derive features (tracked ops)", features)
    score = tdf["score"]
    report = steps.run("column_risk_report", lambda: column_risk_report(tdf))
    score_audit = steps.run("audit(score)", lambda: audit(score))
    diversity = steps.run("audit_series_diversity(score)", lambda: audit_series_diversity(score))
    entropy = steps.run("provenance_entropy(score)", lambda: provenance_entropy(score))

    print(f"{len(tdf):,} loan applications, protected columns: age, sex")
    print(f"approved: {int(tdf['approved'].sum()):,}   mean score: {score.mean():.4f}")
    print()
    print("Audit of the score column (first row)")
    for key, value in score_audit.items():
        print(f"  {key:<14} {value}")
    print(f"  {'distinct words':<14} {diversity['unique_provenances']:,}"
          f"   entropy {entropy:.3f} bits   max depth {diversity['max_depth']}")
    print()
    print("Column risk report")
    print(f"  {'column':<20} {'tainted':<8} {'max_risk':>8} {'min_depth':>9}  risk_level")
    for row in report:
        depth = "-" if row["min_depth"] is None else row["min_depth"]
        print(f"  {row['column']:<20} {str(row['tainted']):<8} {row['max_risk']:>8.4f} "
              f"{depth!s:>9}  {row['risk_level']}")
    print()
    row = 1042 % len(tdf)
    word = int(score._prov[row])
    print(f"Explanation of score[{row}] = {score.iloc[row]:.4f}")
    for key, value in tracker.explain_full(word).items():
        print(f"  {key:<15} {value}")

    # The same score with every element's computation logged as a DAG.
    # With a service, the run goes to it live: nodes, edges, each row's values and the log.
    dag_tracker = (DAGTracker(pipeline_name="credit-scoring-demo", api_key=args.api_key,
                              service_url=args.service)
                   if args.service else DAGTracker(pipeline_name="credit-scoring-demo"))
    # Rows labelled by application id, so that an explanation names the applicant.
    application_ids = [f"APP-{i:06d}" for i in range(min(args.dag_rows, len(df)))]
    sample = df.head(args.dag_rows).set_axis(pd.Index(application_ids, name="application_id"))
    dag_frame = steps.run(f"wrap_dataframe_dag ({len(sample):,} rows)", lambda: wrap_dataframe_dag(
        sample, dag_tracker, "applications", protected=["age", "sex"]))
    dag_score = steps.run("derive features (DAG-tracked)", lambda: score_features(dag_frame))
    dag_row = row % max(len(sample), 1)
    value_audit = dag_audit(dag_score, dag_row)
    print()
    print(f"DAG audit of score[{dag_row}] ({dag_tracker.dag_stats()['total_nodes']:,} nodes logged)")
    for key, value in value_audit.get("dag", {}).items():
        print(f"  {key:<17} {value}")
    graph = get_dag_for_series(dag_score, dag_row)
    args.out.mkdir(parents=True, exist_ok=True)
    dot_path = args.out / "score_dag.dot"
    dot_path.write_text(graph.to_graphviz() + "\n")
    print(f"  DOT written to {dot_path}")
    dot = shutil.which("dot")
    if dot:
        svg_path = dot_path.with_suffix(".svg")
        subprocess.run([dot, "-Tsvg", str(dot_path), "-o", str(svg_path)], check=True, timeout=120)
        print(f"  SVG rendered to {svg_path}")
    else:
        print("  (Graphviz's dot is not installed: no SVG)")

    # One applicant's decision as a reviewer reads it.
    dag_frame["approved"] = dag_frame["score"] < 0.35
    explanation = explain_value(dag_frame["approved"], dag_row)
    written = write_explanation(explanation, args.out)
    print()
    print(explanation.to_text())
    print(f"  explanation written to {', '.join(str(p) for p in written)}")

    # Evidence that outlives the process: the DAG, and per-row results keyed by application id
    # with a hash of each application's input row; in a SQLite file, or in the service.
    outputs = {"score": dag_score, "approved": dag_frame["approved"]}
    applicant = application_ids[dag_row]
    in_memory = get_dag_for_series(dag_frame["approved"], dag_row)
    if args.service:
        keep_in_service(dag_tracker, args, application_ids, outputs, sample, applicant, in_memory,
                        steps, df)
    else:
        keep_in_file(dag_tracker, args.out / "provenance.db", application_ids, outputs, sample,
                     applicant, in_memory, steps)
        print("  (no --service: nothing was sent anywhere)")

    print()
    print("Timing of the tracked steps")
    for name, secs in steps.rows:
        print(f"  {name:<32} {secs * 1000:9.1f} ms")


if __name__ == "__main__":
    main()
