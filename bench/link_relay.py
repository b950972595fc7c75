"""A TCP relay that behaves like a slow, distant link: each direction is paced
to a bandwidth and every chunk is held back by a one-way delay. This kernel
has no queueing disciplines to emulate a link, so the benchmarks put this
relay between a client and a server on the private loopback.

    link_relay.py LISTEN_PORT TARGET_PORT [--mbit 100] [--delay-ms 10]

Listens on 127.0.0.1:LISTEN_PORT and forwards every connection to
127.0.0.1:TARGET_PORT. A chunk that arrives at time t leaves the emulated link
at max(t, link free) + size / bandwidth and is delivered one delay later. The
queue in front of the link is bounded, so a fast sender is held back by TCP
flow control as it would be by a real bottleneck. It serves until killed.
"""

import argparse
import collections
import socket
import sys
import threading
import time

CHUNK = 16 * 1024


class Direction:
    def __init__(self, src, dst, rate, delay, queue_limit):
        self.src, self.dst = src, dst
        self.rate, self.delay, self.limit = rate, delay, queue_limit
        self.queue = collections.deque()
        self.queued = 0
        self.cond = threading.Condition()
        self.link_free = 0.0

    def read(self):
        try:
            while True:
                data = self.src.recv(CHUNK)
                now = time.monotonic()
                with self.cond:
                    while self.queued > self.limit:
                        self.cond.wait()
                    if data:
                        self.link_free = max(self.link_free, now) + len(data) / self.rate
                    self.queue.append((self.link_free + self.delay, data))
                    self.queued += len(data)
                    self.cond.notify_all()
                if not data:
                    return
        except OSError:
            with self.cond:
                self.queue.append((0.0, b""))
                self.cond.notify_all()

    def write(self):
        try:
            while True:
                with self.cond:
                    while not self.queue:
                        self.cond.wait()
                    due, data = self.queue.popleft()
                wait = due - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                if not data:
                    self.dst.shutdown(socket.SHUT_WR)
                    return
                self.dst.sendall(data)
                with self.cond:
                    self.queued -= len(data)
                    self.cond.notify_all()
        except OSError:
            pass
        finally:
            # Unblock a reader waiting for room; the connection is over.
            with self.cond:
                self.limit = float("inf")
                self.cond.notify_all()


def serve_connection(client, target_port, rate, delay):
    try:
        server = socket.create_connection(("127.0.0.1", target_port), timeout=10)
    except OSError:
        client.close()
        return
    server.settimeout(None)
    for s in (client, server):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    # The queue in front of the link: the bandwidth-delay product plus 256 KiB.
    limit = int(rate * delay) + 256 * 1024
    threads = []
    for src, dst in ((client, server), (server, client)):
        d = Direction(src, dst, rate, delay, limit)
        threads += [threading.Thread(target=d.read, daemon=True),
                    threading.Thread(target=d.write, daemon=True)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    client.close()
    server.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("listen_port", type=int)
    ap.add_argument("target_port", type=int)
    ap.add_argument("--mbit", type=float, default=100.0)
    ap.add_argument("--delay-ms", type=float, default=10.0, help="one-way delay")
    a = ap.parse_args()
    rate = a.mbit * 1e6 / 8
    delay = a.delay_ms / 1000.0
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", a.listen_port))
    ls.listen(64)
    sys.stderr.write("relay 127.0.0.1:%d -> :%d at %.0f Mbit/s, %.1f ms each way\n"
                     % (a.listen_port, a.target_port, a.mbit, a.delay_ms))
    while True:
        c, _ = ls.accept()
        threading.Thread(target=serve_connection, args=(c, a.target_port, rate, delay),
                         daemon=True).start()


if __name__ == "__main__":
    main()
