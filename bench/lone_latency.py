#!/usr/bin/env python3
"""A lone sender's latency: two builds of the service side by side on one
database, each sent one-record requests at a steady rate over a kept-alive
connection (one request a second by default), taking turns half a period
apart, so that both see the same machine. Prints the median and the 90th
percentile of each, and their ratio. Loopback only; the services it starts
are ended by their PIDs.

    bench/lone_latency.py BEFORE_BINARY AFTER_BINARY [COUNT=60] [PERIOD_S=1.0]

Needs DB_HOST, DB_PORT, DB_USER, DB_PASSWORD, DB_NAME (a running database).
"""
import http.client
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

RECORD = (
    '[{"battery.level":87,"can.engine.rpm":1450,"device.id":567890,"device.name":"truck-042",'
    '"engine.ignition.status":true,"ident":"%s","position.latitude":47.158472,'
    '"position.longitude":27.601442,"position.speed":54,"timestamp":1700000000}]'
)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(binary, workdir):
    port = free_port()
    env = dict(os.environ, SERVER_PORT=str(port), UDP_ENABLED="false")
    out = open(os.path.join(workdir, "out"), "wb")
    err = open(os.path.join(workdir, "err"), "wb")
    proc = subprocess.Popen([os.path.abspath(binary)], cwd=workdir, env=env, stdout=out, stderr=err)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return proc, port
        except OSError:
            if proc.poll() is not None:
                break
            time.sleep(0.1)
    proc.kill()
    sys.exit(f"{binary} did not start (see {workdir}/err)")


def post(conn, ident):
    body = RECORD % ident
    started = time.perf_counter()
    conn.request("POST", "/", body=body, headers={"Content-Type": "application/json"})
    reply = conn.getresponse()
    reply.read()
    took = time.perf_counter() - started
    if reply.status != 200:
        sys.exit(f"unexpected status {reply.status}")
    return took * 1000


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    binaries = sys.argv[1:3]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 60
    period = float(sys.argv[4]) if len(sys.argv) > 4 else 1.0
    procs = []
    with tempfile.TemporaryDirectory(prefix="lone-latency-") as work:
        try:
            conns = []
            for i, b in enumerate(binaries):
                d = os.path.join(work, str(i))
                os.mkdir(d)
                proc, port = start(b, d)
                procs.append(proc)
                conns.append(http.client.HTTPConnection("127.0.0.1", port, timeout=20))
            for i, c in enumerate(conns):  # the table exists and the connection is open before timing
                post(c, f"lone-warm-{i}")
            samples = [[], []]
            tag = str(int(time.time()))
            next_at = time.monotonic()
            for n in range(count):
                for i, c in enumerate(conns):
                    next_at += period / 2
                    time.sleep(max(0.0, next_at - time.monotonic()))
                    samples[i].append(post(c, f"lone-{tag}-{i}-{n}"))
        finally:
            for p in procs:
                p.send_signal(signal.SIGTERM)
            for p in procs:
                try:
                    p.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    p.kill()
    p50 = [statistics.median(s) for s in samples]
    p90 = [statistics.quantiles(s, n=10)[-1] for s in samples]
    for name, a, b in (("before", p50[0], p90[0]), ("after", p50[1], p90[1])):
        print(f"{name}: p50 {a:.3f} ms, p90 {b:.3f} ms over {count} requests")
    print(f"lone request p50: after/before = {p50[1] / p50[0]:.2f}x")


if __name__ == "__main__":
    main()
