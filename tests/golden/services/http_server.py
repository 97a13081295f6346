#!/usr/bin/env python3
"""Runs a command while a small HTTP server answers on 127.0.0.1.

The server listens on a free port of the loopback address only; its base URL
("http://127.0.0.1:PORT") is given to the command in QEL_TEST_HTTP. The same
paths are answered over TLS on another port (QEL_TEST_HTTPS) with a
certificate of its own that no authority signed. It stops when the command
ends (or after the time limit), and the command's exit status is this
script's.

Usage: http_server.py COMMAND [ARGS...]

Paths it answers:
  /text              text with CR LF, lone CR and LF line ends
  /bytes             the bytes 0 to 255
  /echo              any method: the method, the request's headers and body
  /dup               two X-Dup headers, "a" then "b"
  /many              20,000 headers X-0 ... X-19999, X-Case "a" and x-CASE
                     "b", and a line whose name is no token ("Bad Name: 1")
  /status/N          status N with the body "status N"
  /redirect          302 to /text
  /loop              302 to /loop
  /short             a body of 10 bytes where 100 are announced
  /headless          a status line and a header, then the connection closes
                     before the blank line that ends the headers
  /big               3,000,000 bytes of "x"
  /count/NAME        "NAME N", N counting the requests for NAME
  /script            a Qel script
  /data.qel          molded Qel values, with a suffix that no codec claims
  /one.qel           a block of one value, "[1]"
  /flag.json         a JSON object holding true and null
  /latin             headers X-Latin "café" in ISO-8859-1 and X-Utf "café"
                     in UTF-8
  /crlf              text with CR LF and lone CR line ends
  /pixel.png         a 2x1 PNG image
  /huge-header       a header line of 110,000 bytes
  /folded            a header X-Fold folded over three lines
  /to-file           302 to a file: URL
  /no-colon          a header line without a colon
  /status-line/KIND  a status line that is no status line: "big" (a code of
                     14 digits), "negative" (-5), "none" (no status line)
  /cut               text that ends inside a UTF-8 sequence ("caf", C3)
  /chunk-bad         a chunked body whose chunk size is no hexadecimal number
  /headers-400k      400 headers of 1,000 bytes each
  /trailers          a chunked body "abc" with a trailer X-Trail "t"
  /trailers-endless  a chunked body, then trailer lines until the client
                     goes (at most 64 MB)
  /length/KIND       Content-Length "over" 2^64, "bad" ("2x"), "two" (the
                     header twice, 2 then 3), "list" ("2, 3"), "same" (twice 2),
                     "negative" (-1), "max" (2^63 - 1, then 3 bytes and the
                     connection closes)
  /chunk-size/KIND   a chunk size "negative" (-1), "over" (18 hexadecimal
                     digits), "max" (2^63 - 1: 3 bytes, then the connection
                     closes), "long" (a size line of a million zeros before
                     its 3), "no-crlf" (a chunk's data not followed by CR LF)
  /status-line-endless  a status line that never ends (at most 64 MB)
  /te/KIND           Transfer-Encoding "gzip, chunked" over bytes that are
                     no gzip data ("bad-gzip"), or a coding no one knows
                     ("unknown")
  /coded/KIND        "héllo" with Content-Encoding: "gzip", "deflate" (zlib
                     data), "br" (bytes that are no such data), "bad-gzip"
                     (gzip named, bytes that are not)
"""
import gzip
import http.server
import os
import ssl
import subprocess
import sys
import struct
import tempfile
import threading
import zlib


