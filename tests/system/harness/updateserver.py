"""A small HTTP server that plays the update host: manifests, redirects, installers,
and the ways such a host can fail (a hang, a dropped connection, an endless body).

It listens on 127.0.0.1 inside a network namespace (the agent home's), so the agent
reaches it and nothing else does. Routes are set per test with `route(path, ...)`; every
request's path is recorded in `requests`.
"""

import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from .netns import run_in_netns


class Route:
    """What the server answers on one path. kind is one of:
    "body"     status, body, headers (Content-Length is added)
    "redirect" status 302 to location
    "hang"     reads the request and never answers
    "drop"     a 200 announcing length bytes, sending the first `send` of body, then closing
    "stream"   a 200 of length bytes made by repeating body, written as long as the client reads
    "trickle"  a 200 announcing length bytes, then one byte a second: body, then "n"s
    """

    def __init__(self, kind, status=200, body=b"", headers=None, location=None, length=None, send=None):
        self.kind = kind
        self.status = status
        self.body = body
        self.headers = headers or {}
        self.location = location
        self.length = length
        self.send = send


class UpdateServer:
    def __init__(self, netns, tls=None):
        """tls: (certificate, key) files to serve https on https://localhost:<port>."""
        self.routes = {}
        self._requests = []
        self._lock = threading.Lock()
        self._closing = threading.Event()
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"  # one request per connection; the end of a body is the close

            def log_message(self, *args):
                pass

            def do_GET(self):
                server._record(self.path)
                route = server.routes.get(self.path.split("?")[0])
                if route is None:
                    return self._answer(404, b"not found\n")
                try:
                    server._serve(self, route)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the client stopped reading: expected for cut bodies

            def _answer(self, status, body, headers=None):
                self.send_response(status)
                for name, value in (headers or {}).items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self._handler = Handler
        self._httpd = run_in_netns(netns.path, lambda: ThreadingHTTPServer(("127.0.0.1", 0), Handler))
        self._httpd.daemon_threads = True
        self.tls = tls is not None
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(str(tls[0]), str(tls[1]))
            # The handshake happens in each request's thread, not in the accepting one.
            self._httpd.socket = context.wrap_socket(self._httpd.socket, server_side=True,
                                                     do_handshake_on_connect=False)
        self.port = self._httpd.server_address[1]
        self._thread = threading.Thread(target=self._httpd.serve_forever, kwargs={"poll_interval": 0.1},
                                        name=f"update-server-{self.port}", daemon=True)
        self._thread.start()

    def url(self, path):
        if self.tls:
            return f"https://localhost:{self.port}{path}"
        return f"http://127.0.0.1:{self.port}{path}"

    def route(self, path, kind="body", **kw):
        self.routes[path] = Route(kind, **kw)
        return self.url(path)

    @property
    def requests(self):
        with self._lock:
            return list(self._requests)

    def clear_requests(self):
        with self._lock:
            self._requests.clear()

    def _record(self, path):
        with self._lock:
            self._requests.append(path)

    def _serve(self, handler, route):
        if route.kind == "body":
            handler._answer(route.status, route.body, route.headers)
        elif route.kind == "redirect":
            handler.send_response(route.status if route.status != 200 else 302)
            handler.send_header("Location", route.location)
            handler.send_header("Content-Length", "0")
            handler.end_headers()
        elif route.kind == "hang":
            self._closing.wait(300)
        elif route.kind == "drop":
            handler.send_response(200)
            handler.send_header("Content-Length", str(route.length))
            handler.end_headers()
            handler.wfile.write(route.body[:route.send])
            handler.wfile.flush()
            time.sleep(0.2)  # let the bytes arrive before the close
            handler.close_connection = True
        elif route.kind == "stream":
            handler.send_response(200)
            handler.send_header("Content-Length", str(route.length))
            handler.end_headers()
            left = route.length
            while left > 0 and not self._closing.is_set():
                piece = route.body[:left]
                handler.wfile.write(piece)
                left -= len(piece)
        elif route.kind == "trickle":
            handler.send_response(200)
            handler.send_header("Content-Length", str(route.length))
            handler.end_headers()
            for i in range(route.length):
                handler.wfile.write(route.body[i:i + 1] or b"n")
                handler.wfile.flush()
                if self._closing.wait(1):
                    break
        else:
            raise ValueError(route.kind)

    def close(self):
        self._closing.set()
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join(10)
