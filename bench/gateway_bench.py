#!/usr/bin/python3
"""The tunnel relayed by a LAN gateway against the same tunnel going straight to the server.

Two network namespaces joined by a veth pair, as a LAN of two computers:
  gateway 10.77.0.1: the tunnel sshd (on all its addresses) and a connector serving as
                     gateway (--lan-gateway), whose relay leads to the sshd on its loopback
  client  10.77.0.2: two connectors with their own devices, running at the same time:
                     direct:  TCP over the LAN straight to the sshd at 10.77.0.1
                     relayed: TCP over the LAN to the gateway's relay, then to the sshd
The service's ssh client runs beside the sshd and moves 1 GiB through each reverse forward
in each direction; the two ways take turns within every repetition (and swap who goes
first). Prints the medians, relayed / direct, and the gateway's memory while relaying.
Needs root (ip netns) and the ports 32145-32147 inside the gateway's namespace only.
"""

import argparse
import ctypes
import os
import pwd
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tunnel_bench import GIB, keygen, proc_cpu, proc_status, sshd_config  # noqa: E402

CODE = "bench-gate-1"
GW_ADDR, CLIENT_ADDR = "10.77.0.1", "10.77.0.2"
SSHD_PORT = 2222
CLONE_NEWNET = 0x40000000


def ip(*args):
    subprocess.run(["ip", *args], check=True)


