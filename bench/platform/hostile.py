#!/usr/bin/env python3
"""Hostile clients against tovak-platform on a port it picks: how long
/healthz takes while 32 clients trickle their request heads (a header line
every 2 s), and how much the server's memory grows while one client sends
200 MiB of header lines. Prints one line each and exits 1 when a goal is
missed.

    hostile.py TOVAK_PLATFORM_BINARY
"""
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SLOW_CLIENTS = 32
LATENCY_GOAL_S = 1.0
FLOOD_BYTES = 200 * 1024 * 1024
MEMORY_GOAL_MIB = 32


def rss_kib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def healthz_seconds(port):
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as connection:
        connection.sendall(f"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
        answer = b""
        while chunk := connection.recv(4096):
            answer += chunk
    if not answer.startswith(b"HTTP/1.1 200"):
        raise SystemExit(f"bench: /healthz answered {answer[:40]!r}")
    return time.monotonic() - started


def trickle(port, stop):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=30) as connection:
            connection.sendall(f"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n".encode())
            line = 0
            while not stop.wait(2):
                connection.sendall(f"X-Slow-{line}: x\r\n".encode())
                line += 1
    except OSError:
        pass  # the server let the connection go: what a deadline does


def flood(port):
    sent = 0
    line = b"X-Flood: " + b"x" * 1014 + b"\r\n"
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=30) as connection:
            connection.sendall(f"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n".encode())
            while sent < FLOOD_BYTES:
                connection.sendall(line * 64)
                sent += len(line) * 64
    except OSError:
        pass
    return sent


def serving_port(server):
    """The port of the "serving http://127.0.0.1:PORT" line, among the first lines the platform prints."""
    for _ in range(20):
        found = re.search(r"serving http://127\.0\.0\.1:(\d+)", server.stdout.readline())
        if found:
            return int(found.group(1))
    raise SystemExit("bench: the platform never said where it serves")


def main():
    binary = sys.argv[1]
    missed = False
    with tempfile.TemporaryDirectory() as data:
        # Narrated apps: the benchmark is about the server, not containers.
        server = subprocess.Popen([binary, "--data-dir", data, "serve", "--port", "0", "--runtime", "narrate"],
                                  stdout=subprocess.PIPE, text=True)
        try:
            port = serving_port(server)
            healthz_seconds(port)

            stop = threading.Event()
            slow = [threading.Thread(target=trickle, args=(port, stop)) for _ in range(SLOW_CLIENTS)]
            for thread in slow:
                thread.start()
            time.sleep(1)
            times = []
            for _ in range(20):
                times.append(healthz_seconds(port))
                time.sleep(0.5)
            stop.set()
            for thread in slow:
                thread.join()
            worst = max(times)
            print(f"/healthz beside {SLOW_CLIENTS} trickling clients: median {statistics.median(times) * 1000:.1f} ms,"
                  f" worst {worst * 1000:.1f} ms (goal: under {LATENCY_GOAL_S:.0f} s)")
            missed |= worst >= LATENCY_GOAL_S

            before = rss_kib(server.pid, "VmRSS")
            sent = flood(port)
            grown = (rss_kib(server.pid, "VmHWM") - before) / 1024
            print(f"header flood: the server took {sent / 1024:.0f} KiB of a {FLOOD_BYTES >> 20} MiB flood; "
                  f"peak memory grew {grown:.1f} MiB (goal: under {MEMORY_GOAL_MIB} MiB)")
            missed |= grown >= MEMORY_GOAL_MIB
        finally:
            server.terminate()
            server.wait()
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
