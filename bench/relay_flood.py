#!/usr/bin/env python3
"""A flood through a relay box, for scripts/bench (loopback only).

  relay_flood.py VELORA WORKDIR SECONDS

Starts a stand-in CORE (its own process: it answers display "bench1" with
key "bench-key" and refuses every other display and key with 401, counting
the calls it refuses) and one velora in relay mode in front of it. Then, for
SECONDS each, an honest client asks CORE for bench1's manifest one request
after another, first alone and then while four flood processes send the box
requests with random display IDs and wrong keys (manifest, heartbeat and
kiosk-menu routes). Prints, for each round, the honest p99 at CORE and
through the box, the box's peak resident memory (sampled every 20 ms), and
during the flood CORE's calls per second and the flood's requests:

  relayflood.alone CORE_P99_MS BOX_P99_MS PEAK_RSS_MIB
  relayflood.flood CORE_P99_MS BOX_P99_MS PEAK_RSS_MIB CORE_CALLS_PER_S FLOOD_REQUESTS_PER_S
"""
import http.client
import http.server
import json
import multiprocessing
import os
import random
import socket
import subprocess
import sys
import threading
import time
from procstat import free_port, status_kib  # noqa: E402

MANIFEST = json.dumps({"files": [], "serverTime": "2024-01-01T00:00:00Z", "slotNo": 1, "version": "v-bench",
                       "zoneId": "zone-bench"}, sort_keys=True).encode()
REFUSAL = b'{"error":"unknown or revoked display key"}'


def core(port, calls):
    class H(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def answer(self, status, body):
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            n = int(self.headers.get("Content-Length") or 0)
            if n:
                self.rfile.read(n)
            if self.path == "/healthz":
                return self.answer(200, b"{}")
            if self.path == "/api/v2/displays/bench1/manifest" and self.headers.get("X-Display-Key") == "bench-key":
                return self.answer(200, MANIFEST)
            # Only the flood's displays and keys are refused: these are the
            # calls it cost CORE.
            with calls.get_lock():
                calls.value += 1
            self.answer(401, REFUSAL)

        do_POST = do_GET

    http.server.ThreadingHTTPServer.daemon_threads = True
    http.server.ThreadingHTTPServer(("127.0.0.1", port), H).serve_forever()


def flood(port, until, sent):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    n = 0
    while time.time() < until:
        rnd = "%x" % random.getrandbits(64)
        route = n % 3
        try:
            if route == 0:
                conn.request("GET", f"/api/v2/displays/x{rnd}/manifest", headers={"X-Display-Key": rnd})
            elif route == 1:
                conn.request("POST", f"/api/v2/displays/x{rnd}/heartbeat", body=b"{}",
                             headers={"X-Display-Key": rnd, "Content-Type": "application/json"})
            else:
                conn.request("GET", f"/api/v2/displays/bench1/manifest", headers={"X-Display-Key": rnd})
            conn.getresponse().read()
            n += 1
        except Exception:
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    with sent.get_lock():
        sent.value += n


def honest(port, until, out):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    while time.time() < until:
        t0 = time.perf_counter()
        try:
            conn.request("GET", "/api/v2/displays/bench1/manifest", headers={"X-Display-Key": "bench-key"})
            r = conn.getresponse()
            r.read()
            ok = r.status == 200
        except Exception:
            ok = False
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        out.append((time.perf_counter() - t0) * 1000 if ok else float("inf"))
        time.sleep(0.002)


def rss_mib(pid):
    return status_kib(pid) / 1024


def p99(xs):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * 0.99))] if xs else float("nan")


def wait_up(port):
    for _ in range(400):
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
            c.request("GET", "/healthz")
            c.getresponse().read()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"relay_flood: 127.0.0.1:{port} did not answer")


def round_(cport, hport, box_pid, seconds, flooders, calls):
    until = time.time() + seconds
    at_core, at_box = [], []
    threads = [threading.Thread(target=honest, args=(cport, until, at_core)),
               threading.Thread(target=honest, args=(hport, until, at_box))]
    sent = multiprocessing.Value("q", 0)
    procs = [multiprocessing.Process(target=flood, args=(hport, until, sent)) for _ in range(flooders)]
    calls0 = calls.value
    t0 = time.time()
    for t in threads + procs:
        t.start()
    peak = 0.0
    while time.time() < until:
        peak = max(peak, rss_mib(box_pid))
        time.sleep(0.02)
    for t in threads + procs:
        t.join()
    took = time.time() - t0
    return p99(at_core), p99(at_box), peak, (calls.value - calls0) / took, sent.value / took


def main():
    velora, work, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    calls = multiprocessing.Value("q", 0)
    cport, hport = free_port(), free_port()
    core_proc = multiprocessing.Process(target=core, args=(cport, calls), daemon=True)
    core_proc.start()
    os.makedirs(f"{work}/flood-data", exist_ok=True)
    log = open(f"{work}/relay-flood.log", "w")
    box = subprocess.Popen([velora, "-mode", "halvo", "-core-url", f"http://127.0.0.1:{cport}",
                            "-data", f"{work}/flood-data", "-addr", f"127.0.0.1:{hport}", "-relay-mdns-disable"],
                           stdout=log, stderr=log)
    try:
        wait_up(cport)
        wait_up(hport)
        # The honest display's manifest is in the box's live cache from here on.
        honest(hport, time.time() + 1, [])
        a = round_(cport, hport, box.pid, seconds, 0, calls)
        print(f"relayflood.alone {a[0]:.2f} {a[1]:.2f} {a[2]:.1f}", flush=True)
        f = round_(cport, hport, box.pid, seconds, 4, calls)
        print(f"relayflood.flood {f[0]:.2f} {f[1]:.2f} {f[2]:.1f} {f[3]:.1f} {f[4]:.0f}", flush=True)
    finally:
        box.terminate()
        box.wait(10)
        core_proc.terminate()


if __name__ == "__main__":
    main()