def enter_netns(name):
    """Moves this process's (single) thread into the namespace, for its own sockets."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(f"/run/netns/{name}", os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            raise SystemExit(f"bench: setns {name}: {os.strerror(ctypes.get_errno())}")
    finally:
        os.close(fd)


def wait_port(host, port, timeout=20.0):
    import socket
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def device(path, user, device_id, remote_port, tunnel_host, host_pub, relay=None):
    os.makedirs(path, mode=0o700)
    with open(os.path.join(os.path.dirname(path), "access.pub")) as f:
        access_pub = " ".join(f.read().split()[:2])
    tunnel_pub = keygen(f"{path}/tunnel_key", "halvane-tunnel")
    keygen(f"{path}/host_key", "halvane-local-host")
    relay_json = ""
    if relay:
        relay_json = f""",
  "relay": {{"host": "{relay}", "apiPort": 32146, "tunnelPort": 32147, "code": "{CODE.replace('-', '').upper()}"}}"""
    # No management token: no refresh, so neither run depends on a service API.
    # Owner-only, as pairing leaves it: the connector refuses a state file others can read.
    with open(os.open(f"{path}/state.json", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write(f"""{{
  "version": 3,
  "deviceId": "{device_id}",
  "deviceName": "{device_id}",
  "username": "{user}",
  "apiUrl": "https://127.0.0.1:1/pellum/api/connectors",
  "accessPublicKey": "{access_pub}",
  "tunnel": {{
    "host": "{tunnel_host}",
    "port": {SSHD_PORT},
    "username": "{user}",
    "remotePort": {remote_port},
    "hostPublicKey": "{host_pub}"
  }}{relay_json},
  "persistent": false
}}""")
    return tunnel_pub


class Bench:
    def __init__(self, exe, reps):
        self.exe, self.reps = exe, reps
        self.work = tempfile.mkdtemp(prefix="halvane-gwbench-")
        self.user = pwd.getpwuid(os.geteuid()).pw_name
        tag = os.getpid()
        self.gw_ns, self.cl_ns = f"hvbgw{tag}", f"hvbcl{tag}"
        self.procs = []

    def spawn(self, ns, argv, **kw):
        p = subprocess.Popen(["ip", "netns", "exec", ns, *argv], stdin=subprocess.DEVNULL, **kw)
        self.procs.append(p)
        return p

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        for ns in (self.gw_ns, self.cl_ns):
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.work, ignore_errors=True)

    def network(self):
        ip("netns", "add", self.gw_ns)
        ip("netns", "add", self.cl_ns)
        ip("-n", self.gw_ns, "link", "add", "lan0", "type", "veth", "peer", "name", "lan1", "netns", self.cl_ns)
        ip("-n", self.cl_ns, "link", "set", "lan1", "name", "lan0")
        for ns, addr in ((self.gw_ns, GW_ADDR), (self.cl_ns, CLIENT_ADDR)):
            ip("-n", ns, "addr", "add", f"{addr}/24", "dev", "lan0")
            ip("-n", ns, "link", "set", "lan0", "up")
            ip("-n", ns, "link", "set", "lo", "up")

    def setup(self):
        w = self.work
        os.makedirs("/run/sshd", exist_ok=True)
        keygen(f"{w}/access", "service-access")
        host_pub = keygen(f"{w}/tunnel_host", "tunnel-host")
        self.ports = {"direct": 40001, "relayed": 40002, "gateway": 40003}
        keys = {
            "direct": device(f"{w}/direct", self.user, "direct", self.ports["direct"], GW_ADDR, host_pub),
            "relayed": device(f"{w}/relayed", self.user, "relayed", self.ports["relayed"], GW_ADDR, host_pub,
                              relay=GW_ADDR),
            "gateway": device(f"{w}/gateway", self.user, "gateway", self.ports["gateway"], "127.0.0.1", host_pub),
        }
        with open(f"{w}/tunnel_keys", "w") as f:
            for name, key in keys.items():
                f.write(f'restrict,port-forwarding,permitlisten="127.0.0.1:{self.ports[name]}" {key}\n')
        conf = sshd_config(w, "tunnel", SSHD_PORT, f"{w}/tunnel_host", f"{w}/tunnel_keys",
                           "AllowTcpForwarding remote\nGatewayPorts no")
        with open(conf) as f:
            text = f.read().replace(f"ListenAddress 127.0.0.1:{SSHD_PORT}", f"ListenAddress 0.0.0.0:{SSHD_PORT}")
        with open(conf, "w") as f:
            f.write(text)
        self.sshd_log = open(f"{w}/sshd.log", "w")
        self.spawn(self.gw_ns, ["/usr/sbin/sshd", "-D", "-e", "-f", conf], stderr=self.sshd_log)
        if not wait_port("127.0.0.1", SSHD_PORT):
            raise SystemExit("bench: sshd did not start")

    def start(self, ns, name, extra=()):
        p = self.spawn(ns, [self.exe, "--config-dir", f"{self.work}/{name}", *extra], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, text=True)
        for line in p.stdout:
            if line.startswith("连接成功"):
                break
        else:
            raise SystemExit(f"bench: the {name} connector did not connect")
        threading.Thread(target=lambda: [None for _ in p.stdout], daemon=True).start()
        return p

    def ssh(self, port, command):
        return ["ssh", "-F", "/dev/null", "-p", str(port), "-i", f"{self.work}/access", "-o", "IdentitiesOnly=yes",
                "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                "-o", "LogLevel=ERROR", f"{self.user}@127.0.0.1", command]

    def bulk(self, port, direction):
        if direction == "in":
            cmd = f"head -c {GIB} /dev/zero | {' '.join(self.ssh(port, repr('cat >/dev/null')))}"
        else:
            cmd = f"{' '.join(self.ssh(port, repr(f'head -c {GIB} /dev/zero | cat')))} | wc -c"
        started = time.monotonic()
        # This process lives in the gateway's namespace: the service side, beside sshd.
        out = subprocess.run(["bash", "-c", cmd], check=True, capture_output=True, text=True).stdout
        elapsed = time.monotonic() - started
        if direction == "out" and int(out.strip()) != GIB:
            raise SystemExit(f"bench: {out.strip()} bytes arrived instead of {GIB}")
        return GIB / elapsed / 1e6

    def run(self):
        self.network()
        enter_netns(self.gw_ns)
        self.setup()
        gateway = self.start(self.gw_ns, "gateway", ["--lan-gateway", "--gateway-code", CODE])
        if not wait_port("127.0.0.1", 32147):
            raise SystemExit("bench: the gateway's relay did not open")
        self.start(self.cl_ns, "direct")
        self.start(self.cl_ns, "relayed")
        time.sleep(0.5)
        gw_idle = proc_status(gateway.pid, "VmRSS")

        samples = {side: {"in": [], "out": []} for side in ("direct", "relayed")}
        relay_cpu = []
        for rep in range(self.reps):
            turns = ["direct", "relayed"] if rep % 2 == 0 else ["relayed", "direct"]
            for direction in ("in", "out"):
                for side in turns:
                    before = proc_cpu(gateway.pid)
                    samples[side][direction].append(self.bulk(self.ports[side], direction))
                    if side == "relayed":
                        relay_cpu.append(proc_cpu(gateway.pid) - before)
        gw_peak = proc_status(gateway.pid, "VmHWM")
        gw_after = proc_status(gateway.pid, "VmRSS")

        d = {k: statistics.median(v) for k, v in samples["direct"].items()}
        r = {k: statistics.median(v) for k, v in samples["relayed"].items()}
        print(f"\n{'measure (median of ' + str(self.reps) + ')':<46} {'direct':>9} {'relayed':>9} {'relayed/direct':>15}")
        print(f"{'bulk 1 GiB into the computer (MB/s)':<46} {d['in']:>9.2f} {r['in']:>9.2f} {r['in'] / d['in']:>15.2f}")
        print(f"{'bulk 1 GiB out of the computer (MB/s)':<46} {d['out']:>9.2f} {r['out']:>9.2f} {r['out'] / d['out']:>15.2f}")
        print(f"{'gateway CPU seconds per GiB relayed':<46} {'':>9} {statistics.median(relay_cpu):>9.2f}")
        print(f"{'gateway connector RSS before relaying (MiB)':<46} {gw_idle / 2**20:>9.2f}")
        print(f"{'gateway connector peak RSS while relaying (MiB)':<46} {gw_peak / 2**20:>9.2f}")
        print(f"{'gateway connector RSS after relaying (MiB)':<46} {gw_after / 2**20:>9.2f}")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--exe", default=os.path.join(here, "..", "build", "halvane-connector"))
    ap.add_argument("--reps", type=int, default=3)
    args = ap.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("bench: needs root for its network namespaces")
    bench = Bench(os.path.abspath(args.exe), args.reps)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        bench.run()
    finally:
        bench.close()


if __name__ == "__main__":
    main()
