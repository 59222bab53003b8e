#!/usr/bin/env python3
"""Honest answers next to clients that ask for a large list and never read
it, for scripts/bench (loopback only).

  answer_readers.py PORT PID READERS SECONDS LARGE_PATH SMALL_PATH
  answer_readers.py report FIGURES READERS   (the figures against targets)

Against the server PORT (process PID): fetches LARGE_PATH once whole (its
size is printed), then runs wrk -t2 -c16 on SMALL_PATH for SECONDS, alone
and then while READERS clients of bench/slow_readers.py hold LARGE_PATH
without reading. Before each run the process's peak resident memory is
reset (/proc/PID/clear_refs), so each peak is that run's; the loaded run
starts once the server has built the readers' answers ("answers.settle
<seconds> <server CPU seconds>"). Prints
"answers.<run> <requests/s> <p99 ms> [errors]" and "answers.<run>.peak
<bytes>", the resident memory after the readers left ("answers.after"),
the slow readers' own lines, and "answers.bytes <size of the large answer>".
"""
import os
import subprocess
import sys
import time
import urllib.request

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
import workload  # noqa: E402  (the wrk summary the other parts use)
from procstat import status_kib  # noqa: E402


def status(pid, key):
    return status_kib(pid, key) * 1024


def cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def run_wrk(url, seconds, out):
    subprocess.run(["wrk", "-t2", "-c16", "-d2s", url], stdout=subprocess.DEVNULL, check=True)
    with open(out, "w") as f:
        subprocess.run(["wrk", "-t2", "-c16", f"-d{seconds}s", "--latency", url], stdout=f, check=True)
    return workload.wrk(out)


def report(path, readers):
    fig = {}
    for line in open(path):
        parts = line.split()
        if parts:
            fig[parts[0]] = parts[1:]

    def num(key, i=0):
        try:
            return float(fig[key][i])
        except (KeyError, IndexError, ValueError):
            return float("nan")

    mib = 1 << 20
    alone, loaded = num("answers.alone", 1), num("answers.loaded", 1)
    errs = fig.get("answers.loaded", [])[2:]
    grown = (num("answers.loaded.peak") - num("answers.alone.peak")) / mib
    queues = readers * (256 + 32) / 1024  # each connection's queue and the piece beside it, MiB
    # No answer at all is a miss, not a p99 of 0.
    answered = num("answers.loaded", 0) > 0 and loaded > 0
    p99_ok = answered and loaded <= max(50.0, 2 * alone) and not errs
    print()
    print(f"honest p99 (ms), {fig.get('slow.open', ['?'])[0]} readers of a {num('answers.bytes') / mib:.1f} MiB list not reading"
          f"  {loaded:9.2f}  {'met' if p99_ok else 'MISSED'} (target <= max(50, 2 x alone), answers, no errors)")
    print(f"peak RSS growth over the honest run alone (MiB)                {grown:9.1f}  "
          f"{'met' if grown <= queues else 'MISSED'} (target <= their queues, {queues:.0f})")
    print(f"  alone: p99 {alone:.2f} ms, {num('answers.alone', 0):.0f} requests/s, peak RSS {num('answers.alone.peak') / mib:.0f} MiB; "
          f"with them {num('answers.loaded', 0):.0f} requests/s, peak RSS {num('answers.loaded.peak') / mib:.0f} MiB, "
          f"{num('answers.after') / mib:.0f} MiB after they left; answered {fig.get('slow.answered', ['?'])[0]}, "
          f"building their answers took {num('answers.settle'):.1f} s (server CPU {num('answers.settle', 1):.1f} s in all), "
          f"ended by the server {fig.get('slow.closed', ['?'])[0]}")
    for e in errs:
        print("   wrk:", e.replace("_", " "))
    return p99_ok and grown <= queues


def main():
    if sys.argv[1] == "report":
        report(sys.argv[2], int(sys.argv[3]))
        return
    port, pid, readers, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    large, small = sys.argv[5], sys.argv[6]
    base = f"http://127.0.0.1:{port}"
    with urllib.request.urlopen(base + large, timeout=60) as r:
        size = len(r.read())
    print(f"answers.bytes {size}", flush=True)
    out = f"/tmp/velora-answers-wrk-{os.getpid()}.txt"
    try:
        reset_peak(pid)
        print(f"answers.alone {run_wrk(base + small, seconds, out)}", flush=True)
        print(f"answers.alone.peak {status(pid, 'VmHWM')}", flush=True)
        print(f"answers.base {status(pid, 'VmRSS')}", flush=True)

        reset_peak(pid)
        # Held for the readers' arrival, the warm-up, the run and a margin;
        # the write time-out (30 s) is longer, so every reader stays.
        slow = subprocess.Popen([sys.executable, os.path.join(here, "slow_readers.py"), port, large, str(readers),
                                 str(seconds + 8)], stdout=subprocess.PIPE, text=True)
        first = slow.stdout.readline().strip()  # "slow.open N"
        # The handlers build their lists (CPU work the attack asks for, not
        # memory held): the honest run starts once the server is near idle
        # again, and the time that took is printed beside the figures.
        t0 = time.time()
        time.sleep(0.5)
        while time.time() - t0 < 60:
            c0 = cpu(pid)
            time.sleep(0.5)
            if cpu(pid) - c0 < 0.1:
                break
        print(f"answers.settle {time.time() - t0:.1f} {cpu(pid):.1f}", flush=True)
        print(f"answers.loaded {run_wrk(base + small, seconds, out)}", flush=True)
        print(f"answers.loaded.peak {status(pid, 'VmHWM')}", flush=True)
        rest = slow.communicate()[0]
        print(first, flush=True)
        sys.stdout.write(rest)
        time.sleep(2)
        print(f"answers.after {status(pid, 'VmRSS')}", flush=True)
    finally:
        if os.path.exists(out):
            os.remove(out)


if __name__ == "__main__":
    main()
