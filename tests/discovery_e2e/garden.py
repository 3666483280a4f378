"""Offers the party service through an independent mDNS library until its input closes.

Usage: garden.py IP NAME PORT
"""
import socket
import sys

from zeroconf import IPVersion, ServiceInfo, Zeroconf

ip, name, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
zc = Zeroconf(interfaces=[ip], ip_version=IPVersion.V4Only)
info = ServiceInfo(
    "_palimbrosa._tcp.local.",
    f"{name}._palimbrosa._tcp.local.",
    addresses=[socket.inet_aton(ip)],
    port=port,
    properties={"app": "palimbrosa", "ver": "44", "cb": "1"},
    server=f"{name.lower()}.local.",
)
zc.register_service(info)
print("ready", flush=True)
sys.stdin.read()
zc.unregister_service(info)
zc.close()
