#!/usr/bin/env python3
"""The relay box's display-log bundle under load, for scripts/bench (loopback
only).

  node_logs.py VELORA WORKDIR SECONDS [DISPLAYS]

Starts VELORA in relay mode (CORE unreachable, a node-log token set) on a
data folder that knows DISPLAYS displays (52), has each upload two logs of
4 MiB (stamped now), then measures an honest screen polling its manifest
(one keep-alive connection, back to back) for SECONDS, first alone and then
while two clients download the bundle over and over at once. Prints the
honest p99 and the box's peak resident memory of both rounds beside their
targets, with what the bundle clients got.
"""
import http.client
import json
import os
import random
import socket
import subprocess
import sys
import threading
import time
from procstat import free_port, status_kib as rss_kib  # noqa: E402

TOKEN = "bench-node-logs-token-0123456789"


class Peak(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.done = pid, 0, False

    def run(self):
        while not self.done:
            self.peak = max(self.peak, rss_kib(self.pid))
            time.sleep(0.01)

    def stop(self):
        self.done = True
        self.join()
        return self.peak


def honest(port, seconds):
    conn = http.client.HTTPConnection("127.0.0.1", port)
    lat, errors = [], 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        t0 = time.monotonic()
        conn.request("GET", "/api/v2/displays/d00/manifest", headers={"X-Display-Key": "k0"})
        r = conn.getresponse()
        r.read()
        lat.append((time.monotonic() - t0) * 1000)
        if r.status != 200:
            errors += 1
    lat.sort()
    return lat[int(len(lat) * 0.99)] if lat else float("nan"), len(lat), errors


def downloader(port, stop, got):
    while not stop.is_set():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        try:
            conn.request("GET", "/api/v2/halvo/node-logs.zip", headers={"Authorization": "Bearer " + TOKEN})
            r = conn.getresponse()
            n = 0
            while True:
                b = r.read(1 << 16)
                if not b:
                    break
                n += len(b)
            key = str(r.status)
            got[key] = got.get(key, 0) + 1
            if r.status == 200:
                got["bytes"] = n
            else:
                time.sleep(0.05)
        except OSError as e:
            got["error"] = got.get("error", 0) + 1
            got["last_error"] = str(e)
        finally:
            conn.close()


def main():
    velora, work, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    displays = int(sys.argv[4]) if len(sys.argv) > 4 else 52
    data = os.path.join(work, "data")
    os.makedirs(data, exist_ok=True)
    manifests = {}
    for i in range(displays):
        import hashlib
        manifests[f"d{i:02}"] = {"ZoneID": "z1", "SlotNo": 1,
                                 "KeyHash": hashlib.sha256(f"k{i}".encode()).hexdigest(),
                                 "Manifest": {"serverTime": "t", "version": "v1", "zoneId": "z1", "slotNo": 1,
                                              "files": []}}
    with open(os.path.join(data, "halvo-display-manifests.json"), "w") as f:
        json.dump(manifests, f)
    port = free_port()
    env = dict(os.environ, VELORA_RELAY_NODE_LOGS_TOKEN=TOKEN)
    log = open(os.path.join(work, "velora-nodelogs.log"), "w")
    proc = subprocess.Popen([velora, "-mode", "halvo", "-core-url", "http://127.0.0.1:9", "-data", data,
                             "-addr", f"127.0.0.1:{port}", "-relay-mdns-disable"], stdout=log, stderr=log, env=env)
    try:
        for _ in range(400):
            try:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
                c.request("GET", "/healthz")
                if c.getresponse().status == 200:
                    break
            except OSError:
                time.sleep(0.05)
        stamp = time.strftime("[%Y-%m-%dT%H:%M:%SZ] ", time.gmtime())
        rnd = random.Random(42)
        conn = http.client.HTTPConnection("127.0.0.1", port)
        for i in range(displays):
            for _ in range(2):
                lines = []
                size = 0
                while size < 4 * 1024 * 1024 - 200:
                    line = f"{stamp}line {rnd.getrandbits(192):048x}\n"
                    lines.append(line)
                    size += len(line)
                conn.request("POST", f"/api/v2/displays/d{i:02}/logs", body="".join(lines).encode(),
                             headers={"X-Display-Key": f"k{i}"})
                r = conn.getresponse()
                r.read()
                if r.status != 204:
                    print(f"nodelogs.upload_failed {r.status}")
                    return 1
        stored = sum(os.path.getsize(os.path.join(data, "node-logs", n)) for n in os.listdir(os.path.join(data, "node-logs")))

        peak = Peak(proc.pid)
        peak.start()
        base_rss = rss_kib(proc.pid)
        p99_alone, n_alone, err_alone = honest(port, seconds)
        rss_alone = peak.stop()

        peak = Peak(proc.pid)
        peak.start()
        stop, got = threading.Event(), {}
        ds = [threading.Thread(target=downloader, args=(port, stop, got), daemon=True) for _ in range(2)]
        for d in ds:
            d.start()
        time.sleep(0.5)
        p99_attack, n_attack, err_attack = honest(port, seconds)
        stop.set()
        for d in ds:
            d.join()
        rss_attack = peak.stop()
    finally:
        proc.terminate()
        proc.wait()

    target_p99 = 50.0
    target_rss = rss_alone / 1024 + 64
    ok = p99_attack <= target_p99 and rss_attack / 1024 <= target_rss and err_alone == err_attack == 0
    print()
    print(f"node-log bundle: {displays} displays x 2 x 4 MiB uploaded, {stored / 2**20:.0f} MiB kept "
          f"(total bound 256 MiB); box RSS {base_rss / 1024:.0f} MiB after the uploads")
    print(f"  honest manifest p99 alone (ms)                  {p99_alone:9.2f}  ({n_alone} requests, {err_alone} errors); "
          f"peak RSS {rss_alone / 1024:.0f} MiB")
    print(f"  honest manifest p99, two bundle clients (ms)    {p99_attack:9.2f}  ({n_attack} requests, {err_attack} errors)  "
          f"{'met' if p99_attack <= target_p99 else 'MISSED'} (target <= {target_p99:.0f})")
    print(f"  peak RSS, two bundle clients (MiB)              {rss_attack / 1024:9.0f}  "
          f"{'met' if rss_attack / 1024 <= target_rss else 'MISSED'} (target <= alone + 64 = {target_rss:.0f})")
    print(f"  bundle clients: {got.get('200', 0)} bundles of {got.get('bytes', 0) / 2**20:.0f} MiB sent whole, "
          f"{got.get('503', 0)} answered 503 (one at a time), {got.get('error', 0)} failed"
          + (f" ({got['last_error']})" if "last_error" in got else ""))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
