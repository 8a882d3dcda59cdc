#!/usr/bin/python3
"""The benchmark's plain WebSocket endpoint: the same job, command line and answers as the
native one (halvane-ws-peer, bench/ws_peer), written the way an ordinary service might be.

    ws_plain_peer.py --cert FILE --key FILE --target HOST:PORT --device ID --token TOKEN
                     [--listen HOST:PORT]

Accepts the connector's tunnel WebSocket over TLS, checks the device's two headers (a wrong or
missing one on an upgrade: 401), says "connected", then carries binary messages both ways to a
TCP connection to --target (the tunnel server's sshd). Any other request is answered 503, so the
connector's API calls fail as an unreachable service's would. Prints "listening PORT" once it
accepts connections; serves until SIGTERM or SIGINT.

The service's real endpoint sits across the internet and need not be fast; the connector must
not depend on one that is. So this one is deliberately plain, and does NOT:
  - tune anything: no socket options of its own (asyncio's defaults stand, TCP_NODELAY among
    them, as they would for any asyncio service), no buffer sizes, no read-ahead;
  - read large: each read from sshd takes what asyncio's stream reader has, at most its default
    buffer limit (64 KiB), and goes out at once as one binary message, one frame;
  - batch or coalesce: every frame from the connector is read whole, unmasked and written to
    sshd before the next is read;
  - run anything natively: Python's standard library only (asyncio, ssl), one thread.
Unmasking XORs the payload as one big integer rather than byte by byte: plain, not absurdly slow.

Everything before the upgrade is unauthenticated, so its cost is bounded: the request head and
body at 16 KiB each, the TLS handshake and the request at a time limit. Frames are bounded too,
and malformed input (HTTP or WebSocket) ends the connection, never the endpoint.
"""

import asyncio
import base64
import hashlib
import hmac
import signal
import ssl
import sys

REQUEST_LIMIT_BYTES = 16 * 1024
# The connector's messages are at most 256 KiB of SSH stream, one frame each; four times that
# leaves room for any sender while an authorised peer still cannot make one frame cost much.
FRAME_LIMIT_BYTES = 1 << 20
# asyncio's own default stream buffer limit: the read size an untuned asyncio service has.
READ_BYTES = 64 * 1024
# A client that connected but never finishes its TLS handshake or its request holds a socket and
# a task; it gets this long, which a real client on a slow link never comes near.
HANDSHAKE_SECONDS = 10
REQUEST_SECONDS = 10
# How long a close waits for TLS's own goodbye before it gives up on the peer.
CLOSE_SECONDS = 2

DEVICE_HEADER = "x-pellum-connector-device"
TOKEN_HEADER = "x-pellum-connector-token"
WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

OP_CONTINUATION, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA


class Malformed(Exception):
    """Input that breaks the protocol: the connection ends, quietly."""


def log(*parts):
    print("ws-plain-peer:", *parts, file=sys.stderr, flush=True)


def split_host_port(text):
    host, colon, port = text.rpartition(":")
    if not colon or not (port.isascii() and port.isdigit()) or int(port) > 65535:
        raise ValueError(f"HOST:PORT expected: {text}")
    return host.strip("[]"), int(port)


def parse_args(argv):
    names = {"--cert": "cert", "--key": "key", "--target": "target", "--device": "device",
             "--token": "token", "--listen": "listen"}
    settings = {"listen": "127.0.0.1:0"}
    if len(argv) % 2:
        raise ValueError(f"a value is missing after {argv[-1]}")
    for name, value in zip(argv[::2], argv[1::2]):
        if name not in names:
            raise ValueError(f"unknown option {name}")
        settings[names[name]] = value
    required = ("cert", "key", "target", "device", "token")
    if not all(settings.get(key) for key in required):
        raise ValueError("--cert, --key, --target, --device and --token are required")
    split_host_port(settings["target"])
    split_host_port(settings["listen"])
    return settings


# ---- HTTP: one request, then either an upgrade or a refusal ----

def tokens(value):
    return {t.strip().lower() for t in value.split(",")}


