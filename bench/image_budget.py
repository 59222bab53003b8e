#!/usr/bin/env python3
"""The pixel budget under attack, for scripts/bench (loopback only).

  image_budget.py VELORA_BINARY WORK_DIR SECONDS

Starts velora (JSON store under WORK_DIR) and measures an honest client's
p99 (GET /healthz from 4 threads) and the process's peak RSS in three
rounds of SECONDS each: alone; beside the oversized-source attack (uploads
of a 560 KB PNG of 12000x12000 transparent pixels, refused, and a 2x2 wall
whose source is that PNG, stored by an earlier start with a larger budget,
which the cutter skips); and beside the cut of a large allowed source (a
transparent PNG of 10000x10000 pixels, the default budget exactly).
Prints "images.<round> p99_ms=... peak_rss_mb=... <note>" lines.
"""
import http.client
import json
import os
import socket
import subprocess
import sys
import threading
import time
import zlib
from procstat import free_port  # noqa: E402

API_KEY = "bench-images-admin-key-0123456789abcdef"
NODE_KEY = "bench-images-node-key-0123456789abcdef"


def transparent_png(w, h):
    def chunk(t, data):
        body = t + data
        return len(data).to_bytes(4, "big") + body + (zlib.crc32(body) & 0xFFFFFFFF).to_bytes(4, "big")
    z = zlib.compressobj(9)
    row = bytes(w * 4 + 1)
    idat = bytearray()
    for _ in range(h):
        idat += z.compress(row)
    idat += z.flush()
    ihdr = w.to_bytes(4, "big") + h.to_bytes(4, "big") + bytes([8, 6, 0, 0, 0])
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", bytes(idat)) + chunk(b"IEND", b"")


class Velora:
    def __init__(self, exe, data, budget):
        self.port = free_port()
        env = dict(os.environ, VELORA_DEMO_API_KEY=API_KEY, VELORA_DEMO_NODE_KEY=NODE_KEY)
        if budget:
            env["VELORA_MAX_IMAGE_PIXELS"] = str(budget)
        self.log = open(os.path.join(os.path.dirname(data), f"velora-images-{self.port}.log"), "w")
        self.proc = subprocess.Popen([exe, "-addr", f"127.0.0.1:{self.port}", "-data", data, "-seed"],
                                     env=env, stdout=self.log, stderr=subprocess.STDOUT)
        for _ in range(400):
            try:
                if self.call("GET", "/healthz")[0] == 200:
                    return
            except OSError:
                pass
            time.sleep(0.05)
        raise SystemExit("images: velora did not start")

    def call(self, method, path, body=None, headers=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, data

    def admin(self, method, path, doc=None):
        st, data = self.call(method, path, json.dumps(doc) if doc is not None else None,
                             {"X-API-Key": API_KEY, "Content-Type": "application/json"})
        return st, (json.loads(data) if data.strip().startswith(b"{") else data)

    def upload(self, name, data):
        b = "----bench-images"
        body = (f"--{b}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{name}\"\r\n"
                f"Content-Type: application/octet-stream\r\n\r\n").encode() + data + f"\r\n--{b}--\r\n".encode()
        st, out = self.call("POST", "/api/v1/admin/assets", body,
                            {"X-API-Key": API_KEY, "Content-Type": f"multipart/form-data; boundary={b}"})
        return st, out

    def rss(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        return 0

    def stop(self):
        self.proc.terminate()
        self.proc.wait(30)
        self.log.close()


def measure(v, seconds, attack=None):
    """Honest p99 (ms) and peak RSS (MB) over seconds, with attack() looping beside."""
    stop = time.monotonic() + seconds
    waits, failures, peak = [], [0], [v.rss()]
    lock = threading.Lock()

    def honest():
        c = http.client.HTTPConnection("127.0.0.1", v.port, timeout=30)
        while time.monotonic() < stop:
            t0 = time.monotonic()
            c.request("GET", "/healthz")
            r = c.getresponse()
            r.read()
            with lock:
                waits.append(time.monotonic() - t0)
                if r.status != 200:
                    failures[0] += 1
            time.sleep(0.002)

    def sampler():
        while time.monotonic() < stop:
            peak[0] = max(peak[0], v.rss())
            time.sleep(0.005)

    def attacker():
        while time.monotonic() < stop:
            attack()

    threads = [threading.Thread(target=honest) for _ in range(4)] + [threading.Thread(target=sampler)]
    if attack:
        threads.append(threading.Thread(target=attacker))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    waits.sort()
    p99 = waits[int(len(waits) * 0.99) - 1] * 1000 if waits else float("nan")
    return p99, peak[0] / (1 << 20), failures[0], len(waits)


def main():
    exe, work, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    data = os.path.join(work, "images-data")
    attack_png = transparent_png(12000, 12000)
    allowed_png = transparent_png(10000, 10000)

    # An earlier start with a budget above the attack stores the oversized
    # source, as a server that held it before the budget would have.
    v = Velora(exe, data, 400_000_000)
    st, attack = v.upload("attack.png", attack_png)
    assert st == 201, (st, attack)
    attack = json.loads(attack)
    v.stop()

    v = Velora(exe, data, 0)
    try:
        st, allowed = v.upload("allowed.png", allowed_png)
        assert st == 201, (st, allowed)
        allowed = json.loads(allowed)
        walls = {}
        for name, content in (("attack", attack), ("allowed", allowed)):
            st, g = v.admin("POST", "/api/v1/admin/groups", {"name": name, "rows": 2, "cols": 2})
            assert st in (200, 201), (st, g)
            st, out = v.admin("PUT", f"/api/v1/admin/groups/{g['id']}/slots",
                              {"slots": [{"row": 0, "col": 0, "rowSpan": 2, "colSpan": 2, "contentId": content["id"]}]})
            assert st in (200, 204), (st, out)
            walls[name] = g["id"]

        def show(group):
            st, out = v.admin("PUT", "/api/v1/admin/nodes/node_demo",
                              {"name": "Demo", "groupId": group, "groupRow": 0, "groupCol": 0})
            assert st == 200, (st, out)

        def manifest():
            v.call("GET", "/api/v1/nodes/node_demo/manifest", headers={"X-Node-Key": NODE_KEY})

        refused = [0]

        def attack_round():
            st, _ = v.upload("attack.png", attack_png)
            refused[0] += st == 400
            manifest()

        base = v.rss() / (1 << 20)
        p99, peak, failed, n = measure(v, seconds)
        print(f"images.alone p99_ms={p99:.2f} peak_rss_mb={peak:.0f} honest={n} failed={failed} (start {base:.0f} MB)")
        show(walls["attack"])
        p99, peak, failed, n = measure(v, seconds, attack_round)
        print(f"images.attack p99_ms={p99:.2f} peak_rss_mb={peak:.0f} honest={n} failed={failed} "
              f"uploads_refused={refused[0]} (target: p99 within 2x alone, peak RSS within 100 MB of alone; "
              f"was 1,690 MB)")
        show(walls["allowed"])
        manifest()
        p99, peak, failed, n = measure(v, seconds, lambda: (manifest(), time.sleep(0.2)))
        print(f"images.allowed p99_ms={p99:.2f} peak_rss_mb={peak:.0f} honest={n} failed={failed} "
              f"(target: growth at most the 400 MB source + 256 MB of canvas and tile over alone)")
    finally:
        v.stop()


if __name__ == "__main__":
    main()
