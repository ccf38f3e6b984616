"""The rules every HTTP client of the package keeps, against hostile servers on 127.0.0.1: the
time-out bounds the whole request, answers are capped in size, redirects are never followed.
Each rule is checked for the upload client, the hosted storage and the bare exchange that the
dashboard sync makes."""

import json
import shutil
import socket
import ssl
import subprocess
import threading
import time
import urllib.error

import pytest

from hosted_service import HostedService
from tallyra import _http
from tallyra import wrapper as w
from tallyra.utilities.persistence import HostedStorage
from tallyra.utilities.persistence import hosted as hosted_storage

TIMEOUT = 1
MARGIN = 1.5  # loose: a time-out per read would hold the client for the whole trickle (~15 s)
CAP = _http.MAX_ANSWER_BYTES


@pytest.fixture(params=["upload", "hosted", "exchange"])
def send(request, monkeypatch):
    """send(base_url, blob="") makes one POST to base_url + "/v1/sources" through one client,
    with a time-out of TIMEOUT seconds."""
    if request.param == "upload":
        return lambda base, blob="": w._post_json(base + "/v1/sources", "key", {"blob": blob},
                                                  timeout=TIMEOUT)
    if request.param == "hosted":
        monkeypatch.setattr(hosted_storage, "POST_TIMEOUT", TIMEOUT)
        return lambda base, blob="": HostedStorage(base, "key").register_source(1, "t", blob)
    return lambda base, blob="": _http.exchange(
        "POST", base + "/v1/sources", {"Content-Type": "application/json"},
        json.dumps({"blob": blob}).encode(), TIMEOUT)


# ---- a scripted server --------------------------------------------------------------------------

class RawServer:
    """A TCP server on 127.0.0.1 that takes one connection and runs `script(server, conn)` on
    it, counting the bytes it sends; `tls` is a server SSLContext or None."""

    def __init__(self, script, tls=None):
        self.listener = socket.create_server(("127.0.0.1", 0))
        # a small receive window, so that a client sending a large body must wait for us
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
        scheme = "https" if tls else "http"
        self.url = f"{scheme}://127.0.0.1:{self.listener.getsockname()[1]}"
        self.sent = 0
        self.finished = False  # the script ran to its end: the client waited for all of it
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._serve, args=(script, tls), daemon=True)
        self.thread.start()

    def _serve(self, script, tls):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        try:
            conn.settimeout(30)
            if tls is not None:
                conn = tls.wrap_socket(conn, server_side=True)
            script(self, conn)
            self.finished = True
        except (OSError, ValueError):  # the client left
            pass
        finally:
            conn.close()

    def send(self, conn, data):
        conn.sendall(data)
        self.sent += len(data)

    def pause(self, seconds):
        if self.stop.wait(seconds):
            raise ConnectionError("the test is over")

    def trickle(self, conn, data, every=0.5):
        for byte in data:
            self.pause(every)
            self.send(conn, bytes([byte]))

    def pour(self, conn, total, piece=b" " * 2**20):
        while total > 0:
            self.pause(0)
            self.send(conn, piece[:total])
            total -= len(piece)

    def close(self):
        self.stop.set()
        self.listener.close()
        self.thread.join(10)


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            raise ConnectionError("the client left")
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = next((int(line.split(b":")[1]) for line in head.split(b"\r\n")
                   if line.lower().startswith(b"content-length:")), 0)
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            raise ConnectionError("the client left")
        body += chunk


@pytest.fixture
def serve():
    servers = []

    def start(script, tls=None):
        servers.append(RawServer(script, tls))
        return servers[-1]

    yield start
    for server in servers:
        server.close()


def timed_out(error):
    if isinstance(error, urllib.error.URLError):  # urllib wraps what fails while sending
        error = error.reason
    return isinstance(error, TimeoutError)


# ---- the time-out bounds the whole request ------------------------------------------------------

