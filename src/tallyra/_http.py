"""One HTTP exchange with the hosted service, as the upload client, the hosted storage and the
dashboard sync all make it:

- the time-out bounds the whole exchange (connecting, sending, the status line, the headers and
  the body), not each socket operation: every send and receive is given only the time left, so
  a server that trickles its answer cannot hold the caller past the time-out;
- no redirect is ever followed (urllib would copy the Authorization header onto it): a 3xx is an
  error status like a 4xx or a 5xx;
- only http and https URLs are opened;
- an answer is read to at most `MAX_ANSWER_BYTES` bytes.

Standard library only, and nothing from the rest of the package: the upload client must keep
working whatever persistence package is installed.

Name resolution (getaddrinfo) cannot be interrupted without a thread and is the one step the
deadline does not bound.
"""

from __future__ import annotations

import functools
import http.client
import io
import math
import numbers
import socket
import time
import urllib.error
import urllib.parse
import urllib.request
from typing import Any, Mapping, Optional

MAX_ANSWER_BYTES = 64 * 1024 * 1024
MAX_ERROR_TEXT = 200
_CHUNK = 64 * 1024  # bytes per send and per read of an answer


def check_url(url: str) -> str:
    """The URL itself when its scheme is http or https; a ValueError otherwise."""
    if not isinstance(url, str):
        raise TypeError(f"url must be a str, not {type(url).__name__}")
    scheme = urllib.parse.urlsplit(url).scheme.lower()
    if scheme not in ("http", "https"):
        raise ValueError(f"only http and https URLs are allowed, not {url!r}")
    return url


def _check_timeout(timeout: Any) -> float:
    if isinstance(timeout, bool) or not isinstance(timeout, numbers.Real):
        raise TypeError(f"timeout must be a number of seconds, not {type(timeout).__name__}")
    if not (math.isfinite(timeout) and timeout > 0):
        raise ValueError(f"timeout must be a positive number of seconds, not {timeout!r}")
    return float(timeout)


class _Deadline:
    __slots__ = ("end", "timeout")

    def __init__(self, timeout: Any) -> None:
        # urllib hands the connection its sentinel when no time-out was given: no deadline then
        real = isinstance(timeout, numbers.Real) and not isinstance(timeout, bool)
        self.timeout = timeout
        self.end = time.monotonic() + timeout if real else None

    def arm(self, sock: socket.socket) -> None:
        """Gives the socket's next operation the time left, or raises TimeoutError."""
        if self.end is None:
            return
        left = self.end - time.monotonic()
        if left <= 0:
            raise TimeoutError(f"timed out: the exchange took longer than {self.timeout} s")
        sock.settimeout(left)


class _DeadlineReader(io.RawIOBase):
    """The socket's bytes, each receive given the time left before the deadline."""

    def __init__(self, sock: socket.socket, deadline: _Deadline) -> None:
        self._sock = sock
        # socket.SocketIO keeps the socket open until it is closed itself, as urllib expects:
        # it closes the connection's socket as soon as the headers are in
        self._raw = sock.makefile("rb", buffering=0)
        self._deadline = deadline

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> Optional[int]:
        self._deadline.arm(self._sock)
        return self._raw.readinto(buffer)

    def close(self) -> None:
        if not self.closed:
            self._raw.close()
        super().close()


class _DeadlineResponse(http.client.HTTPResponse):
    def __init__(self, sock: socket.socket, debuglevel: int = 0, method: Optional[str] = None,
                 url: Optional[str] = None, *, deadline: _Deadline) -> None:
        super().__init__(sock, debuglevel, method, url)
        self.fp.close()  # the plain file http.client made, replaced by one under the deadline
        self.fp = io.BufferedReader(_DeadlineReader(sock, deadline))


