"""What the bench parts read of the machine and of a process: a free
loopback port, and a figure of /proc/PID/status."""

import random
import socket


def _binds(port):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
        return s.getsockname()[1]
    except OSError:
        return 0
    finally:
        s.close()


def free_port():
    """A port below the kernel's ephemeral range, free now: outgoing
    connections draw their ports from that range, so none of the bench's many
    connections can take the port before the server listens on it. Where the
    range starts too low, any free port."""
    low = 32768
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        pass
    for _ in range(200 if low > 11000 else 0):
        port = _binds(random.randint(10000, low - 1))
        if port:
            return port
    return _binds(0)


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
