#!/usr/bin/env python3
# Opens COUNT TLS connections to loopback PORT (handshake done, nothing
# sent), waits for the server to settle, prints the resident memory (KiB)
# of the given PIDs summed, before and with the connections open, then closes them.
#
#   bench/tls_idle.py PORT COUNT PID [PID...]
import socket, ssl, sys, time

port, count, pids = int(sys.argv[1]), int(sys.argv[2]), [int(p) for p in sys.argv[3:]]

def rss():
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
    return total

ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
time.sleep(1)
before = rss()
conns = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    conns.append(ctx.wrap_socket(s))
time.sleep(2)
after = rss()
print(f"{before} {after} {(after - before) * 1024 / count:.0f}")
for c in conns:
    c.close()
