#!/usr/bin/env python3
"""Writes per second of the JSON file store, for scripts/bench (loopback only).

  json_store_writes.py VELORA WORKDIR SECONDS

Seeds a store.json of about 4 MB (an organisation with a signed-in admin and
equipment records with long notes), then runs three rounds, each on a fresh
velora process over a fresh copy of that file: an honest client alone
(GET /api/v1/auth/me, signed in, every 5 ms), then the honest client beside 1
writer, then beside 16 writers (each POSTs a location, one after another, for
SECONDS). Prints one line per round ("jstore.<round> key=value ...": writes,
writes/s, mean ms per write, honest p99 ms, idle and peak RSS MB) and the
targets.
"""
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
from procstat import free_port, status_kib as status_kb  # noqa: E402

SESSION = "s" * 43
ORG = "org_bench"
NOW = "2024-01-01T00:00:00Z"
LATER = "2099-01-01T00:00:00Z"


def seed(path, target=4 << 20):
    equipment = {}
    notes = "n" * 2000
    i = 0
    while len(equipment) * 2150 < target:
        eid = "eq_%06d" % i
        equipment[eid] = {"id": eid, "orgId": ORG, "kind": "display", "notes": notes, "createdAt": NOW}
        i += 1
    doc = {
        "tenants": {ORG: {"id": ORG, "name": "Bench", "createdAt": NOW}},
        "users": {"user_bench": {"id": "user_bench", "email": "bench@example.com", "authProvider": "password",
                                 "status": "approved", "isPlatformAdmin": False, "emailVerifiedAt": NOW,
                                 "mustChangePassword": False, "createdAt": NOW}},
        "userEmails": {"bench@example.com": "user_bench"},
        "orgs": {ORG: {"id": ORG, "name": "Bench", "plan": "pilot", "status": "approved", "timezone": "UTC",
                       "country": "", "description": "", "createdAt": NOW}},
        "memberships": {"mem_bench": {"id": "mem_bench", "userId": "user_bench", "orgId": ORG, "role": "admin",
                                      "status": "approved", "createdAt": NOW}},
        "sessions": {SESSION: {"id": SESSION, "userId": "user_bench", "createdAt": NOW, "expiresAt": LATER}},
        "equipment": equipment,
    }
    with open(path, "w") as f:
        json.dump(doc, f, indent=2)
    return os.path.getsize(path)


HEADERS = {"Cookie": "velora_session=" + SESSION, "X-Requested-With": "velora"}
BODY = json.dumps({"name": "Hall", "city": "Leeds", "timezone": "Europe/London"})


def request(conn, method, path, body=None):
    headers = dict(HEADERS)
    if body is not None:
        headers["Content-Type"] = "application/json"
    conn.request(method, path, body=body, headers=headers)
    r = conn.getresponse()
    r.read()
    return r.status


def run_round(velora, work, seed_file, name, writers, seconds):
    data = os.path.join(work, "jstore-" + name)
    shutil.rmtree(data, ignore_errors=True)
    os.makedirs(data)
    shutil.copy(seed_file, os.path.join(data, "store.json"))
    port = free_port()
    log = open(os.path.join(work, "jstore-%s.log" % name), "w")
    proc = subprocess.Popen([velora, "-addr", "127.0.0.1:%d" % port, "-data", data], stdout=log, stderr=log)
    try:
        for _ in range(600):
            try:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                if request(c, "GET", "/api/v1/auth/me") == 200:
                    break
            except OSError:
                time.sleep(0.05)
        else:
            raise SystemExit("bench: velora did not answer")
        locations = "/api/v1/orgs/%s/locations" % ORG
        # Warm-up: the first write (the file rewritten in the store's layout).
        if request(c, "POST", locations, BODY) != 201:
            raise SystemExit("bench: a warm-up write failed")
        idle = status_kb(proc.pid, "VmRSS")
        stop = time.monotonic() + seconds
        done = [0]
        failed = [0]
        lock = threading.Lock()

        def writer():
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            n = bad = 0
            while time.monotonic() < stop:
                if request(conn, "POST", locations, BODY) == 201:
                    n += 1
                else:
                    bad += 1
            with lock:
                done[0] += n
                failed[0] += bad

        reads = []

        def reader():
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            while time.monotonic() < stop:
                t = time.monotonic()
                ok = request(conn, "GET", "/api/v1/auth/me") == 200
                reads.append((time.monotonic() - t) * 1000 if ok else float("inf"))
                time.sleep(0.005)

        peak = [idle]

        def sampler():
            while time.monotonic() < stop:
                peak[0] = max(peak[0], status_kb(proc.pid, "VmRSS"))
                time.sleep(0.02)

        threads = [threading.Thread(target=writer) for _ in range(writers)]
        threads += [threading.Thread(target=reader), threading.Thread(target=sampler)]
        start = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        took = time.monotonic() - start
        hwm = status_kb(proc.pid, "VmHWM")
        reads.sort()
        p99 = reads[min(len(reads) - 1, len(reads) * 99 // 100)] if reads else float("nan")
        size = os.path.getsize(os.path.join(data, "store.json"))
        rate = done[0] / took
        per = (1000.0 * writers / rate) if rate > 0 else float("nan")
        fig = {"writers": writers, "rate": rate, "p99": p99, "idle": idle / 1024, "peak": max(peak[0], hwm) / 1024,
               "failed": failed[0]}
        print("jstore.%s writers=%d writes=%d failed=%d writes_per_s=%.1f ms_per_write=%.1f honest_p99_ms=%.1f "
              "honest_reads=%d rss_idle_mb=%.0f rss_peak_mb=%.0f file_mb=%.1f"
              % (name, writers, done[0], failed[0], rate, per, p99, len(reads), idle / 1024,
                 max(peak[0], hwm) / 1024, size / 1e6), flush=True)
        return fig
    finally:
        proc.terminate()
        proc.wait()
        log.close()


def main():
    velora, work, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    os.makedirs(work, exist_ok=True)
    seed_file = os.path.join(work, "jstore-seed.json")
    size = seed(seed_file)
    print("jstore.seed file_mb=%.1f" % (size / 1e6), flush=True)
    alone = run_round(velora, work, seed_file, "alone", 0, seconds)
    one = run_round(velora, work, seed_file, "w1", 1, seconds)
    many = run_round(velora, work, seed_file, "w16", 16, seconds)

    def verdict(good):
        return "met" if good else "MISSED"

    print()
    print("JSON store, %.1f MB store.json                 1 writer   16 writers" % (size / 1e6))
    print("writes/s                                      %9.1f  %9.1f   %s (target: 16 >= 1, no worse per write)"
          % (one["rate"], many["rate"], verdict(many["rate"] >= one["rate"] and many["failed"] == 0)))
    # Readers unaffected: within a few milliseconds (or twice) of the p99 alone.
    bound = max(2 * alone["p99"], alone["p99"] + 5)
    print("honest p99 (ms), alone %.2f                   %9.2f  %9.2f   %s (target: <= %.2f, readers unaffected)"
          % (alone["p99"], one["p99"], many["p99"], verdict(max(one["p99"], many["p99"]) <= bound), bound))
    # Near one encoded copy: what 16 writers add over 1 stays within a few copies of the file.
    extra = many["peak"] - one["peak"]
    print("peak RSS (MB), idle %.0f                        %9.0f  %9.0f   %s (target: 16 within %.0f MB of 1, "
          "near one encoded copy whatever the writers)"
          % (alone["idle"], one["peak"], many["peak"], verdict(extra <= 2 * size / 2**20 + 8), 2 * size / 2**20 + 8))


if __name__ == "__main__":
    main()
