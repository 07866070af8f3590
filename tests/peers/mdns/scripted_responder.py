#!/usr/bin/python3
# A multicast DNS responder (dnslib) that answers as badly as the network can: late, in pieces,
# with malformed packets first, with a flood of instances, or (spread) with 64 instances of every
# type asked for, each on a host of 16 addresses, half of them off this network. The well-formed
# answers follow RFC 6762/6763 (PTR in the answers, SRV and A records in the additional section).
# Usage: scripted_responder.py <mode> <ready-file>; modes: late, partial, malformed, flood, spread.
# Runs inside the test's network namespace only, on loopback.
import os
import socket
import struct
import sys

from dnslib import AAAA, A, DNSHeader, DNSRecord, PTR, QTYPE, RR, SRV

mode, ready = sys.argv[1], sys.argv[2]
TYPE = "_octoprint._tcp.local."
INSTANCE = "Scripted." + TYPE
HOST = "scripted.local."
ADDR = "198.51.100.77"

s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
s.bind(("", 5353))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
             struct.pack("4s4s", socket.inet_aton("224.0.0.251"), socket.inet_aton("0.0.0.0")))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
GROUP = ("224.0.0.251", 5353)


def answer(records, additional=()):
    r = DNSRecord(DNSHeader(qr=1, aa=1, ra=0))
    for rr in records:
        r.add_answer(rr)
    for rr in additional:
        r.add_ar(rr)
    s.sendto(r.pack(), GROUP)


def ptr(instance=INSTANCE):
    return RR(TYPE, QTYPE.PTR, rdata=PTR(instance), ttl=120)


def srv(instance=INSTANCE, host=HOST, port=80):
    return RR(instance, QTYPE.SRV, rdata=SRV(0, 0, port, host), ttl=120)


def a(host=HOST, addr=ADDR):
    return RR(host, QTYPE.A, rdata=A(addr), ttl=120)


MALFORMED = [
    b"\x00\x00\x84\x00\x00\x00\x00\x01\x00\x00\x00\x00\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x78\x00\x04\x01\x02\x03\x04",
    b"\x00\x00\x84\x00\x00\x00\xff\xff\x00\x00\x00\x00",
    b"\x00\x00\x84\x00",
    os.urandom(600),
]

ptr_queries = 0
with open(ready + ".tmp", "w") as f:
    f.write("ready\n")
os.rename(ready + ".tmp", ready)
while True:
    data, sender = s.recvfrom(9000)
    try:
        q = DNSRecord.parse(data)
    except Exception:
        continue
    if q.header.qr == 1:
        continue
    for question in q.questions:
        name, qtype = str(question.qname).lower(), question.qtype
        if mode == "spread" and qtype == QTYPE.PTR and name.endswith("._tcp.local."):
            kind = name.split(".")[0][1:]
            for chunk in range(0, 64, 8):
                recs, extra = [], []
                for i in range(chunk, chunk + 8):
                    inst = "Spread %d.%s" % (i, name)
                    host = "spread-%s-%d.local." % (kind, i)
                    recs.append(RR(name, QTYPE.PTR, rdata=PTR(inst), ttl=120))
                    extra.append(RR(inst, QTYPE.SRV, rdata=SRV(0, 0, 1000 + i, host), ttl=120))
                    for j in range(8):
                        extra.append(a(host, "198.51.100.%d" % ((i * 8 + j) % 250 + 2)))
                        extra.append(a(host, "203.0.113.%d" % ((i * 8 + j) % 250 + 2)))
                answer(recs, extra)
            continue
        if qtype == QTYPE.PTR and name == TYPE.lower():
            ptr_queries += 1
            if mode == "late" and ptr_queries == 1:
                continue  # the first question goes unanswered
            if mode == "partial":
                answer([ptr()])
            elif mode == "malformed":
                for m in MALFORMED:
                    s.sendto(m, GROUP)
                answer([ptr()], [srv(), a(), RR(HOST, QTYPE.AAAA, rdata=AAAA("2001:db8::7"), ttl=120)])
            elif mode == "flood":
                for chunk in range(0, 200, 20):
                    recs, extra = [], []
                    for i in range(chunk, chunk + 20):
                        inst = "Flood %d.%s" % (i, TYPE)
                        recs.append(ptr(inst))
                        extra += [srv(inst, "flood%d.local." % i, 80), a("flood%d.local." % i, "198.51.100.%d" % (i % 250 + 2))]
                    answer(recs, extra)
            else:
                answer([ptr()], [srv(), a()])
        elif qtype == QTYPE.SRV and mode == "partial" and name == INSTANCE.lower():
            answer([srv()])
        elif qtype == QTYPE.A and mode == "partial" and name == HOST.lower():
            answer([a()])
