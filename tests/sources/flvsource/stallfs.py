#!/usr/bin/python3
"""A file system that stops answering, as a network file system whose server went away does: it
serves one file, stall.flv, whose first HEAD bytes are those of SOURCE, and a read of anything past them
never returns. Mounted on MOUNTPOINT (FUSE) until the process ends.

    stallfs.py SOURCE HEAD MOUNTPOINT
"""
import errno
import stat
import sys
import threading

from fusepy import FUSE, FuseOSError, Operations

source, head, mountpoint = sys.argv[1], int(sys.argv[2]), sys.argv[3]
with open(source, "rb") as f:
    data = f.read()
name = "/stall.flv"
never = threading.Event()


class Stalling(Operations):
    def getattr(self, path, fh=None):
        if path == "/":
            return {"st_mode": stat.S_IFDIR | 0o755, "st_nlink": 2}
        if path == name:
            return {"st_mode": stat.S_IFREG | 0o444, "st_nlink": 1, "st_size": len(data)}
        raise FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        return [".", "..", name[1:]]

    def read(self, path, size, offset, fh):
        if offset >= head:
            never.wait()
        return data[offset:min(offset + size, head)]


FUSE(Stalling(), mountpoint, foreground=True, nothreads=False, direct_io=True)
