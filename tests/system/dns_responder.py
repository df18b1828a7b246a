#!/usr/bin/env python3
"""A tiny DNS server over UDP that answers every A question with one fixed address (TTL 0, so
no resolver keeps it) and every other question with an empty NOERROR, and writes each question
it receives as a JSON line {"name", "type"} to a log. Python standard library only.

  dns_responder.py --host ADDR --answer ADDR --log FILE [--port 53]

Prints one JSON line {"host", "port"} once it serves; runs until SIGTERM/SIGINT.
"""

import argparse
import json
import signal
import socket
import struct
import sys
from typing import Optional, Tuple

TYPE_A = 1


def parse_question(packet: bytes) -> Optional[Tuple[int, int, str, int, int]]:
    """(id, flags, name, type, end of the question) of a query, None for anything else."""
    if len(packet) < 12:
        return None
    ident, flags, qdcount = struct.unpack("!HHH", packet[:6])
    if flags & 0x8000 or qdcount != 1:
        return None
    labels, pos = [], 12
    while True:
        if pos >= len(packet):
            return None
        length = packet[pos]
        pos += 1
        if length == 0:
            break
        if length > 63 or pos + length > len(packet):
            return None
        labels.append(packet[pos:pos + length].decode("ascii", "replace"))
        pos += length
    if pos + 4 > len(packet):
        return None
    qtype, _qclass = struct.unpack("!HH", packet[pos:pos + 4])
    return ident, flags, ".".join(labels), qtype, pos + 4


def reply(packet: bytes, answer: bytes) -> Optional[bytes]:
    parsed = parse_question(packet)
    if parsed is None:
        return None
    ident, flags, _name, qtype, end = parsed
    records = b""
    if qtype == TYPE_A:
        # A pointer to the question's name, IN, TTL 0, the address.
        records = struct.pack("!HHHIH", 0xC00C, TYPE_A, 1, 0, 4) + answer
    header = struct.pack("!HHHHHH", ident, 0x8180 | (flags & 0x0100), 1,
                         1 if records else 0, 0, 0)
    return header + packet[12:end] + records


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--host", required=True)
    p.add_argument("--port", type=int, default=53)
    p.add_argument("--answer", required=True)
    p.add_argument("--log", required=True)
    args = p.parse_args()
    answer = socket.inet_aton(args.answer)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((args.host, args.port))
    print(json.dumps({"host": args.host, "port": sock.getsockname()[1]}), flush=True)
    with open(args.log, "a", encoding="utf-8") as log:
        try:
            while True:
                packet, peer = sock.recvfrom(4096)
                parsed = parse_question(packet)
                if parsed is None:
                    continue
                log.write(json.dumps({"name": parsed[2].lower().rstrip("."),
                                      "type": parsed[3]}) + "\n")
                log.flush()
                sock.sendto(reply(packet, answer), peer)
        except KeyboardInterrupt:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