def trickled_headers(server, conn):
    read_request(conn)
    server.send(conn, b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Slow: ")
    server.trickle(conn, b"a" * 30)
    server.send(conn, b"\r\nContent-Length: 2\r\n\r\n{}")


def trickled_body(server, conn):
    read_request(conn)
    server.send(conn, b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                      b"Content-Length: 32\r\n\r\n{")
    server.trickle(conn, b" " * 30 + b"}")


def slow_reader(server, conn):
    """Takes 16 KiB of the request every 0.2 s: the client's sending never pauses 2 s."""
    while conn.recv(16384):
        server.pause(0.2)


@pytest.mark.parametrize(("script", "blob"), [
    (trickled_headers, ""), (trickled_body, ""), (slow_reader, "x" * 8_000_000)],
    ids=["headers", "body", "request"])
def test_a_trickling_server_cannot_hold_a_client_past_its_time_out(send, serve, script, blob):
    server = serve(script)
    began = time.monotonic()
    with pytest.raises((TimeoutError, urllib.error.URLError)) as info:
        send(server.url, blob)
    elapsed = time.monotonic() - began
    assert timed_out(info.value), info.value
    assert elapsed < TIMEOUT + MARGIN
    server.close()
    assert not server.finished


# ---- answers are capped -------------------------------------------------------------------------

def declared_too_large(server, conn):
    read_request(conn)
    server.send(conn, b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (3 * CAP))
    server.pour(conn, 3 * CAP)


def undeclared_too_large(server, conn):  # the body ends when the connection does
    read_request(conn)
    server.send(conn, b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
    server.pour(conn, 3 * CAP)


def chunked_too_large(server, conn):
    read_request(conn)
    server.send(conn, b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
    piece = b" " * 2**20
    for _ in range(3 * CAP // len(piece)):
        server.pause(0)
        server.send(conn, b"%x\r\n%s\r\n" % (len(piece), piece))
    server.send(conn, b"0\r\n\r\n")


@pytest.mark.parametrize(("script", "most"), [
    (declared_too_large, CAP // 2),  # refused on its Content-Length: the body is not read
    (undeclared_too_large, 2 * CAP),
    (chunked_too_large, 2 * CAP)],
    ids=["declared", "until-close", "chunked"])
def test_an_answer_past_the_cap_is_refused_without_reading_it_all(send, serve, script, most):
    server = serve(script)
    with pytest.raises(RuntimeError, match=f"^the answer from .* is larger than {CAP} bytes$"):
        send(server.url)
    server.close()
    assert not server.finished and server.sent < most


def test_an_answer_at_the_cap_is_read(serve):
    def exactly_the_cap(server, conn):
        read_request(conn)
        server.send(conn, b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
        server.pour(conn, 1024)

    server = serve(exactly_the_cap)
    assert _http.exchange("POST", server.url + "/v1/x", {}, b"{}", TIMEOUT, max_bytes=1024) == b" " * 1024


# ---- redirects and schemes ----------------------------------------------------------------------

@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
def test_redirects_are_errors_and_never_followed(send, hosted, status):
    other = HostedService()
    try:
        hosted.overrides[("POST", "/v1/sources")] = (
            status, b"moved", {"Location": other.url + "/v1/sources"})
        with pytest.raises(RuntimeError, match=f"^HTTP {status} from {hosted.url}/v1/sources: moved$"):
            send(hosted.url)
        assert other.requests == []  # the key never reached the other host
    finally:
        other.close()


@pytest.mark.parametrize("url", ["file:///etc/passwd", "ftp://127.0.0.1/x", "data:,{}"])
def test_only_http_and_https(send, url):
    with pytest.raises(ValueError, match="only http and https"):
        send(url)


def test_a_trickled_error_answer_still_reports_its_status(serve):
    def slow_error(server, conn):
        read_request(conn)
        server.send(conn, b"HTTP/1.1 503 Busy\r\nContent-Length: 40\r\n\r\nbus")
        server.trickle(conn, b"y" * 37)

    server = serve(slow_error)
    began = time.monotonic()
    with pytest.raises(RuntimeError, match=r"^HTTP 503 from .*/v1/x: bus"):
        _http.exchange("POST", server.url + "/v1/x", {}, b"{}", TIMEOUT)
    assert time.monotonic() - began < TIMEOUT + MARGIN


# ---- https ----------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    """A self-signed certificate for 127.0.0.1, made with the openssl command."""
    if shutil.which("openssl") is None:
        pytest.skip("the openssl command is not installed")
    folder = tmp_path_factory.mktemp("tls")
    cert, key = folder / "cert.pem", folder / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    return cert, key


@pytest.fixture
def tls(certificate, monkeypatch):
    cert, key = certificate
    monkeypatch.setenv("SSL_CERT_FILE", str(cert))  # the clients' default context trusts it
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


def answers(server, conn):
    read_request(conn)
    server.send(conn, b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}")


def test_https_exchanges(send, serve, tls):
    server = serve(answers, tls)
    send(server.url)
    server.close()
    assert server.finished


def trickled_handshake(server, conn):
    conn.recv(65536)  # the client's hello, answered with a record that never completes
    server.send(conn, b"\x16\x03\x03\x40\x00")
    server.trickle(conn, b"\x02" * 30)


@pytest.mark.parametrize(("script", "wrap"), [(trickled_handshake, False), (trickled_headers, True)],
                         ids=["handshake", "headers"])
def test_a_trickling_https_server_cannot_hold_a_client(send, serve, tls, script, wrap):
    server = serve(script, tls if wrap else None)
    url = server.url.replace("http://", "https://")
    began = time.monotonic()
    with pytest.raises((TimeoutError, urllib.error.URLError)) as info:
        send(url)
    assert timed_out(info.value), info.value
    assert time.monotonic() - began < TIMEOUT + MARGIN