class _DeadlineConnection(http.client.HTTPConnection):
    """An HTTPConnection whose time-out is a deadline for everything it does, from its creation
    (which urllib does when the request is opened) to the last byte of the answer."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self._deadline = _Deadline(self.timeout)
        self.response_class = functools.partial(_DeadlineResponse, deadline=self._deadline)
        self._create_connection = self._connect_socket

    def _connect_socket(self, address: tuple, timeout: Any, source_address: Any = None) -> socket.socket:
        if self._deadline.end is None:
            return socket.create_connection(address, timeout, source_address)
        # socket.create_connection would give every address of the host the whole time-out
        host, port = address
        error: Optional[OSError] = None
        for family, kind, proto, _, sockaddr in socket.getaddrinfo(host, port, 0, socket.SOCK_STREAM):
            sock = socket.socket(family, kind, proto)
            try:
                self._deadline.arm(sock)
                if source_address:
                    sock.bind(source_address)
                sock.connect(sockaddr)
                return sock
            except TimeoutError:
                sock.close()
                raise
            except OSError as e:
                sock.close()
                error = e
        raise error if error is not None else OSError(f"no address found for {host!r}")

    def send(self, data: Any) -> None:
        if self.sock is None and self.auto_open:
            self.connect()
        if isinstance(data, (bytes, bytearray, memoryview)):
            # in pieces, each given the time left: one sendall of the whole body could take the
            # whole time-out again on a TLS socket
            view = memoryview(data).cast("B")
            for start in range(0, len(view), _CHUNK):
                self._deadline.arm(self.sock)
                super().send(view[start:start + _CHUNK])
            return
        self._deadline.arm(self.sock)
        super().send(data)


if hasattr(http.client, "HTTPSConnection"):
    class _DeadlineHTTPSConnection(_DeadlineConnection, http.client.HTTPSConnection):
        def connect(self) -> None:
            # as HTTPSConnection.connect, with the handshake given only the time left
            http.client.HTTPConnection.connect(self)
            self._deadline.arm(self.sock)
            server_hostname = self._tunnel_host or self.host
            self.sock = self._context.wrap_socket(self.sock, server_hostname=server_hostname)


class _HTTPHandler(urllib.request.HTTPHandler):
    def http_open(self, req: urllib.request.Request) -> Any:
        return self.do_open(_DeadlineConnection, req)


class _HTTPSHandler(urllib.request.HTTPSHandler):
    def https_open(self, req: urllib.request.Request) -> Any:
        return self.do_open(_DeadlineHTTPSConnection, req, context=self._context)


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, req, fp, code, msg, headers, newurl):  # noqa: D102
        return None  # the 3xx then surfaces as an HTTPError


def _build_opener() -> urllib.request.OpenerDirector:
    # only what http and https need: no file, ftp or data handlers, and no default User-Agent
    opener = urllib.request.OpenerDirector()
    handlers = [urllib.request.ProxyHandler(), urllib.request.UnknownHandler(), _HTTPHandler(),
                urllib.request.HTTPDefaultErrorHandler(), _NoRedirect(),
                urllib.request.HTTPErrorProcessor()]
    if hasattr(http.client, "HTTPSConnection"):
        handlers.append(_HTTPSHandler())
    for handler in handlers:
        opener.add_handler(handler)
    opener.addheaders = []
    return opener


_OPENER = _build_opener()


def open_url(request: urllib.request.Request, timeout: float) -> Any:
    """Opens `request` and returns the response (an http.client.HTTPResponse).

    `timeout` seconds from this call bound connecting, sending, the status line, the headers and
    the reading of the body from the returned response; past them an operation raises
    TimeoutError (urllib.error.URLError wrapping it while the request is sent). No redirect is
    followed: a 3xx raises urllib.error.HTTPError as a 4xx or 5xx does. Only http and https
    (ValueError otherwise, before anything is sent). The body is read as the caller reads it:
    `read_answer` reads it with a size limit.
    """
    check_url(request.full_url)
    return _OPENER.open(request, timeout=_check_timeout(timeout))


def read_answer(response: Any, max_bytes: Optional[int] = None) -> bytes:
    """The whole body of `response`, or RuntimeError when it holds more than `max_bytes`
    (default `MAX_ANSWER_BYTES`): a declared Content-Length is checked before anything is read,
    and otherwise at most max_bytes + 1 bytes are read."""
    limit = MAX_ANSWER_BYTES if max_bytes is None else int(max_bytes)
    where = getattr(response, "url", None) or "the service"

    def too_large() -> RuntimeError:
        return RuntimeError(f"the answer from {where} is larger than {limit} bytes")

    declared = response.headers.get("Content-Length")
    if declared is not None and declared.strip().isdigit() and int(declared) > limit:
        raise too_large()
    body = bytearray()
    while True:
        chunk = response.read(min(_CHUNK, limit + 1 - len(body)))
        if not chunk:
            return bytes(body)
        body += chunk
        if len(body) > limit:
            raise too_large()


def status_error(error: urllib.error.HTTPError, method: str, url: str) -> RuntimeError:
    """The RuntimeError for an error status: "HTTP <status> from <url>: <text>" for a POST,
    "HTTP <status> (<METHOD>) from <url>: <text>" otherwise, the text being the first
    MAX_ERROR_TEXT characters of the answer (undecodable bytes as U+FFFD)."""
    limit = 4 * MAX_ERROR_TEXT + 4  # four bytes a character at most
    raw = b""
    try:
        read = getattr(error, "read1", error.read)  # what has come, without waiting for more
        while len(raw) < limit:
            piece = read(limit - len(raw))
            if not piece:
                break
            raw += piece
    except (OSError, http.client.HTTPException):  # what came in time is all the text there is
        pass
    finally:
        error.close()
    text = raw.decode("utf-8", "replace")[:MAX_ERROR_TEXT]
    where = " from " if method == "POST" else f" ({method}) from "
    return RuntimeError("HTTP " + str(error.code) + where + url + ": " + text)


def exchange(method: str, url: str, headers: Mapping[str, str], body: Optional[bytes],
             timeout: float, max_bytes: Optional[int] = None) -> bytes:
    """Sends one request and returns the answer's body.

    Exactly the given headers are sent (with what http.client itself adds: Host,
    Content-Length, Accept-Encoding: identity and urllib's Connection: close). `timeout`
    seconds bound the whole exchange. Raises ValueError for a URL that is not http or https
    (nothing sent), RuntimeError for an error status, redirects included (`status_error`), and
    for an answer larger than `max_bytes` (default `MAX_ANSWER_BYTES`), TimeoutError or
    urllib.error.URLError when the deadline passes, and the socket's errors otherwise.
    """
    request = urllib.request.Request(url, data=body, method=method, headers=dict(headers))
    try:
        with open_url(request, timeout) as response:
            return read_answer(response, max_bytes)
    except urllib.error.HTTPError as e:
        raise status_error(e, method, url) from e


def json_kind(value: Any) -> str:
    """The JSON name of a decoded value's kind, for messages about an answer's shape."""
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "boolean"
    if isinstance(value, (int, float)):
        return "number"
    if isinstance(value, str):
        return "string"
    if isinstance(value, (list, tuple)):
        return "array"
    if isinstance(value, dict):
        return "object"
    return type(value).__name__
