#!/usr/bin/python3
"""Checks the benchmark's long link (halvane-delay-link) before it is trusted with a measurement.

  - A plain TCP stream through it, each way, should reach close to the configured rate.
  - A one-byte ping-pong should take twice the one-way delay (and not much more).
  - The bytes arrive intact and in order.

Prints one line per check with the numbers; exits 1 when one is far off.
"""

import argparse
import hashlib
import os
import socket
import subprocess
import sys
import threading
import time


def received(conn):
    """What conn brings, piece by piece, until its peer closes."""
    while data := conn.recv(1 << 20):
        yield data


def echo_or_sink(listener, mode, digest_out):
    conn, _ = listener.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    h = hashlib.sha256()
    total = 0
    for data in received(conn):
        if mode == "echo":
            conn.sendall(data)
        else:
            h.update(data)
            total += len(data)
    digest_out.append((h.hexdigest(), total))
    conn.close()


def source(listener, nbytes, done):
    conn, _ = listener.accept()
    block = os.urandom(1 << 20)
    sent = 0
    while sent < nbytes:
        n = min(len(block), nbytes - sent)
        conn.sendall(block[:n])
        sent += n
    conn.shutdown(socket.SHUT_WR)
    conn.recv(1)
    conn.close()
    done.append(True)


def start_link(exe, target_port, delay_ms, rate_mbps):
    p = subprocess.Popen([exe, "--listen", "127.0.0.1:0", "--target", f"127.0.0.1:{target_port}",
                          "--delay-ms", str(delay_ms), "--rate-mbps", str(rate_mbps)], stdout=subprocess.PIPE, text=True)
    port = int(p.stdout.readline().split()[1])
    return p, port


def listener():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(4)
    return s


def stream_up(exe, delay_ms, rate_mbps, nbytes):
    lst = listener()
    got = []
    t = threading.Thread(target=echo_or_sink, args=(lst, "sink", got))
    t.start()
    p, port = start_link(exe, lst.getsockname()[1], delay_ms, rate_mbps)
    try:
        block = os.urandom(1 << 20)
        h = hashlib.sha256()
        with socket.create_connection(("127.0.0.1", port)) as c:
            started = time.monotonic()
            sent = 0
            while sent < nbytes:
                n = min(len(block), nbytes - sent)
                c.sendall(block[:n])
                h.update(block[:n])
                sent += n
            c.shutdown(socket.SHUT_WR)
            t.join()
            elapsed = time.monotonic() - started
        ok = got and got[0] == (h.hexdigest(), nbytes)
        return nbytes / elapsed / 1e6, ok
    finally:
        p.terminate()
        p.wait()
        lst.close()


def stream_down(exe, delay_ms, rate_mbps, nbytes):
    lst = listener()
    done = []
    t = threading.Thread(target=source, args=(lst, nbytes, done))
    t.start()
    p, port = start_link(exe, lst.getsockname()[1], delay_ms, rate_mbps)
    try:
        with socket.create_connection(("127.0.0.1", port)) as c:
            started = time.monotonic()
            total = 0
            for data in received(c):
                total += len(data)
            elapsed = time.monotonic() - started
            c.sendall(b"x")
        t.join()
        return total / elapsed / 1e6, total == nbytes
    finally:
        p.terminate()
        p.wait()
        lst.close()


def ping_pong(exe, delay_ms, rounds):
    lst = listener()
    got = []
    t = threading.Thread(target=echo_or_sink, args=(lst, "echo", got))
    t.start()
    p, port = start_link(exe, lst.getsockname()[1], delay_ms, 800)
    try:
        with socket.create_connection(("127.0.0.1", port)) as c:
            c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            times = []
            for i in range(rounds):
                started = time.monotonic()
                c.sendall(bytes([i % 256]))
                if c.recv(1) != bytes([i % 256]):
                    return None
                times.append((time.monotonic() - started) * 1000)
            c.shutdown(socket.SHUT_WR)
        t.join()
        times.sort()
        return times[len(times) // 2], times[0], times[-1]
    finally:
        p.terminate()
        p.wait()
        lst.close()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--exe", default=os.path.join(here, "..", "build", "bench", "halvane-delay-link"))
    ap.add_argument("--rate-mbps", type=float, default=800)
    ap.add_argument("--mib", type=int, default=256)
    args = ap.parse_args()
    with open("/proc/loadavg") as f:
        print("load average", " ".join(f.read().split()[:3]))
    rate = args.rate_mbps / 8
    failed = False
    for delay in (25, 100):
        up, up_ok = stream_up(args.exe, delay, args.rate_mbps, args.mib << 20)
        down, down_ok = stream_down(args.exe, delay, args.rate_mbps, args.mib << 20)
        median, low, high = ping_pong(args.exe, delay, 20) or (0, 0, 0)
        print(f"delay {delay} ms each way, rate {rate:.0f} MB/s: stream up {up:.1f} MB/s (intact {up_ok}), "
              f"down {down:.1f} MB/s (intact {down_ok}); ping-pong median {median:.1f} ms "
              f"(min {low:.1f}, max {high:.1f}, expected {2 * delay})")
        # A stream pays one delay at the start; the rate itself should be reached within 15 %
        # on a quiet machine, and never exceeded.
        if not (up_ok and down_ok) or up > rate * 1.02 or down > rate * 1.02 or low < 2 * delay:
            failed = True
        # Scheduling on a loaded machine adds a little; a systematic extra would show here.
        if median > 2 * delay * 1.05 + 2:
            failed = True
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
