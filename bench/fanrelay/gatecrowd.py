#!/usr/bin/env python3
# How soon a real encoder is served behind a crowd of gate connections that never finish a head: idle
# ones, ones that drip a head a byte a second, and ones that send the 24 bytes a head begins with,
# claiming a 64 KB first tag they never send. ffmpeg pushes; one viewer (connected before the crowd)
# waits for the stream head and the encoder's first whole tag. Also told: the relay's CPU while the
# crowd sits there, and how much the relay grew.
#
# Usage: python3 bench/fanrelay/gatecrowd.py [build folder=build-fan-rel] [idle=1000] [dripping=0]
#                                            [claiming=0] [relay descriptor limit=0: as it raises it]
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
claim_count = int(sys.argv[4]) if len(sys.argv) > 4 else 0
relay_files = int(sys.argv[5]) if len(sys.argv) > 5 else 0

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def relay_limits():
    # A hard limit too, so that the relay cannot raise it: the crowd reaches it.
    if relay_files:
        resource.setrlimit(resource.RLIMIT_NOFILE, (relay_files, relay_files))


def status_kb(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def connect_all(count):
    # The connects complete in the kernel even while the relay cannot accept them (its listen queue
    # holds 4096).
    return [socket.create_connection(("127.0.0.1", gate)) for _ in range(count)]


gate, port = free_port(), free_port()
relay = subprocess.Popen([os.path.join(build, "bin", "fanrelay"), "-gate", str(gate), "-port", str(port)],
                         stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, preexec_fn=relay_limits)
time.sleep(0.5)
rss_before = status_kb(relay.pid, "VmRSS")
viewer = socket.create_connection(("127.0.0.1", port))
time.sleep(0.3)

# The 24 bytes a head begins with: FLV header, PreviousTagSize0, and the header of a script tag whose
# body and PreviousTagSize take 64 KB.
claim = (b"FLV\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00\x12" + (65536 - 4).to_bytes(3, "big") + b"\x00" * 7)
crowd_start = time.time()
claiming = connect_all(claim_count)
for s in claiming:
    s.send(claim)
idle = connect_all(idle_count)
drip = connect_all(drip_count)
crowd_ms = (time.time() - crowd_start) * 1000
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
time.sleep(1.0)
# The relay's work while the crowd sits there (at the descriptor limit when one is given).
cpu_start, wall_start = cpu_seconds(relay.pid), time.time()
time.sleep(2.0)
cpu_share = (cpu_seconds(relay.pid) - cpu_start) / (time.time() - wall_start)
open_files = len(os.listdir("/proc/%d/fd" % relay.pid))
start = time.time()
encoder = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i",
                            "testsrc=size=320x240:rate=25", "-t", "20", "-c:v", "libx264", "-preset", "ultrafast",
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
first_tag_ms = (time.time() - start) * 1000
grown_mb = (status_kb(relay.pid, "VmHWM") - rss_before) / 1024
print("idle=%d dripping=%d claiming=%d relay_files=%s crowd_connect_ms=%.0f relay_open_files=%d "
      "relay_cpu_with_crowd=%.1f%% first_tag_ms=%.0f relay_grew_mb=%.1f"
      % (idle_count, drip_count, claim_count, relay_files or "raised", crowd_ms, open_files, cpu_share * 100,
         first_tag_ms, grown_mb))
stop = True
encoder.kill()
encoder.wait()
relay.stdin.write(b"q\n")
relay.stdin.flush()
relay.wait(timeout=60)
