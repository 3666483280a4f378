"""The other side of the discovery tests, written with an independent DNS library (dnspython):

  read             reads a DNS message as hex on standard input and prints it as JSON
  write            prints as hex a compressed answer that dnspython builds itself
  mdns IFADDR      joins 224.0.0.251 on the interface with that address, port 5353 shared by
                   address reuse; prints "ready", then the first message received as JSON
  udp PORT         listens on UDP PORT of every address; prints "ready", then each datagram as
                   hex, one a line, until killed
"""
import json
import socket
import sys

import dns.message
import dns.name
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rrset


def record(rrset, rd):
    # dnspython keeps SRV and A of class 0x8001 (cache-flush IN) as generic data: read it as IN.
    if isinstance(rd, dns.rdata.GenericRdata):
        rd = dns.rdata.from_wire(dns.rdataclass.IN, rrset.rdtype, rd.data, 0, len(rd.data))
    e = {
        "name": rrset.name.to_text(),
        "type": dns.rdatatype.to_text(rrset.rdtype),
        "class": int(rrset.rdclass),
        "ttl": rrset.ttl,
    }
    if rrset.rdtype == dns.rdatatype.PTR:
        e["ptr"] = rd.target.to_text()
    elif rrset.rdtype == dns.rdatatype.SRV:
        e.update(prio=rd.priority, weight=rd.weight, port=rd.port, target=rd.target.to_text())
    elif rrset.rdtype == dns.rdatatype.TXT:
        e["txt"] = [s.decode("utf-8", "replace") for s in rd.strings]
    elif rrset.rdtype == dns.rdatatype.A:
        e["a"] = rd.address
    return e


def summary(wire):
    m = dns.message.from_wire(wire)
    answers = [record(rrset, rd) for rrset in m.answer for rd in rrset]
    return json.dumps({"id": m.id, "flags": m.flags, "answers": answers}, ensure_ascii=False)


def compressed_answer():
    m = dns.message.Message(id=4242)
    m.flags = 0x8400
    service = dns.name.from_text("_palimbrosa._tcp.local.")
    instance = dns.name.from_text("Kitchen\\.Party._palimbrosa._tcp.local.")
    host = dns.name.from_text("den-pc.local.")
    IN = dns.rdataclass.IN
    for name, rdtype, text in [
        (service, "PTR", instance.to_text()),
        (instance, "SRV", "0 0 42901 " + host.to_text()),
        (instance, "TXT", '"app=palimbrosa" "ver=44"'),
        (host, "A", "10.43.0.7"),
    ]:
        m.answer.append(dns.rrset.from_text(name, 120, IN, rdtype, text))
    return m.to_wire().hex()


def main():
    mode = sys.argv[1]
    if mode == "read":
        print(summary(bytes.fromhex(sys.stdin.read().strip())))
    elif mode == "write":
        print(compressed_answer())
    elif mode == "mdns":
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("", 5353))
        group = socket.inet_aton("224.0.0.251") + socket.inet_aton(sys.argv[2])
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, group)
        print("ready", flush=True)
        data, _ = s.recvfrom(9000)
        print(summary(data), flush=True)
    elif mode == "udp":
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("0.0.0.0", int(sys.argv[2])))
        print("ready", flush=True)
        while True:
            data, _ = s.recvfrom(65536)
            print(data.hex(), flush=True)
    else:
        sys.exit("unknown mode " + mode)


main()
