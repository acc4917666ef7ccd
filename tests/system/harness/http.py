"""A small HTTP client that reaches the agent inside its network namespace."""

import http.client
import io
import socket

AGENT_PORT = 9100


class Response:
    def __init__(self, status, reason, headers, body):
        self.status = status
        self.reason = reason
        self.headers = headers  # http.client.HTTPMessage: case-insensitive, keeps repeats
        self.body = body

    def header(self, name):
        return self.headers.get(name)

    def header_names(self):
        return [name.lower() for name in self.headers.keys()]

    def __repr__(self):
        return f"<Response {self.status} {self.reason} headers={dict(self.headers)} body={self.body[:200]!r}>"


def _read_response(sock, method):
    resp = http.client.HTTPResponse(sock, method=method)
    resp.begin()
    body = resp.read()
    return Response(resp.status, resp.reason, resp.headers, body)


class AgentClient:
    """Talks to 127.0.0.1:<port> inside a network namespace, one connection per request."""

    def __init__(self, netns, port=AGENT_PORT, timeout=10.0):
        self.netns = netns
        self.port = port
        self.timeout = timeout

    def connect(self, timeout=None):
        return self.netns.connect(self.port, timeout=self.timeout if timeout is None else timeout)

    def request(self, method, path, body=None, headers=None, timeout=None):
        """Send one request; a "Host" entry in headers replaces the default Host header.
        Returns a Response with the whole body read (none for HEAD)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=self.timeout)
        conn.sock = self.connect(timeout)
        try:
            hdrs = {"Host": f"127.0.0.1:{self.port}"}
            hdrs.update(headers or {})
            conn.request(method, path, body=body, headers=hdrs)
            resp = conn.getresponse()
            return Response(resp.status, resp.reason, resp.headers, resp.read())
        finally:
            conn.close()

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post(self, path, body=b"", **kw):
        return self.request("POST", path, body=body, **kw)

    def send_raw(self, data, method="GET", timeout=None):
        """Write data as it is (a hand-made request) and parse the reply.

        The server may answer and close before it has read everything we wrote, so a
        failed write is not an error here as long as a reply can be read."""
        sock = self.connect(timeout)
        try:
            try:
                sock.sendall(data)
            except (BrokenPipeError, ConnectionResetError):
                pass
            return _read_response(sock, method)
        finally:
            sock.close()

    def raw_exchange(self, data, timeout=None):
        """Write data, then return every byte the server sends until it closes."""
        sock = self.connect(timeout)
        try:
            sock.sendall(data)
            chunks = []
            while True:
                try:
                    chunk = sock.recv(65536)
                except socket.timeout:
                    break
                if not chunk:
                    break
                chunks.append(chunk)
            return b"".join(chunks)
        finally:
            sock.close()


def parse_response(data, method="GET"):
    """Parse a complete HTTP response held in bytes."""

    class _Sock:
        def makefile(self, *_args, **_kw):
            return io.BytesIO(data)

    return _read_response(_Sock(), method)
