"""Floods the mDNS group with the smallest responses there are (a bare header), 1,000 a second
sent as 101 back to back every 101 ms. Were one budget of 100 a window shared by every sender,
each burst would spend it at once, and the next window would open 10 ms after the last one ends,
on the next burst: another sender's response would have almost no moment to pass. Prints
"flooding" after the first burst; runs until its input closes.

Usage: flood.py OWN_IP
"""
import select
import socket
import sys
import time

GROUP = "224.0.0.251"
# ID 0, flags 0x8400 (a response, authoritative), no records.
HEADER = bytes([0, 0, 0x84, 0, 0, 0, 0, 0, 0, 0, 0, 0])
BURST = 101

own = sys.argv[1]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((own, 0))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(own))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
said = False
next_at = time.monotonic()
while True:
    for _ in range(BURST):
        try:
            s.sendto(HEADER, (GROUP, 5353))
        except OSError:
            pass  # a full send buffer only thins the flood
    if not said:
        print("flooding", flush=True)
        said = True
    next_at += BURST / 1000
    wait = max(0.0, next_at - time.monotonic())
    if select.select([sys.stdin], [], [], wait)[0] and not sys.stdin.read(1):
        break
