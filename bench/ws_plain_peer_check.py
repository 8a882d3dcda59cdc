#!/usr/bin/python3
"""Checks the plain WebSocket endpoint (bench/ws_plain_peer.py), or with --node the one on Node's
ws package (bench/ws_node_peer), as a client on loopback would meet it, before a measurement
trusts it:

  - the upgrade with the device's headers gets 101 and "connected"; a wrong device or token
    gets 401, any other request 503 (a body is read first, so the answer is not lost to a reset);
  - bytes reach the target and come back, fragmented messages and a ping inside one included;
  - a close is answered with a close; malformed HTTP or frames end that connection only;
  - a client that says nothing is dropped after the handshake or request limit;
  - SIGTERM ends it with status 0.

    bench/ws_plain_peer_check.py [--node] [ENDPOINT]

Where ws decides for itself, the Node endpoint is held to what ws does: a chunked API call gets
its 503 (Node's HTTP server reads chunked bodies), a message over the limit closes with 1009
(too big) rather than 1002, and a length not in its shortest form is taken as it is.

The target is an echo server of its own; the certificate is made for the run. Takes about 25 s
(two of the checks wait out the endpoint's limits). Prints one line per check; exits 1 when
one fails.
"""

import base64
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def echo_server():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()

    def one(conn):
        with conn:
            while data := conn.recv(65536):
                conn.sendall(data)

    def serve():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=one, args=(conn,), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()
    return listener.getsockname()[1]


def request(headers="", method="GET", upgrade=True):
    head = f"{method} /pellum/api/connectors HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    if upgrade:
        key = base64.b64encode(os.urandom(16)).decode()
        head += (f"Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                 f"Sec-WebSocket-Key: {key}\r\n")
    return (head + headers + "\r\n").encode()


DEVICE = "X-Pellum-Connector-Device: dev\r\nX-Pellum-Connector-Token: tok\r\n"


def masked(opcode, payload, fin=True, mask=b"\x01\x02\x03\x04"):
    n = len(payload)
    first = (0x80 if fin else 0) | opcode
    if n < 126:
        head = bytes((first, 0x80 | n))
    elif n < 1 << 16:
        head = bytes((first, 0x80 | 126)) + n.to_bytes(2, "big")
    else:
        head = bytes((first, 0x80 | 127)) + n.to_bytes(8, "big")
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


CLOSE_PROTOCOL_ERROR = b"\x88\x02\x03\xea"
CLOSE_TOO_BIG = b"\x88\x02\x03\xf1"


class Client:
    def __init__(self, port, tls, timeout=5):
        self.sock = tls.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=timeout),
                                    server_hostname="127.0.0.1")
        self.buf = b""

    def fill(self, n):
        while len(self.buf) < n:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError
            self.buf += data

    def take(self, n):
        self.fill(n)
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def rest(self):
        """Everything until the endpoint closes; a reset or time-out is marked in the text."""
        try:
            while data := self.sock.recv(65536):
                self.buf += data
        except (ConnectionError, ssl.SSLError, socket.timeout) as e:
            self.buf += f"<{type(e).__name__}>".encode()
        out, self.buf = self.buf, b""
        return out

    def head(self):
        while b"\r\n\r\n" not in self.buf:
            self.fill(len(self.buf) + 1)
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        return head.split(b"\r\n", 1)[0].decode()

    def frame(self):
        first, n = self.take(2)
        n &= 0x7F
        if n >= 126:
            n = int.from_bytes(self.take(2 if n == 126 else 8), "big")
        return first, self.take(n)


