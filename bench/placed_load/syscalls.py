"""How many system calls one worker's cycle makes: each is a kernel entry,
and its time is booked as system time. Counted by strace on a short run."""

import collections
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

# "TID name(" of a call, finished or not; a call resumed later is counted once.
CALL = re.compile(r"^(\d+) +([a-z_0-9]+)\(")


def calls_by_thread(trace):
    """{tid: [system call names in order]} from strace -f's output."""
    found = collections.defaultdict(list)
    for line in trace.splitlines():
        call = CALL.match(line)
        if call:
            found[int(call.group(1))].append(call.group(2))
    return found


def whole_cycles(calls):
    """(Counter of the calls, count of cycles) from a worker's first sleep
    to its last: each cycle's spin and the sleep that ends it, without the
    thread's start and its last, cut-off cycle."""
    sleeps = [i for i, name in enumerate(calls) if name == "clock_nanosleep"]
    if len(sleeps) < 2:
        return collections.Counter(), 0
    return collections.Counter(calls[sleeps[0] + 1:sleeps[-1] + 1]), len(sleeps) - 1


def per_worker_cycle(program, rate, seconds, cpus, preload=None):
    """A line that says how many system calls each of the program's workers
    made per cycle, over `seconds` of `program RATE 0` under strace -f, with
    the library `preload` preloaded into the program where it is given.
    Where there are two CPUs or more, the program runs on the last of cpus
    and strace on the first, so that the tracer never takes the worker's
    processor from it, which would cost the busy phase a slice more. A
    worker is a thread other than the main one; it sleeps once a cycle
    (clock_nanosleep), and its whole cycles are counted from one sleep to
    another. The main thread's checks of the limits are left out."""
    if shutil.which("strace") is None:
        return "worker system calls: not counted: strace is not installed"
    with tempfile.TemporaryDirectory() as folder:
        log = os.path.join(folder, "trace")
        placed = ["taskset", "-c", str(cpus[-1])] if len(cpus) >= 2 else []
        if preload:
            placed += ["env", f"LD_PRELOAD={preload}"]
        tracer = subprocess.Popen(["taskset", "-c", str(cpus[0]), "strace", "-f", "-qq", "-o", log, *placed,
                                   program, str(rate), "0"],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            time.sleep(seconds)
            with open(f"/proc/{tracer.pid}/task/{tracer.pid}/children") as children:
                traced = [int(child) for child in children.read().split()]
            for child in traced:
                os.kill(child, signal.SIGTERM)
            tracer.wait(timeout=10)
        finally:
            if tracer.poll() is None:
                tracer.kill()
                tracer.wait()
        with open(log) as trace:
            by_thread = calls_by_thread(trace.read())
    total, cycles, workers = collections.Counter(), 0, 0
    for tid, calls in by_thread.items():
        counted, whole = whole_cycles(calls)
        if tid in traced or not whole:
            continue
        total.update(counted)
        cycles += whole
        workers += 1
    label = f"worker system calls with {os.path.basename(preload)}" if preload else "worker system calls"
    if not cycles:
        return f"{label}: not counted: no worker ended two cycles in {seconds:g} s under strace"
    names = ", ".join(f"{name} {count / cycles:.2f}" for name, count in total.most_common())
    return (f"{label}: {sum(total.values()) / cycles:.2f} a cycle ({names}), counted by "
            f"strace -f on CPU {cpus[0]} over {seconds:g} s of {os.path.basename(program)} {rate} 0 "
            f"on CPU {cpus[-1]}: {workers} workers, {cycles} whole cycles")
