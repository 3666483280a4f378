"""Answers the first question for the party service it hears with one response that announces
COUNT made-up parties, "Decoy-1" to "Decoy-COUNT" at 192.168.77.1 onwards, each with its PTR,
SRV and A records, written by dnspython. Prints "sent" and ends.

Usage: decoys.py OWN_IP COUNT
"""
import socket
import sys

import dns.message
import dns.name
import dns.rdataclass
import dns.rdatatype
import dns.rrset

from group import GROUP, group_socket

SERVICE = "_palimbrosa._tcp.local."

own, count = sys.argv[1], int(sys.argv[2])
s = group_socket(own)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
print("ready", flush=True)


def asks_for_the_party(data):
    try:
        m = dns.message.from_wire(data)
    except Exception:  # anything dnspython cannot read is not the question we wait for
        return False
    return not m.flags & 0x8000 and any(q.name == dns.name.from_text(SERVICE) for q in m.question)


while True:
    data, sender = s.recvfrom(9000)
    if sender[0] != own and asks_for_the_party(data):
        break

r = dns.message.Message(id=0)
r.flags = 0x8400
for i in range(1, count + 1):
    instance = f"Decoy-{i}.{SERVICE}"
    host = f"decoy{i}.local."
    r.answer.append(dns.rrset.from_text(SERVICE, 120, "IN", "PTR", instance))
    r.answer.append(dns.rrset.from_text(instance, 120, "IN", "SRV", f"0 0 42901 {host}"))
    r.additional.append(dns.rrset.from_text(host, 120, "IN", "A", f"192.168.77.{i}"))
s.sendto(r.to_wire(), (GROUP, 5353))
print("sent", flush=True)
