"""The README's Python snippets run as written, in order, in one namespace, as a reader would
paste them; a line that ends in a comment holding a plain Python value shows what it gives."""

import ast
import re
from pathlib import Path

import pytest

README = Path(__file__).resolve().parent.parent / "README.md"
SNIPPET = re.compile(r"^```python\n(.*?)^```", re.S | re.M)
# the address the README's upload example sends to
SERVICE_ADDRESS = ("127.0.0.1", 8765)


def snippets():
    return SNIPPET.findall(README.read_text(encoding="utf-8"))


def shown_values(code):
    """(expression, value) for each statement that is an expression followed by a comment that
    reads as a Python literal, such as `audit(s)["depth"]   # 1`."""
    lines = code.splitlines()
    for statement in ast.parse(code).body:
        if not isinstance(statement, ast.Expr) or statement.end_lineno != statement.lineno:
            continue
        line = lines[statement.lineno - 1]
        _code, hash_, comment = line.partition("#")
        if not hash_:
            continue
        try:
            value = ast.literal_eval(comment.strip())
        except (ValueError, SyntaxError):
            continue
        yield ast.get_source_segment(code, statement.value), value


@pytest.fixture
def service(tmp_path):
    """The reference service where the README's upload example sends, with its key."""
    from service_server import RunningService

    from tallyra.utilities.persistence import SQLiteStorage

    from tallyra.service import create_app

    with SQLiteStorage(tmp_path / "service.db") as storage:
        try:
            running = RunningService(create_app(storage, {"demo-key": "demo"}), SERVICE_ADDRESS[1])
        except OSError as e:  # pragma: no cover - only when another program holds the port
            pytest.fail(f"port {SERVICE_ADDRESS[1]} on 127.0.0.1 is taken, the README example "
                        f"cannot be shown: {e}")
        running.start()
        running.storage = storage
        yield running
        running.stop()


def test_the_readme_has_snippets():
    assert len(snippets()) >= 4


def test_every_snippet_runs_as_written_in_order(tmp_path, monkeypatch, service):
    monkeypatch.chdir(tmp_path)  # what the snippets write lands here
    namespace = {"__name__": "__readme__"}
    for number, code in enumerate(snippets(), 1):
        try:
            exec(compile(code, f"README snippet {number}", "exec"), namespace)
        except Exception as e:
            pytest.fail(f"README snippet {number} fails: {type(e).__name__}: {e}\n{code}")
        for expression, value in shown_values(code):
            assert eval(expression, namespace) == value, (number, expression)
    # the upload example reached the service
    assert service.storage.list_uploads("demo")
