"""A command run here, in a session of its own, optionally in a CPU set."""

import os
import shlex
import signal
import subprocess
import sys
import tempfile
import time

from . import clocks


class HostRun:
    """argv started in a new session; with cpus, through taskset in that
    CPU set; with enter, a function the child calls before it executes."""

    def __init__(self, argv, cpus=None, enter=None):
        self.argv = ["taskset", "-c", ",".join(map(str, cpus)), *argv] if cpus else list(argv)
        self.enter = enter
        self.process = None
        self.output = None

    def start(self):
        # What it prints goes to a file, shown only when it ends early: the
        # benchmark's own output stays its tables.
        self.output = tempfile.TemporaryFile()
        self.process = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=self.output,
                                        stderr=subprocess.STDOUT, start_new_session=True,
                                        preexec_fn=self.enter)
        return self.process.pid

    def ended(self):
        return self.process.poll() is not None

    def describe_end(self):
        self.output.seek(0)
        printed = self.output.read().decode(errors="replace").strip()
        return (f"{shlex.join(self.argv)} ended early, status {self.process.returncode}"
                + (f"; it printed:\n{printed}" if printed else ""))

    def stop(self):
        """SIGTERM to the whole session; make sure nothing of it is left."""
        session = self.process.pid
        try:
            os.killpg(session, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass
        deadline = time.monotonic() + 5
        while clocks.session_processes(session) and time.monotonic() < deadline:
            time.sleep(0.05)
        left = clocks.session_processes(session)
        if left:
            os.killpg(session, signal.SIGKILL)
            sys.exit(f"bench/accuracy: processes {left} of {shlex.join(self.argv)} outlived SIGTERM "
                     "and were killed")
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.output.close()
