"""The served OpenAPI description is the service's contract: schemathesis sends generated
requests (valid and invalid) to every operation of the real server, with a bounded number of
examples, and checks that no answer is a server error and every answer is as described."""

import pytest
import schemathesis
from schemathesis.specs.openapi.checks import positive_data_acceptance
from hypothesis import HealthCheck, given, settings

from service_server import running_service

from tallyra.service import create_app
from tallyra.utilities.persistence import SQLiteStorage


def operations():
    """Every operation the description has (read from the app itself, so that the tests can be
    named before the server runs)."""
    spec = create_app(SQLiteStorage(":memory:"), {}).openapi()
    return [f"{method.upper()} {path}" for path, ops in spec["paths"].items() for method in ops]


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    storage = SQLiteStorage(tmp_path_factory.mktemp("openapi") / "service.db")
    storage.connect()
    run = storage.create_pipeline("seed", tenant_id="acme", writer=None)
    with running_service(storage, {"key-acme": "acme"}, max_body_bytes=1 << 20) as service:
        yield service, run
    storage.disconnect()


@pytest.fixture(scope="module")
def api_schema(served):
    service, _ = served
    return schemathesis.openapi.from_url(service.url + "/openapi.json")



# schemathesis' own pytest plugin does not run under this pytest; its strategies do.
@pytest.mark.parametrize("label", operations())
def test_every_operation_answers_as_described(api_schema, label):
    operation = api_schema.find_operation_by_label(label)
    # A log step's blobs must be as long as its count says, which JSON Schema cannot express:
    # a generated step that the schema allows may rightly be refused (422).
    excluded = [positive_data_acceptance] if label.endswith("/log-steps") else []

    @given(operation.as_strategy())
    @settings(max_examples=12, deadline=None, suppress_health_check=list(HealthCheck),
              database=None)
    def check(case):
        case.call_and_validate(headers={"Authorization": "Bearer key-acme"},
                               excluded_checks=excluded)

    check()
