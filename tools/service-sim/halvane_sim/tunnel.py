"""The two ways a connector reaches the tunnel sshd: the direct SSH port, which is our own TCP
forwarder in front of sshd (so that tests can switch it off while the WebSocket path still reaches
sshd), and the WebSocket bridge on the HTTPS server."""

import asyncio
import itertools
import logging
import socket
import time

from aiohttp import WSMsgType, web

log = logging.getLogger("sim")

_READ_SIZE = 65536
DIRECT_MODES = ("open", "refuse", "hang")


async def _pump(reader, writer, count):
    try:
        while True:
            data = await reader.read(_READ_SIZE)
            if not data:
                break
            writer.write(data)
            await writer.drain()
            count(len(data))
    except (ConnectionError, OSError):
        pass
    finally:
        try:
            writer.write_eof()
        except (OSError, RuntimeError):
            pass


async def _first_done(*coroutines):
    tasks = [asyncio.ensure_future(c) for c in coroutines]
    try:
        await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
    finally:
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)


class DirectForwarder:
    """Listens on the port that devices are told is the tunnel server's SSH port.

    Modes: "open" forwards to sshd; "refuse" closes the listener, so connecting is refused as if SSH
    were blocked; "hang" accepts and never answers, as a middlebox that swallows SSH would. While
    sshd is stopped the listener is closed too, so a connector sees the server as down."""

    def __init__(self, model, sshd):
        self.model = model
        self.sshd = sshd
        self.mode = "open"
        self._server = None
        # Bind now to learn the port; later re-listens reuse it, since devices were told this port.
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", 0))
        self.port = self._sock.getsockname()[1]

    async def apply(self):
        want = self.mode != "refuse" and self.sshd.running
        if want and self._server is None:
            if self._sock is not None:
                sock, self._sock = self._sock, None
                self._server = await asyncio.start_server(self._handle, sock=sock)
            else:
                self._server = await asyncio.start_server(self._handle, "127.0.0.1", self.port, reuse_address=True)
        elif not want and self._server is not None:
            server, self._server = self._server, None
            server.close()
            await server.wait_closed()

    async def set_mode(self, mode):
        if mode not in DIRECT_MODES:
            raise ValueError(f"mode must be one of {', '.join(DIRECT_MODES)}")
        self.mode = mode
        await self.apply()

    async def close(self):
        if self._sock is not None:
            self._sock.close()
            self._sock = None
        if self._server is not None:
            server, self._server = self._server, None
            server.close()
            await server.wait_closed()

    async def _handle(self, client_reader, client_writer):
        conn = self.model.open_connection("direct")
        conn.closer = client_writer.transport.abort
        upstream_writer = None
        try:
            if self.mode == "hang":
                while await client_reader.read(_READ_SIZE):
                    pass
                return
            try:
                upstream_reader, upstream_writer = await asyncio.open_connection("127.0.0.1", self.sshd.port)
            except OSError as e:
                log.info("direct connection %d: sshd unreachable: %s", conn.conn_id, e)
                return

            def abort_both():
                client_writer.transport.abort()
                upstream_writer.transport.abort()

            conn.closer = abort_both

            def to_server(n):
                conn.bytes_to_server += n

            def to_client(n):
                conn.bytes_to_client += n

            await _first_done(
                _pump(client_reader, upstream_writer, to_server),
                _pump(upstream_reader, client_writer, to_client),
            )
        finally:
            conn.closed = time.time()
            for writer in (client_writer, upstream_writer):
                if writer is not None:
                    writer.transport.abort()


class _ScriptedSender:
    """Sends sshd's bytes to the connector as binary messages, shaped by the connection's script."""

    def __init__(self, ws, script, conn):
        self.ws = ws
        self.script = script
        self.conn = conn
        self.sizes = itertools.cycle(script.chunk_sizes) if script.chunk_sizes else None
        self.text_pending = script.text_after_bytes is not None
        self.sent = 0
        self.messages = 0

    async def _binary(self, piece):
        if self.script.empty_messages and self.messages > 0:
            await self.ws.send_bytes(b"")
        await self.ws.send_bytes(piece)
        self.messages += 1
        self.sent += len(piece)
        self.conn.bytes_to_client += len(piece)

    async def _text_if_due(self):
        if self.text_pending and self.sent >= self.script.text_after_bytes:
            self.text_pending = False
            await self.ws.send_str(self.script.text)

    async def send(self, data):
        while data:
            await self._text_if_due()
            size = next(self.sizes) if self.sizes else len(data)
            if self.text_pending:
                # Cut exactly at the scripted byte count, so the text lands mid-stream where asked.
                size = min(size, self.script.text_after_bytes - self.sent)
            piece, data = data[:size], data[size:]
            await self._binary(piece)
        await self._text_if_due()


async def bridge_websocket(request, model, sshd, script, device):
    """Upgrades, announces readiness and carries the SSH stream between the WebSocket and sshd."""
    if not sshd.running:
        return web.Response(status=502, text="tunnel server unavailable")
    try:
        upstream_reader, upstream_writer = await asyncio.open_connection("127.0.0.1", sshd.port)
    except OSError:
        return web.Response(status=502, text="tunnel server unavailable")

    conn = model.open_connection("websocket", device.device_id)
    conn.closer = lambda: (request.transport and request.transport.abort(), upstream_writer.transport.abort())
    # No compression: the connector must see exactly the frames we script.
    ws = web.WebSocketResponse(compress=False, autoping=True, timeout=2.0)
    try:
        await ws.prepare(request)
        if script.hang_after_upgrade:
            async for _ in ws:
                pass
            return ws
        if script.ready_type == "text":
            await ws.send_str(script.ready_data)
        elif script.ready_type == "binary":
            await ws.send_bytes(script.ready_data.encode())
        sender = _ScriptedSender(ws, script, conn)
        if script.text_after_bytes == 0:
            await sender.send(b"")

        async def to_server():
            async for msg in ws:
                if msg.type == WSMsgType.BINARY:
                    upstream_writer.write(msg.data)
                    await upstream_writer.drain()
                    conn.bytes_to_server += len(msg.data)
                else:
                    log.info("websocket %d: unexpected %s message from the connector", conn.conn_id, msg.type.name)
                    break

        async def to_client():
            while True:
                data = await upstream_reader.read(_READ_SIZE)
                if not data:
                    break
                await sender.send(data)

        await _first_done(to_server(), to_client())
    except (ConnectionError, OSError, RuntimeError) as e:
        log.info("websocket %d ended: %s", conn.conn_id, e)
    finally:
        conn.closed = time.time()
        upstream_writer.transport.abort()
        if not ws.closed:
            try:
                await ws.close()
            except Exception:  # the peer may already be gone; nothing is left to tell it
                pass
    return ws
