"""Start-up and shutdown of the simulator."""

import argparse
import asyncio
import json
import logging
import os
import pwd
import signal
import socket
import ssl
import sys
import time

from aiohttp import web

from . import connector_api
from . import control_api
from . import material as material_mod
from . import model as model_mod
from . import processes
from . import tunnel

log = logging.getLogger("sim")

# A handler that hangs on purpose must not hold up shutdown for aiohttp's default minute.
_SHUTDOWN_TIMEOUT_S = 1.0


def _listening_socket():
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(128)
    return sock


def _server_tls(material):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(material.server_cert, material.server_key)
    return context


async def _serve(app, sock, tls=None):
    runner = web.AppRunner(app, access_log=None, handle_signals=False)
    await runner.setup()
    site = web.SockSite(runner, sock, ssl_context=tls, shutdown_timeout=_SHUTDOWN_TIMEOUT_S)
    await site.start()
    return runner


async def run(args):
    started = time.monotonic()
    loop = asyncio.get_running_loop()
    processes.become_subreaper()
    state_dir = os.path.abspath(args.state_dir)
    material = material_mod.prepare(state_dir)
    reaper = processes.Reaper(loop)  # after the key tools ran: it would reap their exit statuses

    user = pwd.getpwuid(os.geteuid()).pw_name
    model = model_mod.Model(material.authorized_keys, "127.0.0.1", user, material.host_public_key,
                            material.access_public_key)
    sshd = processes.Sshd(material, reaper)
    forwarder = tunnel.DirectForwarder(model, sshd)
    model.tunnel_port = forwarder.port

    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    if args.exit_with_stdin:
        # The test harness holds the other end of our stdin; its end means the harness is gone.
        def on_stdin():
            try:
                data = os.read(0, 4096)
            except OSError:
                data = b""
            if not data:
                loop.remove_reader(0)
                stop.set()

        loop.add_reader(0, on_stdin)

    runners = []
    try:
        await sshd.start()
        await forwarder.apply()
        api_sock, control_sock = _listening_socket(), _listening_socket()
        api_port, control_port = api_sock.getsockname()[1], control_sock.getsockname()[1]
        info = {
            "apiUrl": f"https://127.0.0.1:{api_port}{connector_api.API_PREFIX}",
            "tunnelUrl": f"wss://127.0.0.1:{api_port}{connector_api.TUNNEL_PATH}",
            "controlUrl": f"http://127.0.0.1:{control_port}",
            "apiPort": api_port,
            "caFile": material.ca_file,
            "accessKey": material.access_key,
            "accessPublicKey": material.access_public_key,
            "user": user,
            "sshdPort": forwarder.port,
            "sshdHostPublicKey": material.host_public_key,
            "stateDir": state_dir,
            "pid": os.getpid(),
        }
        api = connector_api.ConnectorApi(model, sshd)
        control = control_api.ControlApi(info, model, sshd, forwarder)
        runners.append(await _serve(api.make_app(), api_sock, _server_tls(material)))
        runners.append(await _serve(control.make_app(), control_sock))

        with open(os.path.join(state_dir, "ready.json"), "w", encoding="utf-8") as f:
            json.dump(info, f, indent=2)
        sys.stdout.write(json.dumps(info, separators=(",", ":")) + "\n")
        sys.stdout.flush()
        log.info("ready in %.2f s", time.monotonic() - started)

        await stop.wait()
        log.info("stopping")
    finally:
        for runner in runners:
            await runner.cleanup()
        model.drop_connections()
        await forwarder.close()
        await sshd.stop()
    return 0


def main(argv):
    parser = argparse.ArgumentParser(
        prog="halvane-service-sim",
        description="Plays the Halvane service on the loopback interface for tests and demos.",
    )
    parser.add_argument("--state-dir", required=True, help="directory for keys, certificates and sshd files")
    parser.add_argument("--exit-with-stdin", action="store_true",
                        help="stop when standard input reaches its end (for test harnesses)")
    parser.add_argument("--quiet", action="store_true", help="log warnings only")
    args = parser.parse_args(argv)
    logging.basicConfig(
        level=logging.WARNING if args.quiet else logging.INFO,
        format="%(asctime)s halvane-service-sim: %(message)s",
        stream=sys.stderr,
    )
    logging.getLogger("aiohttp").setLevel(logging.WARNING)
    try:
        return asyncio.run(run(args))
    except (RuntimeError, OSError) as e:
        log.error("%s", e)
        return 1
