#!/usr/bin/python3
"""The connector's reverse tunnel against the same topology built from OpenSSH alone.

The three sides share one real tunnel sshd on the loopback interface:
  direct:    service ssh -> tunnel sshd -> reverse forward over the connector's SSH session
             -> the connector's in-process executor -> /bin/sh
  WebSocket: the same, with a second connector whose direct port is refused, so that its
             SSH session travels in the HTTPS WebSocket through an endpoint (TLS on
             loopback) to the tunnel sshd: the native, lean halvane-ws-peer, or with
             --ws-plain the deliberately plain bench/ws_plain_peer.py, as an ordinary
             service across the internet might be, or with --ws-node one written as a
             typical service on Node's ws package, bench/ws_node_peer (installed there with
             npm ci at the version its lock file pins; the table's header names which)
  OpenSSH:   service ssh -> tunnel sshd -> `ssh -R` reverse forward -> a second sshd
             (the executor) -> the login shell
Prints one table of medians and their ratios (WebSocket / direct, direct / OpenSSH).

With --delay-ms the direct and OpenSSH sides reach the tunnel sshd over a long link of the
bench's own (halvane-delay-link: that one-way delay each way, --rate-mbps, a bounded queue),
one per side: the connector's tunnel session, and `ssh -R`, go through it; the service's ssh
and the executors stay on this machine, off the long link, as on the real service. The
WebSocket side and the commands-at-once test are left out then, and the bulk size is
--bulk-mib.

The sides take turns within every repetition (and rotate who goes first), so a
machine that gets busier or quieter during the run weighs on all alike. The commands-at-once
runs come after all repetitions of bulk and round trips: the hundreds of processes they
start leave a load behind that lingers for a while and would otherwise fall on the
next repetition's transfers. CPU time
is counted the same way on both sides: the tunnel and executor processes together
with the commands they ran (sshd's session processes and shells are its children;
the connector's commands are its own children), each transfer read only after
those children have been reaped.
"""

import argparse
import collections
import os
import pwd
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

MIB = 1 << 20
GIB = 1 << 30  # bench/gateway_bench.py moves this much per transfer


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=15.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.02)
    return False


def keygen(path, comment):
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", comment, "-f", path], check=True)
    with open(path + ".pub") as f:
        return " ".join(f.read().split()[:2])


def sshd_config(work, name, port, host_key, authorized_keys, extra=""):
    path = os.path.join(work, f"{name}.conf")
    with open(path, "w") as f:
        f.write(f"""ListenAddress 127.0.0.1:{port}
HostKey {host_key}
PidFile {work}/{name}.pid
AuthorizedKeysFile {authorized_keys}
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin prohibit-password
StrictModes no
UsePAM no
PrintMotd no
LogLevel ERROR
MaxStartups 400
MaxSessions 400
{extra}
""")
    return path


def proc_cpu(pid, children=False):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])
    if children:
        ticks += int(fields[13]) + int(fields[14])
    return ticks / os.sysconf("SC_CLK_TCK")


def live_children(pid):
    kids = []
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                kids += f.read().split()
    except OSError:
        pass
    return kids


def wait_reaped(pid, timeout=5.0):
    # A finished ssh client does not mean its command's processes have been
    # waited for; their CPU time reaches the parent only then.
    end = time.monotonic() + timeout
    while live_children(pid) and time.monotonic() < end:
        time.sleep(0.02)


def make_certificate(work):
    # A self-signed certificate for 127.0.0.1, handed to the connector as its only root.
    cert, key = f"{work}/ws_cert.pem", f"{work}/ws_key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def machine_cpu():
    """Busy processor seconds of the whole machine so far (steal and idle left out)."""
    with open("/proc/stat") as f:
        user, nice, system, _idle, _iowait, irq, softirq = (int(v) for v in f.readline().split()[1:8])
    return (user + nice + system + irq + softirq) / os.sysconf("SC_CLK_TCK")


def spread(values):
    """median (lowest quarter - highest quarter, lowest - highest) of a list of numbers."""
    if len(values) < 2:
        return f"{values[0]:.2f}" if values else "-"
    q1, _, q3 = statistics.quantiles(values, n=4, method="inclusive")
    return (f"{statistics.median(values):.2f} (quartiles {q1:.2f}-{q3:.2f},"
            f" range {min(values):.2f}-{max(values):.2f})")


def proc_status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return 0


