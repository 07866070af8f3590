#!/usr/bin/python3
# A Modbus TCP server (pymodbus, a full implementation of the Modbus Application Protocol v1.1b3)
# with a few holding registers, on a given address and port 502 as PLCs and gateways use.
# Usage: modbus_tcp_server.py <host> <port> <ready-file>. Runs inside a test's network namespace.
import os
import sys
import threading

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartTcpServer

host, port, ready = sys.argv[1], int(sys.argv[2]), sys.argv[3]
store = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, [3] * 100))
context = ModbusServerContext(slaves=store, single=True)


def mark_ready():
    import socket
    import time
    for _ in range(500):
        try:
            socket.create_connection((host, port), timeout=0.2).close()
            break
        except OSError:
            time.sleep(0.02)
    with open(ready + ".tmp", "w") as f:
        f.write("ready\n")
    os.rename(ready + ".tmp", ready)


threading.Thread(target=mark_ready, daemon=True).start()
StartTcpServer(context=context, address=(host, port))
