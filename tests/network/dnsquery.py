"""A minimal DNS client over UDP for the resolver tests: A queries, the answer's code and
addresses."""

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


def skip_name(data, pos):
    while True:
        length = data[pos]
        if length == 0:
            return pos + 1
        if length & 0xC0 == 0xC0:  # a pointer ends the name
            return pos + 2
        pos += 1 + length


def lookup(name, port, host="127.0.0.1", timeout=5.0, attempts=3):
    """(rcode, [IPv4 addresses of the answer's A records]) of an A query for name."""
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
                        return data[3] & 0xF, addresses(data)
            except socket.timeout:
                continue
    raise TimeoutError(f"no DNS answer for {name} on port {port}")


def addresses(data):
    qdcount, ancount = struct.unpack(">HH", data[4:8])
    pos = 12
    for _ in range(qdcount):
        pos = skip_name(data, pos) + 4
    found = []
    for _ in range(ancount):
        pos = skip_name(data, pos)
        rtype, _, _, length = struct.unpack(">HHIH", data[pos:pos + 10])
        pos += 10
        if rtype == 1 and length == 4:
            found.append(socket.inet_ntoa(data[pos:pos + 4]))
        pos += length
    return found


def query(name, port, host="127.0.0.1", timeout=5.0, attempts=3):
    """(rcode, number of A records) of an A query for name."""
    rcode, found = lookup(name, port, host, timeout, attempts)
    return rcode, len(found)
