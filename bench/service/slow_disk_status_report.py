#!/usr/bin/python3
"""The audio pump's tick lateness while its status report goes to a slow disk.

Mounts a pass-through FUSE file system over a temporary folder that delays
every call that changes or flushes a file (create, open, write, truncate,
flush, fsync, release) by --delay-ms, runs bench_audio_pump with
`--status-dir` on it (the benchmark compares its ticks with the report on the
slow folder against the report on tmpfs, in the same run), then unmounts and
removes the folder, also when interrupted.

Needs root (FUSE) and Debian's python3-fusepy, hence the system interpreter.
Usage: slow_disk_status_report.py --bench build/rel/bench/service/bench_audio_pump
"""

import argparse
import errno
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

try:
    import fusepy
except ImportError:
    print("slow-disk: needs Debian's python3-fusepy (apt-get install python3-fusepy)", file=sys.stderr)
    sys.exit(2)


class SlowPassThrough(fusepy.Operations):
    """Every call is passed to the backing folder; calls that write wait first."""

    def __init__(self, root, delay_s):
        self.root = root
        self.delay_s = delay_s
        self.delayed = 0
        self._counting = threading.Lock()

    def _path(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def _slow(self):
        with self._counting:
            self.delayed += 1
        time.sleep(self.delay_s)

    def getattr(self, path, fh=None):
        try:
            st = os.lstat(self._path(path))
        except OSError as exc:
            raise fusepy.FuseOSError(exc.errno)
        return {key: getattr(st, key) for key in ("st_atime", "st_ctime", "st_gid", "st_mode", "st_mtime",
                                                   "st_nlink", "st_size", "st_uid")}

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._path(path))

    def access(self, path, mode):
        if not os.access(self._path(path), mode):
            raise fusepy.FuseOSError(errno.EACCES)

    def mkdir(self, path, mode):
        os.mkdir(self._path(path), mode)

    def rmdir(self, path):
        os.rmdir(self._path(path))

    def unlink(self, path):
        self._slow()
        os.unlink(self._path(path))

    def rename(self, old, new):
        self._slow()
        os.rename(self._path(old), self._path(new))

    def chmod(self, path, mode):
        os.chmod(self._path(path), mode)

    def chown(self, path, uid, gid):
        os.chown(self._path(path), uid, gid)

    def utimens(self, path, times=None):
        os.utime(self._path(path), times)

    def create(self, path, mode, fi=None):
        self._slow()
        return os.open(self._path(path), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)

    def open(self, path, flags):
        if flags & (os.O_WRONLY | os.O_RDWR):
            self._slow()
        return os.open(self._path(path), flags)

    def read(self, path, size, offset, fh):
        os.lseek(fh, offset, os.SEEK_SET)
        return os.read(fh, size)

    def write(self, path, data, offset, fh):
        self._slow()
        os.lseek(fh, offset, os.SEEK_SET)
        return os.write(fh, data)

    def truncate(self, path, length, fh=None):
        self._slow()
        with open(self._path(path), "r+b") as f:
            f.truncate(length)

    def flush(self, path, fh):
        self._slow()
        return os.fsync(fh)

    def fsync(self, path, datasync, fh):
        self._slow()
        return os.fsync(fh)

    def release(self, path, fh):
        self._slow()
        return os.close(fh)


def wait_mounted(mount, limit_s):
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        if os.path.ismount(mount):
            return True
        time.sleep(0.05)
    return False


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bench", required=True, help="the bench_audio_pump executable (a Release build)")
    parser.add_argument("--delay-ms", type=float, default=200.0,
                        help="delay of each write, flush, fsync, open for writing and close (default 200)")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="corvel-slow-disk-")
    backing = os.path.join(work, "backing")
    mount = os.path.join(work, "mount")
    os.makedirs(backing)
    os.makedirs(mount)
    operations = SlowPassThrough(backing, args.delay_ms / 1000.0)
    # The file system runs in this process on a thread of its own; the
    # benchmark is a child, so the delay never reaches its other files.
    server = threading.Thread(target=lambda: fusepy.FUSE(operations, mount, foreground=True, nothreads=False,
                                                         allow_other=False), daemon=True)
    status = 2
    try:
        server.start()
        if not wait_mounted(mount, 10.0):
            print("slow-disk: the FUSE folder did not mount", file=sys.stderr)
            return 2
        probe = time.monotonic()
        with open(os.path.join(mount, "probe"), "w") as f:
            f.write("x")
        print("slow-disk: a small file write on the slow folder took %.0f ms (%.0f ms per call)"
              % ((time.monotonic() - probe) * 1000, args.delay_ms), flush=True)
        bench = subprocess.run([args.bench, "--status-dir", mount])
        status = bench.returncode
        print("slow-disk: %d delayed calls" % operations.delayed, flush=True)
    finally:
        subprocess.run(["umount", mount], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if os.path.ismount(mount):
            subprocess.run(["umount", "-l", mount], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        server.join(timeout=5)
        shutil.rmtree(work, ignore_errors=True)
    return status


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    sys.exit(main())
