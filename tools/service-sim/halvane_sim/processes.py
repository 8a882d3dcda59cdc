"""The simulator's sshd: started, watched, stopped and reaped by process id.

sshd forks one process tree per connection and each one calls setsid(), so stopping the listening
sshd alone would leave the sessions of connected tunnels running and holding their forwarded
ports. We make this process a child subreaper: when the listening sshd dies its session processes
become our children, we end them by pid and reap them here."""

import asyncio
import ctypes
import logging
import os
import signal
import socket
import time

from . import material as material_mod

log = logging.getLogger("sim")

_PR_SET_PDEATHSIG = 1
_PR_SET_CHILD_SUBREAPER = 36
_libc = ctypes.CDLL(None, use_errno=True)

SSHD = "/usr/sbin/sshd"
_SSHD_READY_TIMEOUT_S = 10.0
_STOP_GRACE_S = 3.0
# The privilege separation directory that sshd insists on when it runs as root.
_PRIVSEP_DIR = "/run/sshd"


def become_subreaper():
    if _libc.prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        log.warning("cannot become a child subreaper: %s", os.strerror(ctypes.get_errno()))


def free_loopback_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _listening_ports():
    """Ports with a listening socket on 127.0.0.1 or any address, from /proc; probing by connecting
    would make sshd fork a session for each probe."""
    ports = set()
    with open("/proc/net/tcp", encoding="ascii") as f:
        next(f)
        for line in f:
            fields = line.split()
            address, port_hex = fields[1].split(":")
            if fields[3] == "0A" and address in ("0100007F", "00000000"):
                ports.add(int(port_hex, 16))
    return ports


def _descendants(root):
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", encoding="ascii", errors="replace") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name may contain spaces and parentheses; the fields after the last ")" do not.
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        children.setdefault(ppid, []).append(int(name))
    found, pending = [], [root]
    while pending:
        for child in children.get(pending.pop(), []):
            found.append(child)
            pending.append(child)
    return found


def _alive(pid):
    return os.path.exists(f"/proc/{pid}")


class Reaper:
    """Reaps every child of this process on SIGCHLD and remembers how each ended."""

    def __init__(self, loop):
        self._exited = {}
        loop.add_signal_handler(signal.SIGCHLD, self.reap)

    def reap(self):
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            self._exited[pid] = status

    def exited(self, pid):
        return pid in self._exited

    async def wait_gone(self, pid, timeout):
        """True once the process ended and was reaped (by us or, for sshd's own children, by sshd)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.reap()
            if pid in self._exited or not _alive(pid):
                return True
            await asyncio.sleep(0.02)
        return False


def spawn(argv, log_path):
    """Starts argv with its output appended to log_path. The child gets SIGTERM if we die, so a
    simulator killed outright does not leave its sshd listening."""
    parent = os.getpid()
    log_fd = os.open(log_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        pid = os.fork()
        if pid == 0:
            try:
                _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
                if os.getppid() != parent:
                    os._exit(1)
                os.setpgid(0, 0)  # a Ctrl-C at the demo's terminal is ours to handle, not sshd's
                null = os.open("/dev/null", os.O_RDONLY)
                os.dup2(null, 0)
                os.dup2(log_fd, 1)
                os.dup2(log_fd, 2)
                os.execv(argv[0], argv)
            finally:
                os._exit(127)
        return pid
    finally:
        os.close(log_fd)


class Sshd:
    def __init__(self, material, reaper):
        self.material = material
        self.reaper = reaper
        self.port = None  # fixed after the first start, so a restart comes back where clients expect it
        self.pid = None

    @property
    def running(self):
        return self.pid is not None

    async def start(self):
        if self.pid is not None:
            return
        if os.geteuid() == 0 and not os.path.isdir(_PRIVSEP_DIR):
            os.makedirs(_PRIVSEP_DIR, mode=0o755, exist_ok=True)
        # A first start picks a port; if another process takes it meanwhile, pick again.
        attempts = 1 if self.port is not None else 5
        for _ in range(attempts):
            port = self.port if self.port is not None else free_loopback_port()
            material_mod.write_sshd_config(self.material, port)
            pid = spawn([SSHD, "-D", "-e", "-f", self.material.sshd_config], self.material.sshd_log)
            if await self._wait_listening(pid, port):
                self.pid, self.port = pid, port
                log.info("sshd %d listens on 127.0.0.1:%d", pid, port)
                return
            await self._end([pid])
        raise RuntimeError(f"sshd did not start; see {self.material.sshd_log}")

    async def _wait_listening(self, pid, port):
        deadline = time.monotonic() + _SSHD_READY_TIMEOUT_S
        while time.monotonic() < deadline:
            self.reaper.reap()
            if self.reaper.exited(pid):
                return False
            if port in _listening_ports():
                return True
            await asyncio.sleep(0.02)
        return False

    async def stop(self):
        if self.pid is None:
            return
        pid, self.pid = self.pid, None
        # Collect the session processes first: once the listener is gone they no longer hang below it.
        await self._end([pid] + _descendants(pid))
        log.info("sshd %d stopped", pid)

    async def _end(self, pids):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            for pid in pids:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            results = [await self.reaper.wait_gone(pid, _STOP_GRACE_S) for pid in pids]
            pids = [pid for pid, gone in zip(pids, results) if not gone]
            if not pids:
                return
        log.warning("processes %s did not end", pids)
