#!/usr/bin/python3
"""A disk that fills up while it is written, for the tests.

Mounts the folder FOLDER at MOUNTPOINT as a FUSE file system that tells the free room of a large
disk but takes only ROOM more bytes of data; a write past that writes what still fits, and the
next one fails with ENOSPC. So a program that checks the free room before it writes finds
enough, and then meets the full disk part-way, as on a network share or a thin-provisioned disk
whose free room is not what it tells. Runs in the foreground until it is unmounted.

Usage: tools/filling_disk.py FOLDER MOUNTPOINT ROOM
"""
import errno
import os
import sys

from fusepy import FUSE, FuseOSError, Operations

STAT_FIELDS = ("st_mode", "st_nlink", "st_uid", "st_gid", "st_size", "st_atime", "st_mtime",
               "st_ctime")


class FillingDisk(Operations):
    """The files of `root`, with `room` bytes left for data written through the mount."""

    def __init__(self, root, room):
        self.root = root
        self.room = room

    def _real(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def __call__(self, operation, *arguments):
        # The system's own errors go back to the caller as they are.
        try:
            return super().__call__(operation, *arguments)
        except OSError as error:
            raise FuseOSError(error.errno) from None

    def getattr(self, path, fh=None):
        state = os.lstat(self._real(path))
        return {field: getattr(state, field) for field in STAT_FIELDS}

    def statfs(self, path):
        # 4 GiB free of 8 GiB, whatever is written.
        blocks = 1 << 21
        return {"f_bsize": 4096, "f_frsize": 4096, "f_blocks": blocks, "f_bfree": blocks // 2,
                "f_bavail": blocks // 2, "f_files": 65536, "f_ffree": 32768,
                "f_favail": 32768, "f_namemax": 255}

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._real(path))

    def access(self, path, mode):
        if not os.access(self._real(path), mode):
            raise FuseOSError(errno.EACCES)

    def open(self, path, flags):
        return os.open(self._real(path), flags)

    def create(self, path, mode, fi=None):
        return os.open(self._real(path), os.O_RDWR | os.O_CREAT | os.O_EXCL, mode)

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        taken = min(len(data), self.room)
        if taken == 0:
            raise FuseOSError(errno.ENOSPC)
        done = os.pwrite(fh, data[:taken], offset)
        self.room -= done
        return done

    def truncate(self, path, length, fh=None):
        os.truncate(self._real(path), length)

    def flush(self, path, fh):
        return 0

    def fsync(self, path, datasync, fh):
        os.fsync(fh)

    def release(self, path, fh):
        os.close(fh)

    def rename(self, old, new):
        os.rename(self._real(old), self._real(new))

    def link(self, target, source):
        os.link(self._real(source), self._real(target))

    def unlink(self, path):
        os.unlink(self._real(path))

    def mkdir(self, path, mode):
        os.mkdir(self._real(path), mode)

    def rmdir(self, path):
        os.rmdir(self._real(path))

    def chmod(self, path, mode):
        os.chmod(self._real(path), mode)

    def chown(self, path, uid, gid):
        os.chown(self._real(path), uid, gid)

    def utimens(self, path, times=None):
        os.utime(self._real(path), times)


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: tools/filling_disk.py FOLDER MOUNTPOINT ROOM")
    folder, mountpoint, room = sys.argv[1], sys.argv[2], int(sys.argv[3])
    FUSE(FillingDisk(os.path.realpath(folder), room), mountpoint, foreground=True, nothreads=True)


if __name__ == "__main__":
    main()
