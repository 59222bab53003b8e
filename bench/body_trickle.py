#!/usr/bin/env python3
"""Honest 64 KiB request bodies next to clients that trickle large ones, for
scripts/bench (loopback only).

  body_trickle.py PORT PID PATH COUNT ATTACKERS HOLD_SECONDS

Posts COUNT bodies of 64 KiB to PATH from 127.0.0.1 on one kept-alive
connection, alone and then while ATTACKERS connections from 127.0.0.2 have
each sent 1 MB of a declared 4 MB body and go on at 1.1 KiB/s (which passes
the server's rate rule). Prints, per run, "body.alone|body.attack P50_MS
P99_MS MAX_MS SERVED REFUSED" (refused: any answer other than the handler's
own, a 503 or 429 from the body budget included), "body.rss.alone|attack
PEAK_KIB" (the server's resident set at its highest during the run, sampled
from /proc/PID/status), and for the attack "body.attackers HELD REFUSED"
(connections still trickling, and those the server answered) at its end.
"""
import select
import socket
import sys
import threading
import time
from procstat import status_kib as rss_kib  # noqa: E402

KIB = 1024


class Peak:
    """The highest resident set of pid while it runs."""

    def __init__(self, pid):
        self.pid, self.peak, self.stop = pid, 0, threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            self.peak = max(self.peak, rss_kib(self.pid))
            time.sleep(0.02)

    def end(self):
        self.stop.set()
        self.thread.join()
        return max(self.peak, rss_kib(self.pid))


def status_of(head):
    try:
        return int(head.split(b" ", 2)[1])
    except (IndexError, ValueError):
        return 0


def read_answer(s):
    """One answer on s (Content-Length framed); its status and whether the
    connection stays open."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(65536)
        if not chunk:
            return 0, False
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    length = 0
    keep = True
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
        if name.strip().lower() == b"connection" and value.strip().lower() == b"close":
            keep = False
    while len(rest) < length:
        chunk = s.recv(65536)
        if not chunk:
            break
        rest += chunk
    return status_of(head), keep


def honest_run(port, path, count):
    body = b"{" + b'"h":"' + b"x" * (64 * KIB - 8) + b'"}'
    body = body[: 64 * KIB]
    req = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           f"Content-Length: {len(body)}\r\n\r\n").encode() + body
    took, served, refused = [], 0, 0
    s = None
    for _ in range(count):
        if s is None:
            s = socket.create_connection(("127.0.0.1", port))
        t0 = time.perf_counter()
        try:
            s.sendall(req)
            status, keep = read_answer(s)
        except OSError:
            status, keep = 0, False
        took.append((time.perf_counter() - t0) * 1000)
        if status in (503, 429) or status == 0:
            refused += 1
        else:
            served += 1
        if not keep:
            s.close()
            s = None
    if s is not None:
        s.close()
    took.sort()
    pick = lambda q: took[min(len(took) - 1, int(q * len(took)))]
    return pick(0.50), pick(0.99), took[-1], served, refused


class Tricklers:
    def __init__(self, port, path, count):
        self.conns, self.answered, self.stop = [], set(), threading.Event()
        head = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                f"Content-Length: {4 * 1000 * 1000}\r\n\r\n").encode()
        first = head + b"a" * (1000 * 1000)
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.2", 0))
            s.connect(("127.0.0.1", port))
            s.setblocking(False)
            self.conns.append([s, first])
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        drip = b"d" * 113  # every tenth of a second: 1.1 KiB/s
        next_drip = time.monotonic()
        while not self.stop.is_set():
            live = [c for i, c in enumerate(self.conns) if i not in self.answered]
            r, _, _ = select.select([c[0] for c in live], [], [], 0.02)
            for s in r:
                i = next(k for k, c in enumerate(self.conns) if c[0] is s)
                try:
                    if s.recv(4096) is not None:
                        self.answered.add(i)
                except BlockingIOError:
                    pass
                except OSError:
                    self.answered.add(i)
            now = time.monotonic()
            for i, c in enumerate(self.conns):
                if i in self.answered:
                    continue
                if not c[1] and now >= next_drip:
                    c[1] = drip
                if c[1]:
                    try:
                        n = c[0].send(c[1])
                        c[1] = c[1][n:]
                    except BlockingIOError:
                        pass
                    except OSError:
                        self.answered.add(i)
            if now >= next_drip:
                next_drip = now + 0.1

    def started(self):
        return all(not c[1] or i in self.answered for i, c in enumerate(self.conns))

    def end(self):
        self.stop.set()
        self.thread.join()
        held = len(self.conns) - len(self.answered)
        for c in self.conns:
            c[0].close()
        return held, len(self.answered)


def main():
    port, pid, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    count, attackers, hold = int(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6])
    peak = Peak(pid)
    alone = honest_run(port, path, count)
    print("body.alone %.2f %.2f %.2f %d %d" % alone, flush=True)
    print(f"body.rss.alone {peak.end()}", flush=True)

    peak = Peak(pid)
    t = Tricklers(port, path, attackers)
    until = time.monotonic() + 30
    while not t.started() and time.monotonic() < until:
        time.sleep(0.05)
    time.sleep(1)  # the server has read what was sent
    start = time.monotonic()
    loaded = honest_run(port, path, count)
    left = hold - (time.monotonic() - start)
    if left > 0:
        time.sleep(left)
    held, refused = t.end()
    print("body.attack %.2f %.2f %.2f %d %d" % loaded, flush=True)
    print(f"body.rss.attack {peak.end()}", flush=True)
    print(f"body.attackers {held} {refused}", flush=True)


if __name__ == "__main__":
    main()
