"""A loopback stand-in for the language-model providers' HTTP APIs.

Python standard library only. Started by a test as a child process:

    provider_server.py --scenario FILE --log FILE [--tls CERT KEY]

It listens on 127.0.0.1 on a free port, prints that port on a line of its own
on standard output, and serves until it is terminated.

Every request it receives is appended to the log file, before any answer, as
one JSON line: {"method", "path", "version", "headers": [[name, value], ...]
(names lower-cased, in arrival order), "body" (the body as UTF-8 text),
"peer_port", "request_on_connection" (1 for the first request a connection
carries)}.

The scenario file is one JSON object {"replies": [...]}; the n-th request is
answered by the n-th reply, and requests past the end by the last one. A reply:
  "status"        HTTP status (default 200)
  "headers"       [[name, value], ...] sent as given
  "body"          the body as text, or "body_base64" for raw bytes
  "gzip"          compress the body and send "content-encoding: gzip"
  "head_delay"    seconds to wait before the status line
  "trickle_secs"  spread the body's bytes over this many seconds
  "close_after"   send only this many body bytes, then close
  "no_reply"      close the connection without sending anything
"""

import argparse
import base64
import gzip
import http.server
import json
import socket
import ssl
import sys
import threading
import time


class ProviderServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, scenario, log_path, tls_context):
        self.replies = scenario.get("replies") or [{"status": 200, "body": "{}"}]
        self.log_path = log_path
        self.tls_context = tls_context
        self.lock = threading.Lock()
        self.count = 0
        super().__init__(("127.0.0.1", 0), Handler)

    def get_request(self):
        sock, address = super().get_request()
        if self.tls_context is not None:
            # The handshake runs on the handler's thread, so a client that
            # refuses the certificate does not hold up the accept loop.
            sock = self.tls_context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, address

    def next_reply(self, record):
        with self.lock:
            index = min(self.count, len(self.replies) - 1)
            self.count += 1
            with open(self.log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps(record) + "\n")
                log.flush()
            return self.replies[index]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        self.requests_seen = 0

    def handle(self):
        if isinstance(self.connection, ssl.SSLSocket):
            try:
                self.connection.do_handshake()
            except (ssl.SSLError, OSError):
                return
        try:
            super().handle()
        except (ConnectionError, ssl.SSLError, socket.timeout):
            pass

    def log_message(self, format, *args):
        pass

    def do_POST(self):
        self.answer()

    def do_GET(self):
        self.answer()

    def answer(self):
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        self.requests_seen += 1
        record = {
            "method": self.command,
            "path": self.path,
            "version": self.request_version,
            "headers": [[k.lower(), v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", errors="replace"),
            "peer_port": self.client_address[1],
            "request_on_connection": self.requests_seen,
        }
        reply = self.server.next_reply(record)
        self.send_reply(reply)

    def send_reply(self, reply):
        if reply.get("head_delay"):
            time.sleep(float(reply["head_delay"]))
        if reply.get("no_reply"):
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if "body_base64" in reply:
            payload = base64.b64decode(reply["body_base64"])
        else:
            payload = reply.get("body", "").encode("utf-8")
        if reply.get("gzip"):
            payload = gzip.compress(payload)
        self.send_response(int(reply.get("status", 200)))
        for name, value in reply.get("headers", []):
            self.send_header(name, value)
        if reply.get("gzip"):
            self.send_header("content-encoding", "gzip")
        self.send_header("content-length", str(len(payload)))
        self.end_headers()
        self.send_body(payload, reply)

    def send_body(self, payload, reply):
        close_after = reply.get("close_after")
        if close_after is not None:
            self.wfile.write(payload[: int(close_after)])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        trickle = float(reply.get("trickle_secs") or 0)
        if trickle <= 0 or not payload:
            self.wfile.write(payload)
            self.wfile.flush()
            return
        pieces = 10
        step = max(1, -(-len(payload) // pieces))
        for start in range(0, len(payload), step):
            self.wfile.write(payload[start : start + step])
            self.wfile.flush()
            time.sleep(trickle / pieces)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    args = parser.parse_args()
    with open(args.scenario, encoding="utf-8") as f:
        scenario = json.load(f)
    context = None
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])
    server = ProviderServer(scenario, args.log, context)
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
