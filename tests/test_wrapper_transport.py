"""_post_json and _patch_json against a real HTTP server on 127.0.0.1."""

import datetime
import decimal

import pytest

from tallyra import wrapper as w


def test_post(hosted):
    answer = w._post_json(hosted.url + "/v1/pipelines", "key", {"pipeline_name": "x",
                                                                 "when": datetime.date(2024, 1, 2),
                                                                 "amount": decimal.Decimal("1.5")})
    assert answer == {"pipeline_id": 1}
    (request,) = hosted.requests
    assert request.method == "POST" and request.path == "/v1/pipelines"
    assert request.json == {"pipeline_name": "x", "when": "2024-01-02", "amount": "1.5"}
    names = [name for name, _ in request.header_list]
    ours = ["Authorization", "Content-Type", "Accept", "User-Agent"]
    assert [n for n in names if n in ours] == ours
    assert request.headers["Authorization"] == "Bearer key"
    assert request.headers["Content-Type"] == "application/json"
    assert request.headers["Accept"] == "application/json"
    assert request.headers["User-Agent"] == "tallyra-python-client/1.0"


def test_patch(hosted):
    hosted.overrides[("PATCH", "/v1/pipelines/1")] = (200, {})
    assert w._patch_json(hosted.url + "/v1/pipelines/1", "", {"status": "done"}) == {}
    request = hosted.requests[0]
    assert request.method == "PATCH" and request.headers["Authorization"] == "Bearer "
    with pytest.raises(TypeError):
        w._patch_json(hosted.url + "/v1/pipelines/1", "k", [1])


@pytest.mark.parametrize(("call", "expected"), [
    (lambda url: w._post_json(url, "k", {}), "HTTP 500 from {url}: "),
    (lambda url: w._patch_json(url, "k", {}), "HTTP 500 (PATCH) from {url}: "),
])
def test_error_statuses(hosted, call, expected):
    url = hosted.url + "/v1/x"
    hosted.overrides[("POST", "/v1/x")] = (500, ("é" * 1000).encode())
    hosted.overrides[("PATCH", "/v1/x")] = (500, b"\xff\xfebad")
    with pytest.raises(RuntimeError) as info:
        call(url)
    message = str(info.value)
    assert message.startswith(expected.format(url=url))
    text = message[len(expected.format(url=url)):]
    assert text in ("é" * 200, "\ufffd\ufffdbad")
    assert info.value.__cause__ is not None


@pytest.mark.parametrize(("body", "result"), [(b"null", None), (b"{}", {})])
def test_answers(hosted, body, result):
    hosted.overrides[("POST", "/v1/x")] = (200, body)
    assert w._post_json(hosted.url + "/v1/x", "k", {}) == result


@pytest.mark.parametrize(("body", "kind"), [
    (b"[]", "array"), (b'[{"pipeline_id": 1}]', "array"), (b'"ok"', "string"), (b"7", "number"),
    (b"true", "boolean")])
@pytest.mark.parametrize("method", ["POST", "PATCH"])
def test_an_answer_that_is_not_an_object_names_the_endpoint(hosted, method, body, kind):
    hosted.overrides[(method, "/v1/x")] = (200, body)
    call = w._post_json if method == "POST" else w._patch_json
    with pytest.raises(RuntimeError, match=f"^{method} {hosted.url}/v1/x answered with a JSON "
                                           f"{kind}, not an object$"):
        call(hosted.url + "/v1/x", "k", {})


def test_an_empty_answer_is_a_json_error(hosted):
    hosted.overrides[("POST", "/v1/empty")] = (200, b"")
    with pytest.raises(ValueError):
        w._post_json(hosted.url + "/v1/empty", "k", {})


@pytest.mark.parametrize(("kwargs", "exc"), [
    ({"url": "file:///etc/passwd"}, ValueError), ({"url": "ftp://example.com/x"}, ValueError),
    ({"timeout": 0.5}, ValueError), ({"timeout": 0}, ValueError), ({"timeout": "10"}, TypeError),
    ({"url": None}, TypeError), ({"api_key": None}, TypeError),
    ({"api_key": type("S", (str,), {})("k")}, TypeError),
])
def test_refused_before_anything_is_sent(hosted, kwargs, exc):
    args = {"url": hosted.url + "/v1/x", "api_key": "k", "payload": {}, **kwargs}
    with pytest.raises(exc):
        w._post_json(**args)
    assert hosted.requests == []


def test_timeouts_are_whole_seconds(hosted, monkeypatch):
    seen = []
    real_exchange = w._http.exchange

    def exchange(method, url, headers, body, timeout):
        seen.append(timeout)
        return real_exchange(method, url, headers, body, timeout)

    monkeypatch.setattr(w._http, "exchange", exchange)
    w._post_json(hosted.url + "/v1/x", "k", {}, timeout=2.9)
    w._post_json(hosted.url + "/v1/x", "k", {})
    w._patch_json(hosted.url + "/v1/x", "k", {})
    assert seen == [2, 120, 30]
