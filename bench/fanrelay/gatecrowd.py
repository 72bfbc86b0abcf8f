#!/usr/bin/env python3
# How soon a real encoder is served behind a crowd of gate connections that never finish a head: idle
# ones and ones that drip a head a byte a second. ffmpeg pushes; one viewer waits for the stream head
# and the encoder's first whole tag.
#
# Usage: python3 bench/fanrelay/gatecrowd.py [build folder=build-fan-rel] [idle=1000] [dripping=0]
import os
import resource
import socket
import subprocess
import sys
import threading
import time

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
build = os.path.join(root, sys.argv[1] if len(sys.argv) > 1 else "build-fan-rel")
idle_count = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
drip_count = int(sys.argv[3]) if len(sys.argv) > 3 else 0

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


gate, port = free_port(), free_port()
relay = subprocess.Popen([os.path.join(build, "bin", "fanrelay"), "-gate", str(gate), "-port", str(port)],
                         stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
time.sleep(0.5)
idle = [socket.create_connection(("127.0.0.1", gate)) for _ in range(idle_count)]
drip = [socket.create_connection(("127.0.0.1", gate)) for _ in range(drip_count)]
# The engine's 49-byte head: FLV header, PreviousTagSize0, an onMetaData tag of 21 bytes.
head = (b"FLV\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00\x12\x00\x00\x15" + b"\x00" * 6 +
        b"\x02\x00\x0aonMetaData\x08\x00\x00\x00\x00\x00\x00\x09" + b"\x00\x00\x00\x20")
stop = False


def dripper():
    for i in range(len(head)):
        if stop:
            return
        for s in drip:
            try:
                s.send(head[i:i + 1])
            except OSError:
                pass
        time.sleep(1)


threading.Thread(target=dripper, daemon=True).start()
time.sleep(1.5)
viewer = socket.create_connection(("127.0.0.1", port))
time.sleep(0.3)
start = time.time()
encoder = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i",
                            "testsrc=size=320x240:rate=25", "-t", "3", "-c:v", "libx264", "-preset", "ultrafast",
                            "-bf", "0", "-f", "flv", "tcp://127.0.0.1:%d" % gate])
viewer.settimeout(60)
got = b""


def need(n):
    global got
    while len(got) < n:
        got += viewer.recv(65536)


need(13 + 11)
head_size = 13 + 11 + int.from_bytes(got[14:17], "big") + 4
need(head_size + 11)
need(head_size + 11 + int.from_bytes(got[head_size + 1:head_size + 4], "big") + 4)
print("idle=%d dripping=%d first_tag_ms=%.0f" % (idle_count, drip_count, (time.time() - start) * 1000))
stop = True
encoder.wait()
relay.stdin.write(b"q\n")
relay.stdin.flush()
relay.wait(timeout=60)
