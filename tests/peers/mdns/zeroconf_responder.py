#!/usr/bin/python3
# DNS-SD services announced by python-zeroconf, a full multicast DNS responder (RFC 6762 and
# RFC 6763): it answers PTR, SRV, TXT and address questions as printers' own responders (avahi on
# OctoPi and MainsailOS, the firmware responders of PrusaLink and Duet boards) do.
# Usage: zeroconf_responder.py <services.json> <ready-file>
# services.json: [{"type": "_octoprint._tcp", "instance": "Octo", "server": "octopi.local.",
#                  "port": 80, "addresses": ["198.51.100.10"]}, ...]
# Runs inside the test's network namespace only, on loopback.
import json
import signal
import socket
import sys

from zeroconf import IPVersion, ServiceInfo, Zeroconf

services = json.load(open(sys.argv[1]))
zc = Zeroconf(interfaces=["127.0.0.1"], ip_version=IPVersion.V4Only)
for s in services:
    info = ServiceInfo(
        s["type"] + ".local.",
        s["instance"] + "." + s["type"] + ".local.",
        addresses=[socket.inet_aton(a) for a in s["addresses"]],
        port=s["port"],
        server=s["server"],
        properties={"path": "/"},
    )
    zc.register_service(info, cooperating_responders=True)
with open(sys.argv[2] + ".tmp", "w") as f:
    f.write("ready\n")
import os
os.rename(sys.argv[2] + ".tmp", sys.argv[2])
signal.signal(signal.SIGTERM, lambda *_: (zc.close(), sys.exit(0)))
while True:
    signal.pause()
