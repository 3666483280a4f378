"""Asks the party service's question on mDNS with dnspython from a socket on 5353 joined to the
group, once with the unicast-response bit and once without, and prints for each the answer's
flags and records and whether it came to this address or to the group.

Usage: ask.py OWN_IP
"""
import json
import socket
import sys

import dns.message
import dns.rdataclass
import dns.rdatatype

from group import GROUP, group_socket

IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)

own = sys.argv[1]
s = group_socket(own)
s.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
s.settimeout(3)


def ask(unicast):
    # The top bit of the question's class asks for a unicast answer.
    rdclass = dns.rdataclass.RdataClass.make(0x8001 if unicast else 1)
    q = dns.message.make_query("_palimbrosa._tcp.local.", dns.rdatatype.PTR, rdclass=rdclass)
    q.id = 0
    q.flags = 0
    s.sendto(q.to_wire(), (GROUP, 5353))
    while True:
        try:
            data, anc, _, sender = s.recvmsg(9000, 256)
        except socket.timeout:
            return {"unicast": unicast, "answer": None}
        if sender[0] == own:
            continue  # our own question, looped back
        m = dns.message.from_wire(data)
        if not m.flags & 0x8000:
            continue
        to = None
        for level, kind, value in anc:
            if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
                to = socket.inet_ntoa(value[8:12])
        records = [{"type": dns.rdatatype.to_text(r.rdtype), "class": int(r.rdclass),
                    "ttl": r.ttl} for r in m.answer]
        return {"unicast": unicast, "flags": m.flags, "to": to, "from": sender[0],
                "answers": records}


for u in (True, False):
    print(json.dumps(ask(u)), flush=True)
