"""Browses the party service through an independent mDNS library and prints, as JSON lines, each
instance it resolves (with port and TXT) and each one it sees go; runs until its input closes.

Usage: browse.py IP
"""
import json
import sys
import threading

from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf

SERVICE = "_palimbrosa._tcp.local."
lock = threading.Lock()


def say(o):
    with lock:
        print(json.dumps(o), flush=True)


def changed(zeroconf, service_type, name, state_change):
    if state_change is ServiceStateChange.Added:
        info = zeroconf.get_service_info(service_type, name, 3000)
        if info is None:
            say({"unresolved": name})
            return
        txt = sorted(k.decode() + ("" if v is None else "=" + v.decode())
                     for k, v in info.properties.items())
        say({"added": name, "port": info.port, "txt": txt})
    elif state_change is ServiceStateChange.Removed:
        say({"removed": name})


zc = Zeroconf(interfaces=[sys.argv[1]], ip_version=IPVersion.V4Only)
browser = ServiceBrowser(zc, SERVICE, handlers=[changed])
say({"ready": True})
sys.stdin.read()
browser.cancel()
zc.close()