class Bench:
    def __init__(self, exe, ws_peer, reps, round_trips, concurrent, bulk_bytes=1 << 30, link=None):
        self.exe = exe
        self.ws_peer_exe = ws_peer
        self.bulk_bytes = bulk_bytes
        # (delay link executable, one-way delay in ms, rate in Mbit/s), or None: loopback only.
        self.link = link
        self.reps = reps
        self.round_trips = round_trips
        self.concurrent = concurrent
        self.work = tempfile.mkdtemp(prefix="halvane-bench-")
        self.user = pwd.getpwuid(os.geteuid()).pw_name
        self.procs = []
        self.failures = collections.defaultdict(collections.Counter)
        self.said = {}

    def spawn(self, argv, **kw):
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, **kw)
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
        shutil.rmtree(self.work, ignore_errors=True)

    def setup(self):
        w = self.work
        os.makedirs("/run/sshd", exist_ok=True)
        self.access_pub = keygen(f"{w}/access", "service-access")
        tunnel_host_pub = keygen(f"{w}/tunnel_host", "tunnel-host")
        keygen(f"{w}/exec_host", "exec-host")
        fwd_pub = keygen(f"{w}/fwd", "openssh-forwarder")

        # The connector's device, written as pairing would have left it. With its
        # management token the run starts, as every paired run does, by asking the
        # service for the current tunnel endpoint; there is no service here, so that
        # fails at once (connection refused) and the saved endpoint is used. The idle
        # memory then includes what that request leaves behind, as it would at home.
        self.cfg = f"{w}/device"
        os.makedirs(self.cfg, mode=0o700)
        dev_tunnel_pub = keygen(f"{self.cfg}/tunnel_key", "halvane-tunnel")
        keygen(f"{self.cfg}/host_key", "halvane-local-host")
        self.port_ours, self.port_openssh, self.port_ws = free_port(), free_port(), free_port()
        self.tunnel_port, self.exec_port, self.ws_peer_port = free_port(), free_port(), free_port()

        def device(cfg, api_url, tunnel_port, remote_port):
            # Owner-only, as pairing leaves it: the connector refuses a state file others can read.
            with open(os.open(f"{cfg}/state.json", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
                f.write(f"""{{
  "version": 3,
  "deviceId": "bench",
  "managementToken": "bench-token",
  "deviceName": "bench",
  "username": "{self.user}",
  "apiUrl": "{api_url}",
  "accessPublicKey": "{self.access_pub}",
  "tunnel": {{
    "host": "127.0.0.1",
    "port": {tunnel_port},
    "username": "{self.user}",
    "remotePort": {remote_port},
    "hostPublicKey": "{tunnel_host_pub}"
  }},
  "persistent": false
}}""")

        # Over a long link each side's tunnel client dials its own link to the tunnel sshd.
        self.link_ours = self.link_openssh = self.tunnel_port
        if self.link:
            self.link_ours, self.link_openssh = free_port(), free_port()
        device(self.cfg, "https://127.0.0.1:1/pellum/api/connectors", self.link_ours, self.port_ours)
        # The WebSocket side: the same device keys; its saved SSH port has nobody listening
        # (refused at once, as a blocked port that answers would be), and its API base URL is
        # the native endpoint, which refuses the endpoint refresh and carries the tunnel.
        self.cfg_ws = f"{w}/device-ws"
        os.makedirs(self.cfg_ws, mode=0o700)
        for name in ("tunnel_key", "tunnel_key.pub", "host_key", "host_key.pub"):
            shutil.copy(f"{self.cfg}/{name}", f"{self.cfg_ws}/{name}")
        device(self.cfg_ws, f"https://127.0.0.1:{self.ws_peer_port}/pellum/api/connectors", free_port(),
               self.port_ws)
        self.ws_cert, ws_key = make_certificate(w)

        with open(f"{w}/tunnel_keys", "w") as f:
            f.write(f'restrict,port-forwarding,permitlisten="127.0.0.1:{self.port_ours}",'
                    f'permitlisten="127.0.0.1:{self.port_ws}" {dev_tunnel_pub}\n')
            f.write(f'restrict,port-forwarding,permitlisten="127.0.0.1:{self.port_openssh}" {fwd_pub}\n')
        with open(f"{w}/exec_keys", "w") as f:
            f.write(self.access_pub + "\n")
        tconf = sshd_config(w, "tunnel", self.tunnel_port, f"{w}/tunnel_host", f"{w}/tunnel_keys",
                            "AllowTcpForwarding remote\nGatewayPorts no")
        # sshd runs each command through the user's login shell, and bash started by sshd
        # reads ~/.bashrc, which on a developer's machine may run anything (a version
        # manager's set-up took seconds here). The connector's executor runs /bin/sh -lc,
        # which reads no .bashrc: an empty home makes the two comparable.
        os.makedirs(f"{w}/exec_home", exist_ok=True)
        econf = sshd_config(w, "exec", self.exec_port, f"{w}/exec_host", f"{w}/exec_keys",
                            f"AllowTcpForwarding no\nSetEnv HOME={w}/exec_home")
        # Their log goes to a file: the readiness probes below make sshd complain
        # about connections that closed without a word.
        self.sshd_log = open(f"{w}/sshd.log", "w")
        self.spawn(["/usr/sbin/sshd", "-D", "-e", "-f", tconf], stderr=self.sshd_log)
        self.exec_sshd = self.spawn(["/usr/sbin/sshd", "-D", "-e", "-f", econf], stderr=self.sshd_log)
        if not (wait_port(self.tunnel_port) and wait_port(self.exec_port)):
            raise SystemExit("bench: sshd did not start")
        self.ws_peer = self.spawn([self.ws_peer_exe, "--cert", self.ws_cert, "--key", ws_key,
                                   "--listen", f"127.0.0.1:{self.ws_peer_port}",
                                   "--target", f"127.0.0.1:{self.tunnel_port}", "--device", "bench",
                                   "--token", "bench-token"], stdout=subprocess.DEVNULL, stderr=self.sshd_log)
        if not wait_port(self.ws_peer_port):
            raise SystemExit("bench: the WebSocket endpoint did not start")
        if self.link:
            exe, delay_ms, rate_mbps = self.link
            for port in (self.link_ours, self.link_openssh):
                self.spawn([exe, "--listen", f"127.0.0.1:{port}", "--target", f"127.0.0.1:{self.tunnel_port}",
                            "--delay-ms", str(delay_ms), "--rate-mbps", str(rate_mbps)], stdout=subprocess.DEVNULL)
                if not wait_port(port):
                    raise SystemExit("bench: the delay link did not start")

    def start_connector(self, cfg):
        started = time.monotonic()
        env = {k: v for k, v in os.environ.items() if k.lower() not in ("https_proxy", "all_proxy", "no_proxy")}
        env["SSL_CERT_FILE"] = self.ws_cert
        connector = self.spawn([self.exe, "--config-dir", cfg], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True, env=env)
        for line in connector.stdout:
            if line.startswith("连接成功"):
                break
        else:
            raise SystemExit("bench: the connector did not connect")
        elapsed = time.monotonic() - started
        # Keep reading its output so it never blocks on a full pipe; what it says after
        # connecting (a refused connection, a lost session) is shown with the results.
        said = self.said.setdefault(cfg, collections.deque(maxlen=20))
        threading.Thread(target=lambda: [said.append(line.rstrip()) for line in connector.stdout],
                         daemon=True).start()
        return connector, elapsed

    def start_openssh(self):
        started = time.monotonic()
        self.forwarder = self.spawn(
            ["ssh", "-N", "-i", f"{self.work}/fwd", "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
             "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
             "-o", "ExitOnForwardFailure=yes", "-o", "ServerAliveInterval=60", "-p", str(self.link_openssh),
             "-R", f"127.0.0.1:{self.port_openssh}:127.0.0.1:{self.exec_port}", f"{self.user}@127.0.0.1"])
        if not wait_port(self.port_openssh):
            raise SystemExit("bench: ssh -R did not forward")
        return time.monotonic() - started

    def ssh(self, port, command):
        # -F /dev/null: no user configuration (a control master, compression, other
        # ciphers) may change one side or the other.
        return ["ssh", "-F", "/dev/null", "-p", str(port), "-i", f"{self.work}/access", "-o", "IdentitiesOnly=yes",
                "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                "-o", "LogLevel=ERROR", f"{self.user}@127.0.0.1", command]

    def cpu(self, side):
        if side in self.connectors:
            pid = self.connectors[side].pid
            wait_reaped(pid)
            return proc_cpu(pid, True)
        wait_reaped(self.exec_sshd.pid)
        return proc_cpu(self.forwarder.pid, True) + proc_cpu(self.exec_sshd.pid, True)

    def bulk(self, port, direction):
        size = self.bulk_bytes
        if direction == "in":
            cmd = f"head -c {size} /dev/zero | {' '.join(self.ssh(port, repr('cat >/dev/null')))}"
        else:
            cmd = f"{' '.join(self.ssh(port, repr(f'head -c {size} /dev/zero | cat')))} | wc -c"
        started = time.monotonic()
        out = subprocess.run(["bash", "-c", cmd], check=True, capture_output=True, text=True).stdout
        elapsed = time.monotonic() - started
        if direction == "out" and int(out.strip()) != size:
            raise SystemExit(f"bench: {out.strip()} bytes arrived instead of {size}")
        return elapsed

    def round_trip(self, port, command):
        started = time.monotonic()
        for _ in range(self.round_trips):
            subprocess.run(self.ssh(port, command), check=True, stdout=subprocess.DEVNULL)
        return (time.monotonic() - started) / self.round_trips * 1000

    def concurrent_run(self, port):
        started = time.monotonic()
        procs = [subprocess.Popen(self.ssh(port, "echo ok"), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  stdin=subprocess.DEVNULL, text=True) for _ in range(self.concurrent)]
        ok = 0
        for p in procs:
            out, err = p.communicate()
            if out == "ok\n" and p.returncode == 0:
                ok += 1
            else:
                # What ssh said is the one clue to where a lost command was lost.
                reason = err.strip().splitlines()[-1] if err.strip() else f"exit {p.returncode}, output {out!r}"
                self.failures[port][reason] += 1
        return time.monotonic() - started, ok

    def run(self):
        load_before = load_average()
        self.setup()
        self.connectors = {}
        self.connectors["direct"], t_direct = self.start_connector(self.cfg)
        if not self.link:
            self.connectors["ws"], t_ws = self.start_connector(self.cfg_ws)
        t_openssh = self.start_openssh()
        time.sleep(0.5)
        idle = {side: (proc_status(c.pid, "VmRSS"), proc_status(c.pid, "RssAnon"), proc_status(c.pid, "RssFile"))
                for side, c in self.connectors.items()}

        ports = {"direct": self.port_ours, "ws": self.port_ws, "openssh": self.port_openssh}
        probes = {"direct": "halvane-internal-ping", "ws": "halvane-internal-ping", "openssh": "true"}
        if self.link:
            # Short commands over the long link: the same real command on both sides.
            del ports["ws"]
            probes = {"direct": "true", "openssh": "true"}
        keys = ("in", "out", "cpu", "rtt", "conc", "ok", "peer", "machine", "busy", "machine_in", "machine_out")
        samples = {side: {key: [] for key in keys} for side in ports}
        order = list(ports)
        for rep in range(self.reps):
            turns = order[rep % len(order):] + order[:rep % len(order)]
            for direction in ("in", "out"):
                for side in turns:
                    before, peer_before = self.cpu(side), proc_cpu(self.ws_peer.pid)
                    machine_before = machine_cpu()
                    elapsed = self.bulk(ports[side], direction)
                    machine = machine_cpu() - machine_before
                    samples[side][direction].append(self.bulk_bytes / elapsed / 1e6)
                    samples[side]["cpu"].append((self.cpu(side) - before) * GIB / self.bulk_bytes)
                    # The endpoint's busy share of the transfer, and the whole machine's: with
                    # every stage of the chain on the same processors, a machine near fully busy
                    # gives each way the rate its total CPU per byte allows.
                    samples[side]["peer"].append((proc_cpu(self.ws_peer.pid) - peer_before) / elapsed)
                    samples[side]["machine"].append(machine * GIB / self.bulk_bytes)
                    samples[side][f"machine_{direction}"].append(machine * GIB / self.bulk_bytes)
                    samples[side]["busy"].append(machine / elapsed)
            for side in turns:
                samples[side]["rtt"].append(self.round_trip(ports[side], probes[side]))
        # Before the commands at once, whose threads and buffers weigh more than a bulk transfer.
        peak_bulk = {side: proc_status(c.pid, "VmHWM") for side, c in self.connectors.items()}
        for rep in range(self.reps if self.concurrent else 0):
            turns = order[rep % len(order):] + order[:rep % len(order)]
            for side in turns:
                elapsed, ok = self.concurrent_run(ports[side])
                samples[side]["conc"].append(elapsed)
                samples[side]["ok"].append(ok)

        results = {}
        for side, r in samples.items():
            results[side] = {key: statistics.median(r[key]) if r[key] else 0.0
                             for key in ("in", "out", "cpu", "rtt", "conc", "peer", "machine", "busy",
                                         "machine_in", "machine_out")}
            results[side]["conc_ok"] = min(r["ok"]) if r["ok"] else 0
        results["direct"]["start"], results["openssh"]["start"] = t_direct, t_openssh
        if self.link:
            self.report_link(results, load_before)
            return
        results["ws"]["start"] = t_ws
        peak = {side: proc_status(c.pid, "VmHWM") for side, c in self.connectors.items()}
        time.sleep(1.5)
        after = {side: proc_status(c.pid, "VmRSS") for side, c in self.connectors.items()}

        def ratio(a, b):
            return f"{a / b:.2f}" if b else "-"

        d, w, s = results["direct"], results["ws"], results["openssh"]
        rows = [
            (f"bulk {self.bulk_bytes // MIB} MiB into the computer (MB/s)", "in"),
            (f"bulk {self.bulk_bytes // MIB} MiB out of the computer (MB/s)", "out"),
            (f"round trip, {self.round_trips} fresh connections (ms each)", "rtt"),
            (f"{self.concurrent} commands at once (s total)", "conc") if self.concurrent else None,
            ("CPU seconds per GiB moved (tunnel+executor+command)", "cpu"),
            ("whole machine's CPU seconds per GiB moved", "machine"),
            ("whole machine busy during bulk (CPU s / s)", "busy"),
            ("start to first success / forward (s)", "start"),
        ]
        mib = 2**20
        print(f"load average {load_before} at the start, {load_average()} at the end ({os.cpu_count()} cores)")
        print(f"\n{'measure (median of ' + str(self.reps) + ')':<52} {'direct':>9} {'WebSocket':>9} {'WS/direct':>9}"
              f" {'OpenSSH':>9} {'direct/OpenSSH':>14}  (WebSocket endpoint: {os.path.basename(self.ws_peer_exe)})")
        for name, key in filter(None, rows):
            print(f"{name:<52} {d[key]:>9.2f} {w[key]:>9.2f} {ratio(w[key], d[key]):>9}"
                  f" {s[key]:>9.2f} {ratio(d[key], s[key]):>14}")
        if self.concurrent:
            print(f"{'commands completed of ' + str(self.concurrent) + ' (fewest)':<52} {d['conc_ok']:>9}"
                  f" {w['conc_ok']:>9} {'':>9} {s['conc_ok']:>9}")
            for side, port in ports.items():
                for reason, count in self.failures[port].most_common():
                    print(f"  {side}: {count} failed: {reason}")
        print(f"{'WebSocket endpoint busy during bulk (CPU s / s)':<52} {'':>9} {w['peer']:>9.2f}")
        # The two transfers of a repetition run one right after the other, so their ratio is
        # taken under the same conditions; its spread says how far one run's ratio can be trusted.
        for direction, name in (("in", "into the computer"), ("out", "out of the computer")):
            pairs = [a / b for a, b in zip(samples["ws"][direction], samples["direct"][direction])]
            print(f"WebSocket/direct {name}, each repetition's pair: {spread(pairs)}")
        # Every stage of both chains (the endpoint included, which on the service runs on
        # machines of its own) shares these processors: a way that costs the machine more CPU
        # per byte cannot go faster than the inverse ratio of those costs lets it, however
        # little it waits. Set beside the measured ratio, this says whether a way is waiting or
        # out of processor time.
        for direction, name in (("in", "into the computer"), ("out", "out of the computer")):
            key = f"machine_{direction}"
            print(f"{'  whole machine CPU s/GiB ' + name:<52} {d[key]:>9.2f} {w[key]:>9.2f}"
                  f" {ratio(w[key], d[key]):>9} {s[key]:>9.2f}")
            print(f"{'  WebSocket/direct rate those costs allow':<52} {'':>9} {'':>9} {ratio(d[key], w[key]):>9}")
        print(f"{'connector RSS idle after connecting (MiB)':<52} {idle['direct'][0] / mib:>9.2f}"
              f" {idle['ws'][0] / mib:>9.2f}")
        print(f"{'  of which anonymous (MiB)':<52} {idle['direct'][1] / mib:>9.2f} {idle['ws'][1] / mib:>9.2f}")
        print(f"{'  of which file-backed (MiB)':<52} {idle['direct'][2] / mib:>9.2f} {idle['ws'][2] / mib:>9.2f}")
        print(f"{'connector peak RSS under bulk (MiB)':<52} {peak_bulk['direct'] / mib:>9.2f}"
              f" {peak_bulk['ws'] / mib:>9.2f}")
        if self.concurrent:
            print(f"{'connector peak RSS with the commands at once (MiB)':<52} {peak['direct'] / mib:>9.2f}"
                  f" {peak['ws'] / mib:>9.2f}")
        print(f"{'connector RSS idle again after the loads (MiB)':<52} {after['direct'] / mib:>9.2f}"
              f" {after['ws'] / mib:>9.2f}")
        # Anything the connectors logged after connecting: a session lost or a connection refused
        # during the run shows here.
        for cfg, lines in self.said.items():
            for line in lines:
                if "连接成功" not in line:
                    print(f"connector {os.path.basename(cfg)} said: {line}")


    def report_link(self, results, load_before):
        d, s = results["direct"], results["openssh"]
        _, delay_ms, rate_mbps = self.link
        peak = proc_status(self.connectors["direct"].pid, "VmHWM") / MIB
        mib = self.bulk_bytes // MIB
        print(f"link: {delay_ms} ms each way, {rate_mbps / 8:.0f} MB/s; load average {load_before} at the start,"
              f" {load_average()} at the end ({os.cpu_count()} cores)")
        print(f"{'measure (median of ' + str(self.reps) + ')':<48} {'direct':>9} {'OpenSSH':>9} {'direct/OpenSSH':>14}")
        for name, key in ((f"bulk {mib} MiB into the computer (MB/s)", "in"),
                          (f"bulk {mib} MiB out of the computer (MB/s)", "out")):
            print(f"{name:<48} {d[key]:>9.2f} {s[key]:>9.2f} {d[key] / s[key]:>14.2f}")
        total = {side: r["rtt"] * self.round_trips / 1000 for side, r in (("direct", d), ("openssh", s))}
        print(f"{f'{self.round_trips} short commands one after another (s)':<48} {total['direct']:>9.2f}"
              f" {total['openssh']:>9.2f} {total['direct'] / total['openssh']:>14.2f}")
        print(f"{'connector peak RSS (MiB)':<48} {peak:>9.2f}")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--exe", default=os.path.join(here, "..", "build", "halvane-connector"))
    endpoint = ap.add_mutually_exclusive_group()
    endpoint.add_argument("--ws-peer", help="the WebSocket endpoint, an executable with halvane-ws-peer's command"
                                            " line (default: bench/halvane-ws-peer beside --exe)")
    endpoint.add_argument("--ws-plain", action="store_true",
                          help="the deliberately plain WebSocket endpoint, bench/ws_plain_peer.py, in its place")
    endpoint.add_argument("--ws-node", action="store_true",
                          help="the WebSocket endpoint on Node's ws package, bench/ws_node_peer, in its place")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--round-trips", type=int, default=20)
    ap.add_argument("--concurrent", type=int, default=200)
    ap.add_argument("--delay-ms", type=float, help="a long link of this one-way delay before the tunnel sshd")
    ap.add_argument("--rate-mbps", type=float, default=800, help="the long link's rate each way (Mbit/s)")
    ap.add_argument("--bulk-mib", type=int, help="bytes per bulk transfer (default 1024 MiB, 64 with --delay-ms)")
    args = ap.parse_args()
    exe = os.path.abspath(args.exe)
    bench_dir = os.path.join(os.path.dirname(exe), "bench")
    ws_peer = os.path.abspath(args.ws_peer or os.path.join(bench_dir, "halvane-ws-peer"))
    if args.ws_plain:
        ws_peer = os.path.join(here, "ws_plain_peer.py")
    if args.ws_node:
        node_dir = os.path.join(here, "ws_node_peer")
        if not os.path.isdir(os.path.join(node_dir, "node_modules", "ws")):
            subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"], cwd=node_dir, check=True,
                           stdin=subprocess.DEVNULL)
        ws_peer = os.path.join(node_dir, "ws_node_peer.mjs")
    link = None
    if args.delay_ms is not None:
        link = (os.path.join(bench_dir, "halvane-delay-link"), args.delay_ms, args.rate_mbps)
        if args.round_trips == ap.get_default("round_trips"):
            args.round_trips = 10
        args.concurrent = 0
    bulk_mib = args.bulk_mib or (64 if link else 1024)
    bench = Bench(exe, ws_peer, args.reps, args.round_trips, args.concurrent, bulk_mib * MIB, link)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        bench.run()
    finally:
        bench.close()


if __name__ == "__main__":
    main()
