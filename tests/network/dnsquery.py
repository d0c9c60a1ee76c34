"""A minimal DNS client over UDP for the resolver tests: A queries, the answer's code."""

import random
import socket
import struct

NOERROR, NXDOMAIN = 0, 3


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        raw = label.encode("ascii")
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def query(name, port, host="127.0.0.1", timeout=5.0, attempts=3):
    """(rcode, answer count) of an A query for name."""
    for _ in range(attempts):
        ident = random.randrange(65536)
        packet = struct.pack(">HHHHHH", ident, 0x0100, 1, 0, 0, 0) + encode_name(name) + struct.pack(">HH", 1, 1)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(timeout)
            s.sendto(packet, (host, port))
            try:
                while True:
                    data, _ = s.recvfrom(4096)
                    if len(data) >= 12 and struct.unpack(">H", data[:2])[0] == ident:
                        flags, _, ancount = struct.unpack(">HHH", data[2:8])
                        return flags & 0xF, ancount
            except socket.timeout:
                continue
    raise TimeoutError(f"no DNS answer for {name} on port {port}")
