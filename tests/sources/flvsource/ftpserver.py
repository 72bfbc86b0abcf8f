#!/usr/bin/python3
"""A loopback FTP server (pyftpdlib) for the FLV reader's tests: anonymous, read-only, serving --root.
Prints "PORT <n>" once it listens. With --stall-passive it never answers a request for a passive
data connection (PASV, EPSV)."""
import argparse
import logging

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

parser = argparse.ArgumentParser()
parser.add_argument("--root", required=True)
parser.add_argument("--stall-passive", action="store_true")
args = parser.parse_args()

logging.basicConfig(level=logging.ERROR)
authorizer = DummyAuthorizer()
authorizer.add_anonymous(args.root, perm="elr")


class Handler(FTPHandler):
    if args.stall_passive:
        def ftp_PASV(self, line):
            pass

        def ftp_EPSV(self, line):
            pass


handler = Handler
handler.authorizer = authorizer
handler.passive_ports = None
server = FTPServer(("127.0.0.1", 0), handler)
print("PORT", server.socket.getsockname()[1], flush=True)
server.serve_forever()
