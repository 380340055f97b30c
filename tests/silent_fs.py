#!/usr/bin/env python3
"""A FUSE file system that a user owns and that never answers a request: what a user can mount
on their own store's folder to hold whoever reads it. Run as root, which mounts it (so that no
setuid helper has to know the user), then becomes the user for good and serves it: the kernel's
first request is answered, every later one is read and left unanswered, so that whoever made it
waits in the kernel until this process ends.
Usage: silent_fs.py MOUNTPOINT UID GID"""
import ctypes
import os
import struct
import sys

mountpoint, uid, gid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
fd = os.open("/dev/fuse", os.O_RDWR)
options = f"fd={fd},rootmode=40000,user_id={uid},group_id={gid}".encode()
libc = ctypes.CDLL(None, use_errno=True)
MS_NOSUID, MS_NODEV = 2, 4
if libc.mount(b"silent", mountpoint.encode(), b"fuse", MS_NOSUID | MS_NODEV, options) != 0:
    sys.exit(f"silent_fs: mount {mountpoint}: {os.strerror(ctypes.get_errno())}")
os.setgroups([gid])
os.setresgid(gid, gid, gid)
os.setresuid(uid, uid, uid)
FUSE_INIT = 26
while True:
    request = os.read(fd, 1 << 20)
    length, opcode, unique = struct.unpack_from("<IIQ", request)
    if opcode == FUSE_INIT:
        # Version 7.22's reply: major, minor, max_readahead, flags, max_background,
        # congestion_threshold, max_write.
        body = struct.pack("<IIIIHHI", 7, 22, 65536, 0, 16, 12, 65536)
        os.write(fd, struct.pack("<IiQ", 16 + len(body), 0, unique) + body)
