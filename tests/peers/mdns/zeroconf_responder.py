#!/usr/bin/python3
# DNS-SD services announced by python-zeroconf, a full multicast DNS responder (RFC 6762 and
# RFC 6763): it answers PTR, SRV, TXT and address questions as printers' own responders (avahi on
# OctoPi and MainsailOS, the firmware responders of PrusaLink and Duet boards) do.
# Usage: zeroconf_responder.py <services.json> [bind=<IPv4 address>] [ipv6-only] <ready-file>
# services.json: [{"type": "_octoprint._tcp", "instance": "Octo", "server": "octopi.local.",
#                  "port": 80, "addresses": ["198.51.100.10"]}, ...]
# bind: the IPv4 interface address to answer from (127.0.0.1 unless given); ipv6-only: answer over
# the IPv6 group alone, on every interface (addresses may still be IPv4 ones).
# Runs inside a test's network namespace only.
import json
import signal
import socket
import sys

from zeroconf import InterfaceChoice, IPVersion, ServiceInfo, Zeroconf

services = json.load(open(sys.argv[1]))
options = sys.argv[2:-1]
ready = sys.argv[-1]
bind = next((o[5:] for o in options if o.startswith("bind=")), "127.0.0.1")
if "ipv6-only" in options:
    zc = Zeroconf(interfaces=InterfaceChoice.All, ip_version=IPVersion.V6Only)
else:
    zc = Zeroconf(interfaces=[bind], ip_version=IPVersion.V4Only)
for s in services:
    info = ServiceInfo(
        s["type"] + ".local.",
        s["instance"] + "." + s["type"] + ".local.",
        parsed_addresses=s["addresses"],
        port=s["port"],
        server=s["server"],
        properties={"path": "/"},
    )
    zc.register_service(info, cooperating_responders=True)
with open(ready + ".tmp", "w") as f:
    f.write("ready\n")
import os
os.rename(ready + ".tmp", ready)
signal.signal(signal.SIGTERM, lambda *_: (zc.close(), sys.exit(0)))
while True:
    signal.pause()
