"""What the bench parts read of the machine and of a process: a free
loopback port, and a figure of /proc/PID/status."""

import socket


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def status_kib(pid, key="VmRSS"):
    """A figure of /proc/PID/status in KiB (VmRSS, VmHWM, ...); 0 once the
    process is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0