def png(width, height, rows):
    """A PNG of 8-bit RGB rows (each a bytes of width * 3)."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


PIXEL_PNG = png(2, 1, [b"\xff\x00\x00\x00\x00\xff"])

# A certificate for 127.0.0.1 signed by its own key (a P-256 key, valid for
# a hundred years): a client that checks certificates refuses it.
CERTIFICATE = """-----BEGIN CERTIFICATE-----
MIIBkDCCATagAwIBAgIUO9+22CQA6D//s7hgOAzGBYOcJJIwCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJMTI3LjAuMC4xMCAXDTI2MTIxMjIzMzcwNFoYDzIxMjYxMTE4
MjMzNzA0WjAUMRIwEAYDVQQDDAkxMjcuMC4wLjEwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAATcxpr1+63yBDIJ8uFhGn5uTjNC38kNtD6EBjfhKYrcdzY13Ydb9V45
C/q1UHStqXlEWCe0gfqrNBb7bghnFjpKo2QwYjAdBgNVHQ4EFgQUm+mBSbnDTs4D
7hMjvwMMvIT8X3AwHwYDVR0jBBgwFoAUm+mBSbnDTs4D7hMjvwMMvIT8X3AwDwYD
VR0TAQH/BAUwAwEB/zAPBgNVHREECDAGhwR/AAABMAoGCCqGSM49BAMCA0gAMEUC
IAVd9Gx9O7L7UquQJDO8IaaE3vKd44niLPJgg9DV2/LVAiEAp1TJHbQIDehDOsAf
AUkPPlJda3BvczG41WQ5fTvDJuo=
-----END CERTIFICATE-----
-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgJ2yqZjdMNrX+5wIU
vwpUx5Jfab4uS8MXx/wX3gFafFWhRANCAATcxpr1+63yBDIJ8uFhGn5uTjNC38kN
tD6EBjfhKYrcdzY13Ydb9V45C/q1UHStqXlEWCe0gfqrNBb7bghnFjpK
-----END PRIVATE KEY-----
"""
LENGTHS = {"over": [b"99999999999999999999999"], "bad": [b"2x"], "two": [b"2", b"3"],
           "list": [b"2, 3"], "same": [b"2", b"2"], "negative": [b"-1"],
           "max": [b"9223372036854775807"]}
CHUNK_SIZES = {"negative": b"-1\r\nabc\r\n0\r\n\r\n", "over": b"ffffffffffffffffff\r\nabc\r\n0\r\n\r\n",
               "max": b"7fffffffffffffff\r\nabc", "long": b"0" * 1000000 + b"3\r\nabc\r\n0\r\n\r\n",
               "no-crlf": b"3\r\nabcX5\r\nhello\r\n0\r\n\r\n"}
TRANSFER_CODINGS = {"bad-gzip": b"gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
                    "unknown": b"bogus\r\n\r\nabc"}
STATUS_LINES = {"big": b"HTTP/1.1 99999999999999 OK\r\n", "negative": b"HTTP/1.1 -5 OK\r\n",
                "none": b"hello\r\n"}
HELLO = "h\u00e9llo".encode("utf-8")
CODED = {"gzip": gzip.compress(HELLO), "deflate": zlib.compress(HELLO),
         "br": b"\x0b\x02\x80h\xc3\xa9llo\x03", "bad-gzip": b"not gzip data"}
counts = {}
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, headers=()):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def route(self):
        path = self.path
        if path == "/text":
            return self.reply(200, "line1\r\nline2\rline3\n", [("Content-Type", "text/plain")])
        if path == "/bytes":
            return self.reply(200, bytes(range(256)), [("Content-Type", "application/octet-stream")])
        if path == "/echo":
            data = self.body()
            lines = ["method: " + self.command]
            lines += ["%s: %s" % (k, v) for k, v in self.headers.items()]
            text = "\n".join(lines).encode("utf-8") + b"\n\n" + data
            return self.reply(200, text, [("Content-Type", "text/plain")])
        if path == "/dup":
            return self.reply(200, "dup", [("X-Dup", "a"), ("X-Dup", "b"), ("Content-Type", "text/plain")])
        if path == "/many":
            headers = [("X-%d" % i, "v") for i in range(20000)]
            headers += [("X-Case", "a"), ("x-CASE", "b"), ("Bad Name", "1")]
            return self.reply(200, "many", headers)
        if path.startswith("/status/"):
            code = int(path[len("/status/"):])
            return self.reply(code, "status %d" % code, [("Content-Type", "text/plain")])
        if path == "/redirect":
            return self.reply(302, "", [("Location", "/text")])
        if path == "/loop":
            return self.reply(302, "", [("Location", "/loop")])
        if path == "/short":
            # 100 bytes announced, 10 sent, then the connection closes.
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"x" * 10)
            self.close_connection = True
            return None
        if path == "/chunk-cut":
            # Closed in the middle of a chunk, then in the middle of a
            # chunk's size line.
            self.wfile.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc")
            self.close_connection = True
            return None
        if path == "/chunk-size-cut":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n1")
            self.close_connection = True
            return None
        if path == "/longer":
            # More body than Content-Length says.
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdefghij")
            self.close_connection = True
            return None
        if path == "/headless":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nX-A: b\r\n")
            self.close_connection = True
            return None
        if path == "/big":
            return self.reply(200, b"x" * 3000000, [("Content-Type", "text/plain")])
        if path.startswith("/count/"):
            name = path[len("/count/"):]
            with lock:
                counts[name] = counts.get(name, 0) + 1
                n = counts[name]
            return self.reply(200, "%s %d" % (name, n), [("Content-Type", "text/plain")])
        if path == "/script":
            return self.reply(200, "Qel [Title: \"remote\"]\nremote-value: 6 * 7\n", [("Content-Type", "text/plain")])
        if path == "/data.qel":
            return self.reply(200, "[a 1] \"two\"", [("Content-Type", "text/plain")])
        if path == "/one.qel":
            return self.reply(200, "[1]", [("Content-Type", "text/plain")])
        if path == "/flag.json":
            return self.reply(200, '{"a":true,"b":null}', [("Content-Type", "application/json")])
        if path == "/latin":
            # send_header writes ISO-8859-1; the UTF-8 value goes as its bytes.
            return self.reply(200, "latin", [("X-Latin", "caf\u00e9"),
                                             ("X-Utf", "caf\u00e9".encode("utf-8").decode("latin-1"))])
        if path == "/crlf":
            return self.reply(200, "a\r\nb\rc\n", [("Content-Type", "text/plain")])
        if path == "/pixel.png":
            return self.reply(200, PIXEL_PNG, [("Content-Type", "image/png")])
        if path == "/huge-header":
            return self.reply(200, "huge", [("X-Huge", "x" * 110000)])
        if path == "/folded":
            return self.reply(200, "folded", [("X-Fold", "one\r\n two\r\n\tthree")])
        if path == "/to-file":
            return self.reply(302, "", [("Location", "file:///etc/passwd")])
        if path == "/no-colon":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nNo colon here\r\nContent-Length: 2\r\n\r\nok")
            self.close_connection = True
            return None
        if path.startswith("/status-line/") and path[13:] in STATUS_LINES:
            self.wfile.write(STATUS_LINES[path[13:]] + b"Content-Length: 2\r\n\r\nok")
            self.close_connection = True
            return None
        if path == "/cut":
            return self.reply(200, b"caf\xc3", [("Content-Type", "text/plain")])
        if path == "/chunk-bad":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n")
            self.close_connection = True
            return None
        if path == "/trailers":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n"
                             b"X-Trail: t\r\n\r\n")
            self.close_connection = True
            return None
        if path == "/trailers-endless":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n")
            lines = b"X-Trail: " + b"t" * 1000 + b"\r\n"
            try:
                for _ in range(64 * 1024):
                    self.wfile.write(lines)
            except OSError:
                pass
            self.close_connection = True
            return None
        if path == "/headers-400k":
            return self.reply(200, "big", [("X-%d" % i, "y" * 1000) for i in range(400)])
        if path.startswith("/length/") and path[8:] in LENGTHS:
            lines = b"".join(b"Content-Length: " + v + b"\r\n" for v in LENGTHS[path[8:]])
            self.wfile.write(b"HTTP/1.1 200 OK\r\n" + lines + b"\r\nok!")
            self.close_connection = True
            return None
        if path.startswith("/chunk-size/") and path[12:] in CHUNK_SIZES:
            self.wfile.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + CHUNK_SIZES[path[12:]])
            self.close_connection = True
            return None
        if path == "/status-line-endless":
            self.wfile.write(b"HTTP/1.1 200 ")
            try:
                for _ in range(1024):
                    self.wfile.write(b"O" * 65536)
            except OSError:
                pass
            self.close_connection = True
            return None
        if path.startswith("/te/") and path[4:] in TRANSFER_CODINGS:
            self.wfile.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: " + TRANSFER_CODINGS[path[4:]])
            self.close_connection = True
            return None
        if path.startswith("/coded/") and path[7:] in CODED:
            coding = path[7:].replace("bad-", "")
            return self.reply(200, CODED[path[7:]], [("Content-Type", "text/plain"),
                                                      ("Content-Encoding", coding)])
        return self.reply(404, "not found", [("Content-Type", "text/plain")])

    do_GET = do_HEAD = do_POST = do_PUT = do_DELETE = do_PATCH = route


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that closes the connection on purpose (a response it
        # refuses) is no fault of the server's.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


def serve(context=None):
    server = Server(("127.0.0.1", 0), Handler)
    if context:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    server = serve()
    with tempfile.NamedTemporaryFile("w", suffix=".pem") as pem:
        pem.write(CERTIFICATE)
        pem.flush()
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(pem.name)
    tls = serve(context)
    env = dict(os.environ)
    env["QEL_TEST_HTTP"] = "http://127.0.0.1:%d" % server.server_address[1]
    env["QEL_TEST_HTTPS"] = "https://127.0.0.1:%d" % tls.server_address[1]
    # The loopback address is never reached through a proxy.
    for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        env.pop(name, None)
    try:
        status = subprocess.run(sys.argv[1:], env=env, timeout=300).returncode
    except subprocess.TimeoutExpired:
        status = 1
    server.shutdown()
    tls.shutdown()
    return status


if __name__ == "__main__":
    sys.exit(main())