async def read_request(reader):
    """The request line and headers (the first of each name, by lower-case name), and the body's
    bytes when it has a Content-Length; Malformed for anything else."""
    head = b""
    while True:
        try:
            line = await reader.readuntil(b"\n")
        except asyncio.LimitOverrunError as e:
            raise Malformed("header line too long") from e
        except asyncio.IncompleteReadError as e:
            raise Malformed("connection ended in the request") from e
        head += line
        if len(head) > REQUEST_LIMIT_BYTES:
            raise Malformed("request head too long")
        if line in (b"\r\n", b"\n"):
            break
    lines = head.decode("latin-1").split("\n")
    parts = lines[0].rstrip("\r").split(" ")
    if len(parts) != 3 or not parts[0] or not parts[2].startswith("HTTP/"):
        raise Malformed("bad request line")
    method, _target, version = parts
    headers = {}
    for raw in lines[1:]:
        line = raw.rstrip("\r")
        if not line:
            continue
        name, colon, value = line.partition(":")
        # A folded line, or a blank inside a name, is how requests are smuggled past proxies.
        if not colon or not name or name != name.strip() or line[0] in " \t":
            raise Malformed("bad header line")
        headers.setdefault(name.lower(), value.strip(" \t"))
    if "transfer-encoding" in headers:
        raise Malformed("chunked bodies are not taken")
    length = headers.get("content-length", "0")
    # isdigit alone would take "²", which int() then refuses.
    if not (length.isascii() and length.isdigit()) or int(length) > REQUEST_LIMIT_BYTES:
        raise Malformed("bad or too large Content-Length")
    # Read, so that closing after the answer does not reset the connection under the client's
    # feet before it has read the answer.
    try:
        await reader.readexactly(int(length))
    except asyncio.IncompleteReadError as e:
        raise Malformed("connection ended in the body") from e
    return method, version, headers


def is_upgrade(method, version, headers):
    return (method == "GET" and version == "HTTP/1.1"
            and "upgrade" in tokens(headers.get("connection", ""))
            and "websocket" in tokens(headers.get("upgrade", "")))


def authorized(headers, settings):
    # Compared in constant time: the token is the device's secret.
    def same(name, expected):
        return hmac.compare_digest(headers.get(name, "").encode("latin-1"), expected.encode())
    return same(DEVICE_HEADER, settings["device"]) & same(TOKEN_HEADER, settings["token"])


def answer(status, body):
    body = body.encode()
    return (f"HTTP/1.1 {status}\r\nContent-Type: text/plain\r\nContent-Length: {len(body)}\r\n"
            f"Connection: close\r\n\r\n").encode() + body


def accept_key(key):
    """Sec-WebSocket-Accept for a valid Sec-WebSocket-Key (16 bytes in base64), else None."""
    try:
        if len(base64.b64decode(key, validate=True)) != 16:
            return None
    except ValueError:
        return None
    return base64.b64encode(hashlib.sha1(key.encode() + WS_GUID).digest()).decode()


# ---- WebSocket frames (RFC 6455, the server's side) ----

def frame(opcode, payload=b""):
    """One final, unmasked frame: a server never masks."""
    n = len(payload)
    if n < 126:
        header = bytes((0x80 | opcode, n))
    elif n < 1 << 16:
        header = bytes((0x80 | opcode, 126)) + n.to_bytes(2, "big")
    else:
        header = bytes((0x80 | opcode, 127)) + n.to_bytes(8, "big")
    return header + payload


