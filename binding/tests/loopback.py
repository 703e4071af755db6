"""Loopback helpers shared by the binding's Python tests."""
import random
import socket


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def free_port():
    """A port free now, below the kernel's ephemeral range.

    A port the kernel hands out for bind(0) may be handed out again, to any outgoing connection of
    the tests running beside this one, before the node binds it; ports below that range are only
    taken by listeners asking for them by number."""
    high = _ephemeral_low()
    for _ in range(200):
        port = random.randrange(max(1024, high - 12000), high)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def is_listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0
