#!/usr/bin/env python3
"""Clients that ask for a large answer with a tiny receive window and never
read it, for scripts/bench (loopback only).

  slow_readers.py PORT PATH COUNT HOLD_SECONDS

Opens COUNT connections (receive buffer 4 KiB, set before connecting, so
the window stays tiny), sends "GET PATH" on each, prints "slow.open COUNT"
once all are sent, holds them for HOLD_SECONDS without reading, then prints
"slow.answered N" (connections whose answer head had arrived) and
"slow.closed N" (connections the server had ended) and closes them all.
"""
import select
import socket
import sys
import time


def main():
    port, path, count, hold = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    conns = []
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", port))
        s.sendall(request)
        conns.append(s)
    print(f"slow.open {len(conns)}", flush=True)
    time.sleep(hold)
    answered = closed = 0
    for s in conns:
        s.setblocking(False)
        try:
            head = s.recv(16, socket.MSG_PEEK)
            if head.startswith(b"HTTP/1.1 "):
                answered += 1
            elif head == b"":
                closed += 1
        except BlockingIOError:
            pass
        except OSError:
            closed += 1
    print(f"slow.answered {answered}", flush=True)
    print(f"slow.closed {closed}", flush=True)
    for s in conns:
        s.close()


if __name__ == "__main__":
    main()