def unmask(mask, payload):
    n = len(payload)
    if not n:
        return payload
    key = (mask * (n // 4 + 1))[:n]
    return (int.from_bytes(payload, "big") ^ int.from_bytes(key, "big")).to_bytes(n, "big")


async def read_frame(reader):
    """(fin, opcode, payload) of the next frame from the client; Malformed where it breaks the
    protocol. EOF before a frame starts: IncompleteReadError."""
    first, second = await reader.readexactly(2)
    fin, opcode = bool(first & 0x80), first & 0x0F
    if first & 0x70:
        raise Malformed("reserved bits set without an extension")
    if opcode not in (OP_CONTINUATION, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG):
        raise Malformed(f"unknown opcode {opcode}")
    if not second & 0x80:
        raise Malformed("unmasked frame from a client")
    length = second & 0x7F
    if length == 126:
        length = int.from_bytes(await reader.readexactly(2), "big")
        if length < 126:
            raise Malformed("length not in its shortest form")
    elif length == 127:
        length = int.from_bytes(await reader.readexactly(8), "big")
        if length < 1 << 16 or length >> 63:
            raise Malformed("length not in its shortest form, or its top bit set")
    if opcode >= OP_CLOSE and (length > 125 or not fin):
        raise Malformed("control frame too long or fragmented")
    if length > FRAME_LIMIT_BYTES:
        raise Malformed(f"frame of {length} bytes")
    mask = await reader.readexactly(4)
    return fin, opcode, unmask(mask, await reader.readexactly(length))


def close_reply(payload):
    """The close frame that answers the client's; Malformed for a close payload that is not one."""
    if len(payload) == 1:
        raise Malformed("close payload of one byte")
    if payload:
        code = int.from_bytes(payload[:2], "big")
        if code < 1000 or code in (1004, 1005, 1006, 1015) or 1011 < code < 3000 or code >= 5000:
            raise Malformed(f"close code {code}")
        try:
            payload[2:].decode("utf-8")
        except UnicodeDecodeError as e:
            raise Malformed("close reason not UTF-8") from e
    return frame(OP_CLOSE, payload[:2])


# ---- the tunnel ----

class Tunnel:
    def __init__(self, reader, writer, settings):
        self.reader, self.writer = reader, writer
        self.settings = settings
        self.ssh_writer = None

    async def serve(self):
        try:
            request = await asyncio.wait_for(read_request(self.reader), REQUEST_SECONDS)
        except (Malformed, asyncio.TimeoutError, ConnectionError, ssl.SSLError):
            return
        method, version, headers = request
        upgrade, allowed = is_upgrade(method, version, headers), authorized(headers, self.settings)
        if not (upgrade and allowed):
            refusal = answer("401 Unauthorized" if upgrade else "503 Service Unavailable",
                             "unknown device\n" if not allowed else "not a tunnel request\n")
            return await self.send(refusal)
        key = accept_key(headers.get("sec-websocket-key", ""))
        if key is None:
            return await self.send(answer("400 Bad Request", "bad Sec-WebSocket-Key\n"))
        if headers.get("sec-websocket-version") != "13":
            return await self.send(answer("426 Upgrade Required", "Sec-WebSocket-Version: 13 expected\n"))
        if not await self.send(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               b"Sec-WebSocket-Accept: " + key.encode() + b"\r\n\r\n"):
            return
        host, port = split_host_port(self.settings["target"])
        try:
            ssh_reader, self.ssh_writer = await asyncio.open_connection(host, port)
        except OSError as e:
            return log("connect:", e)
        if not await self.send(frame(OP_TEXT, b"connected")):
            return
        # Either side ending ends both: the connector sees its stream close, sshd its client go.
        pumps = [asyncio.ensure_future(self.to_ssh()), asyncio.ensure_future(self.to_ws(ssh_reader))]
        await asyncio.wait(pumps, return_when=asyncio.FIRST_COMPLETED)
        for pump in pumps:
            pump.cancel()
        await asyncio.gather(*pumps, return_exceptions=True)

    async def send(self, data):
        try:
            self.writer.write(data)
            await self.writer.drain()
            return True
        except (ConnectionError, ssl.SSLError):
            return False

    async def to_ssh(self):
        in_message = False
        try:
            while True:
                fin, opcode, payload = await read_frame(self.reader)
                if opcode == OP_PING:
                    if not await self.send(frame(OP_PONG, payload)):
                        return
                elif opcode == OP_PONG:
                    pass
                elif opcode == OP_CLOSE:
                    await self.send(close_reply(payload))
                    return
                else:
                    if (opcode == OP_CONTINUATION) != in_message:
                        raise Malformed("continuation without a message, or a message inside one")
                    # The SSH stream only ever travels in binary messages.
                    if opcode == OP_TEXT:
                        raise Malformed("text message in the tunnel")
                    in_message = not fin
                    self.ssh_writer.write(payload)
                    await self.ssh_writer.drain()
        except Malformed as e:
            log("read websocket:", e)
            await self.send(frame(OP_CLOSE, (1002).to_bytes(2, "big")))
        except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError):
            pass

    async def to_ws(self, ssh_reader):
        try:
            while True:
                data = await ssh_reader.read(READ_BYTES)
                if not data:
                    break
                if not await self.send(frame(OP_BINARY, data)):
                    return
        except ConnectionError:
            pass
        await self.send(frame(OP_CLOSE, (1000).to_bytes(2, "big")))

    async def close(self):
        for w in (self.ssh_writer, self.writer):
            if w is None:
                continue
            w.close()
            try:
                await asyncio.wait_for(w.wait_closed(), CLOSE_SECONDS)
            except (asyncio.TimeoutError, ConnectionError, ssl.SSLError):
                pass


async def main(settings):
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(settings["cert"], settings["key"])
    tasks = set()

    async def connection(reader, writer):
        tunnel = Tunnel(reader, writer, settings)
        tasks.add(asyncio.current_task())
        try:
            await tunnel.serve()
        except Exception as e:  # one connection's fault must never end the endpoint
            log("connection:", repr(e))
        finally:
            await tunnel.close()
            tasks.discard(asyncio.current_task())

    host, port = split_host_port(settings["listen"])
    server = await asyncio.start_server(connection, host, port, ssl=tls, ssl_handshake_timeout=HANDSHAKE_SECONDS)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    print("listening", server.sockets[0].getsockname()[1], flush=True)
    await stop.wait()
    server.close()
    for task in list(tasks):
        task.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)


def run():
    try:
        settings = parse_args(sys.argv[1:])
    except ValueError as e:
        log(e)
        return 1
    try:
        asyncio.run(main(settings))
    except (OSError, ssl.SSLError) as e:
        log(e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(run())
