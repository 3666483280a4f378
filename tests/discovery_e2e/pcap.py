"""Prints each IPv4 packet of a tcpdump capture file as one JSON line, with its mDNS message read
by dnspython, so the tests see the wire through tools that are not ours.

Usage: pcap.py FILE
Each line: {"t": seconds (wall clock), "src", "dst", "ttl" (IP), "proto": "udp"|"tcp"|n,
"sport", "dport", "syn", "ack" (TCP), "dns": {"flags", "qd", "answers": [{"type", "class",
"ttl", "name", "text"}]} (UDP to or from 5353)}.
"""
import json
import socket
import struct
import sys

import dns.message
import dns.rdatatype

# Link types tcpdump writes: Ethernet, Linux cooked (v1, v2: "-i any").
LINK_HEADER = {1: 14, 113: 16, 276: 20}


def packets(path):
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        return
    magic = data[:4]
    if magic in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1"):
        endian, nano = "<", magic == b"\x4d\x3c\xb2\xa1"
    else:
        endian, nano = ">", magic == b"\xa1\xb2\x3c\x4d"
    link = struct.unpack(endian + "I", data[20:24])[0]
    skip = LINK_HEADER.get(link)
    if skip is None:
        sys.exit(f"link type {link} is not read here")
    at = 24
    while at + 16 <= len(data):
        sec, frac, incl, _ = struct.unpack(endian + "IIII", data[at:at + 16])
        frame = data[at + 16:at + 16 + incl]
        at += 16 + incl
        yield sec + frac / (1e9 if nano else 1e6), frame[skip:]


def dns_summary(payload):
    try:
        m = dns.message.from_wire(payload)
    except Exception as e:  # a datagram dnspython cannot read is reported as such
        return {"error": str(e)}
    answers = []
    for rrset in m.answer:
        for rd in rrset:
            answers.append({
                "type": dns.rdatatype.to_text(rrset.rdtype),
                "class": int(rrset.rdclass),
                "ttl": rrset.ttl,
                "name": rrset.name.to_text(),
                "text": rd.to_text(),
            })
    return {"flags": m.flags, "qd": len(m.question), "answers": answers}


def main():
    for t, ip in packets(sys.argv[1]):
        if len(ip) < 20 or ip[0] >> 4 != 4:
            continue
        ihl = (ip[0] & 15) * 4
        proto = ip[9]
        out = {"t": t, "src": socket.inet_ntoa(ip[12:16]), "dst": socket.inet_ntoa(ip[16:20]),
               "ttl": ip[8], "proto": {6: "tcp", 17: "udp"}.get(proto, proto)}
        body = ip[ihl:]
        if proto in (6, 17) and len(body) >= 4:
            out["sport"], out["dport"] = struct.unpack("!HH", body[:4])
        if proto == 6 and len(body) >= 14:
            out["syn"] = bool(body[13] & 0x02)
            out["ack"] = bool(body[13] & 0x10)
        if proto == 17 and 5353 in (out.get("sport"), out.get("dport")):
            out["dns"] = dns_summary(body[8:])
        print(json.dumps(out), flush=True)


main()
