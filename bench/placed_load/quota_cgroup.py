"""A command run under a CPU quota, in a cgroup of the benchmark's own that
is made for the run and removed after it."""

import itertools
import os
import sys
import time

from .host_run import HostRun

PERIOD_US = 100000
_serial = itertools.count(1)


def _mounts():
    """(mount point, file system type, super options) of each mount."""
    with open("/proc/self/mountinfo") as mountinfo:
        for line in mountinfo:
            mount, _, filesystem = line.partition(" - ")
            fields = mount.split()
            kind, _source, options = filesystem.split()[:3]
            yield fields[4], kind, options.split(",")


def _own_v1_cpu_path():
    with open("/proc/self/cgroup") as groups:
        for line in groups:
            _, controllers, path = line.rstrip("\n").split(":", 2)
            if "cpu" in controllers.split(","):
                return path
    return "/"


def hierarchy():
    """((version, folder to make the group in), None), or (None, why there is
    none). cgroup v2 where its root hands the cpu controller down (a group
    beside ours, since a v2 group holding processes may have no children
    with controllers), else v1's cpu controller, below our own group."""
    mounts = list(_mounts())
    for point, kind, _options in mounts:
        if kind != "cgroup2":
            continue
        try:
            with open(os.path.join(point, "cgroup.subtree_control")) as control:
                if "cpu" in control.read().split():
                    return ("v2", point), None
        except OSError:
            continue
    for point, kind, options in mounts:
        if kind == "cgroup" and "cpu" in options:
            folder = os.path.join(point, _own_v1_cpu_path().lstrip("/"))
            if not os.path.isdir(folder):
                folder = point
            if not os.access(folder, os.W_OK):
                return None, f"cannot make a cgroup in {folder} (needs root)"
            return ("v1", folder), None
    return None, "no cgroup hierarchy with the cpu controller (v1, or v2 that hands it down)"


def _write(path, text):
    with open(path, "w") as file:
        file.write(text)


class QuotaRun(HostRun):
    """argv in a fresh cgroup whose quota is `cpus` processors."""

    def __init__(self, argv, place, cpus):
        super().__init__(argv, enter=self._join)
        self.version, self.parent = place
        self.quota_us = round(cpus * PERIOD_US)
        self.folder = None

    def _join(self):
        # In the child, before it executes: all it starts stays in the group.
        _write(os.path.join(self.folder, "cgroup.procs"), str(os.getpid()))

    def start(self):
        self.folder = os.path.join(self.parent, f"steadyload-accuracy-{os.getpid()}-{next(_serial)}")
        os.mkdir(self.folder)
        try:
            if self.version == "v2":
                _write(os.path.join(self.folder, "cpu.max"), f"{self.quota_us} {PERIOD_US}")
            else:
                _write(os.path.join(self.folder, "cpu.cfs_period_us"), str(PERIOD_US))
                _write(os.path.join(self.folder, "cpu.cfs_quota_us"), str(self.quota_us))
            return super().start()
        except BaseException:
            self._remove()
            raise

    def describe_end(self):
        return f"{super().describe_end()} (in the cgroup {self.folder})"

    def stop(self):
        try:
            super().stop()
        finally:
            self._remove()

    def _remove(self):
        # The last processes leave the group a moment after they are reaped.
        deadline = time.monotonic() + 5
        while True:
            try:
                os.rmdir(self.folder)
                return
            except FileNotFoundError:
                return
            except OSError as error:
                if time.monotonic() > deadline:
                    sys.exit(f"bench/accuracy: cannot remove the cgroup {self.folder}: {error}")
                time.sleep(0.05)