def main():
    args = sys.argv[1:]
    node = "--node" in args
    args = [a for a in args if a != "--node"]
    default = os.path.join(HERE, "ws_node_peer", "ws_node_peer.mjs") if node else os.path.join(HERE, "ws_plain_peer.py")
    peer_exe = args[0] if args else default
    work = tempfile.mkdtemp(prefix="halvane-wsplain-")
    cert, key = f"{work}/cert.pem", f"{work}/key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    peer = subprocess.Popen([peer_exe, "--cert", cert, "--key", key, "--target", f"127.0.0.1:{echo_server()}",
                             "--device", "dev", "--token", "tok"], stdout=subprocess.PIPE, text=True)
    results = []

    def check(name, ok, detail=""):
        results.append(ok)
        print(f"{'ok  ' if ok else 'FAIL'} {name} {detail}".rstrip(), flush=True)

    try:
        port = int(peer.stdout.readline().split()[1])
        tls = ssl.create_default_context(cafile=cert)

        def upgraded():
            c = Client(port, tls)
            c.sock.sendall(request(DEVICE))
            status = c.head()
            if status != "HTTP/1.1 101 Switching Protocols" or c.frame() != (0x81, b"connected"):
                raise AssertionError(f"upgrade: {status}")
            return c

        for name, data, want in [
            ("wrong token: 401", request("X-Pellum-Connector-Device: dev\r\nX-Pellum-Connector-Token: no\r\n"),
             "HTTP/1.1 401 Unauthorized"),
            ("wrong device: 401", request("X-Pellum-Connector-Device: x\r\nX-Pellum-Connector-Token: tok\r\n"),
             "HTTP/1.1 401 Unauthorized"),
            ("no device headers: 401", request(), "HTTP/1.1 401 Unauthorized"),
            ("plain GET: 503", request(upgrade=False), "HTTP/1.1 503 Service Unavailable"),
            ("API call with a body and the device's headers: 503",
             request(DEVICE + "Content-Length: 5\r\n", "POST", upgrade=False) + b"hello",
             "HTTP/1.1 503 Service Unavailable"),
            ("header names in any case: 101",
             request("x-pellum-connector-device: dev\r\nX-PELLUM-CONNECTOR-TOKEN:tok\r\n"),
             "HTTP/1.1 101 Switching Protocols"),
            ("garbage request: closed", b"\x00\x01garbage\r\n\r\n", None),
            ("folded header: closed", request("X-Pellum-Connector-Device: dev\r\n  folded\r\n"), None),
            ("request head over 16 KiB: closed", request("X-Big: " + "a" * 20000 + "\r\n"), None),
            ("chunked body: " + ("503" if node else "closed"),
             request(DEVICE + "Transfer-Encoding: chunked\r\n", "POST", upgrade=False) + b"0\r\n\r\n",
             "HTTP/1.1 503 Service Unavailable" if node else None),
        ]:
            c = Client(port, tls)
            c.sock.sendall(data)
            got = c.rest()
            status = got.split(b"\r\n", 1)[0].decode(errors="replace")
            check(name, status == want if want else got in (b"", b"<ConnectionResetError>"), status[:40])

        c = upgraded()
        payload = os.urandom(300_000)  # more than one read of the endpoint's
        c.sock.sendall(masked(0x2, payload))
        back = b""
        while len(back) < len(payload):
            first, data = c.frame()
            back += data if first == 0x82 else b"?"
        check("300 KB there and back, in binary messages", back == payload)

        c.sock.sendall(masked(0x2, b"ab", fin=False) + masked(0x9, b"pp") + masked(0x0, b"cd", fin=False)
                       + masked(0x0, b"ef"))
        frames = [c.frame()]
        while sum(len(d) for f, d in frames if f == 0x82) < 6:
            frames.append(c.frame())
        check("a ping inside a fragmented message gets its pong; the fragments arrive",
              (0x8A, b"pp") in frames and b"".join(d for f, d in frames if f == 0x82) == b"abcdef")
        c.sock.sendall(masked(0x8, (1000).to_bytes(2, "big") + b"bye"))
        # The answer carries the code; ws echoes the reason as well, which the protocol allows.
        first, data = c.frame()
        check("a close is answered with a close, then the connection ends",
              first == 0x88 and data[:2] == (1000).to_bytes(2, "big") and c.rest() == b"")

        for name, data in [
            ("bytes that are no frame", b"\xff" * 10),
            ("an unmasked frame", bytes((0x82, 3)) + b"abc"),
            ("a text message", masked(0x1, b"hi")),
            ("a continuation with no message", masked(0x0, b"hi")),
            ("a reserved opcode", masked(0x3, b"hi")),
            ("a fragmented ping", masked(0x9, b"hi", fin=False)),
            ("a ping of 126 bytes", masked(0x9, b"p" * 126)),
            ("a close of one byte", masked(0x8, b"\x03")),
            ("a frame over the limit", bytes((0x82, 0xFF)) + (2 << 20).to_bytes(8, "big") + b"\0" * 4),
        ] + ([] if node else [
            ("a length not in its shortest form", bytes((0x82, 0xFE)) + (5).to_bytes(2, "big") + b"\0" * 9),
        ]):
            c = upgraded()
            c.sock.sendall(data)
            got = c.rest()
            want = CLOSE_TOO_BIG if node and "limit" in name else CLOSE_PROTOCOL_ERROR
            check(f"{name}: {'too big' if want == CLOSE_TOO_BIG else 'protocol error'}, connection closed",
                  got.startswith(want) and got[4:] in (b"", b"<ConnectionResetError>"), repr(got[:12]))

        raw = socket.create_connection(("127.0.0.1", port), timeout=30)
        started = time.monotonic()
        raw.recv(1)
        raw.close()
        check("a client that never starts TLS is dropped after 10 s", time.monotonic() - started < 15,
              f"{time.monotonic() - started:.1f} s")
        c = Client(port, tls, timeout=30)
        started = time.monotonic()
        got = c.rest()
        check("a client that never sends its request is dropped after 10 s",
              got == b"" and time.monotonic() - started < 15, f"{time.monotonic() - started:.1f} s")

        check("the endpoint still serves after all that", peer.poll() is None and upgraded() is not None)
        peer.terminate()
        check("SIGTERM ends it with status 0", peer.wait(5) == 0)
    finally:
        if peer.poll() is None:
            peer.kill()
            peer.wait()
        for name in (cert, key):
            os.unlink(name)
        os.rmdir(work)
    failed = results.count(False)
    print(f"{len(results) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
