#!/usr/bin/python3
"""Stand-in host daemon: `serve` answers GET /v1/version on 127.0.0.1.

Options: --listen HOST:PORT (default 127.0.0.1:24543), --status CODE for the
version route. Prints {"address": "..."} once listening; exits on SIGTERM.
"""
import http.server
import json
import signal
import sys


def main():
    args = sys.argv[1:]
    listen = "127.0.0.1:24543"
    status = 200
    while args:
        a = args.pop(0)
        if a == "--listen":
            listen = args.pop(0)
        elif a == "--status":
            status = int(args.pop(0))
    host, port = listen.rsplit(":", 1)

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            code = status if self.path == "/v1/version" else 404
            body = b'{"version":"0.0.0-test"}' if code == 200 else b""
            self.send_response(code)
            if 300 <= code < 400:
                self.send_header("Location", "/")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, fmt, *a):
            sys.stderr.write("request " + (fmt % a) + "\n")
            sys.stderr.flush()

    http.server.HTTPServer.allow_reuse_address = True
    server = http.server.HTTPServer((host, int(port)), Handler)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print(json.dumps({"address": "%s:%d" % server.server_address[:2]}), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
