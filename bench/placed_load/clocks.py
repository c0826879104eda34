"""What the kernel accounted: the machine's CPU time, each process's CPU
clock, the processes a command grew into, their memory and threads."""

import gzip
import os
import platform
import time


def kernel_hz():
    """The scheduler tick rate, from the kernel's configuration; 100 when unknown."""
    sources = [("/proc/config.gz", gzip.open), (f"/boot/config-{platform.release()}", open)]
    for path, opener in sources:
        try:
            with opener(path, "rt") as config:
                for line in config:
                    if line.startswith("CONFIG_HZ="):
                        return int(line.split("=")[1])
        except OSError:
            continue
    return 100


# The unit of /proc/stat's times.
USER_HZ = os.sysconf("SC_CLK_TCK")


def machine_times(cpus=None):
    """(when, idle, steal): the monotonic time of the reading, in seconds,
    and the idle and steal time in clock ticks summed over the CPUs
    numbered in cpus, or over every CPU."""
    by_cpu = cpu_times(cpus).values()
    return (time.monotonic(),) + tuple(sum(times[field] for times in by_cpu) for field in range(2))


def cpu_times(cpus=None):
    """{cpu: (idle, steal)} in clock ticks, for each CPU numbered in cpus,
    or for every CPU."""
    found = {}
    with open("/proc/stat") as stat:
        for line in stat:
            words = line.split()
            if not words or not words[0].startswith("cpu"):
                break
            name = words[0][3:]
            if name and (cpus is None or int(name) in cpus):
                ticks = [int(word) for word in words[1:9]]
                found[int(name)] = (ticks[3] + ticks[4], ticks[7])
    return found


def share_of_time(ticks, seconds, cpus=1):
    """The share of the time of `cpus` CPUs over `seconds` that `ticks` of
    their idle or steal time in /proc/stat make, 0 to 1. The kernel books a
    CPU's busy time by what runs at each tick, which misses or doubles a
    load whose phases keep step with the tick, but its idle time to the
    nanosecond: busy is what the wall clock leaves of the idle time."""
    return ticks / (seconds * USER_HZ * cpus) if seconds > 0 else 0.0


def work_shares(after, before, seconds):
    """{cpu: percent of its time that ran work, busy less steal} between
    two cpu_times() readings `seconds` apart, for each CPU in both."""
    return {cpu: 100 * (1 - share_of_time(idle - before[cpu][0] + steal - before[cpu][1], seconds))
            for cpu, (idle, steal) in after.items() if cpu in before and seconds > 0}


def mode_ticks(pids):
    """{pid: (user, system)} time of the whole process, in clock ticks, as
    /proc/PID/stat books it (utime and stime)."""
    ticks = {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        ticks[pid] = (int(fields[11]), int(fields[12]))
    return ticks


def user_share(after, before):
    """Percent of the processes' time between two mode_ticks() readings
    that was user time; None when they used none."""
    user = sum(u - before.get(pid, (0, 0))[0] for pid, (u, _) in after.items())
    system = sum(s - before.get(pid, (0, 0))[1] for pid, (_, s) in after.items())
    return 100 * user / (user + system) if user + system > 0 else None


def process_clock(pid):
    """The CPU-time clock of the whole process pid: CPUCLOCK_SCHED, ((~pid) << 3) | 2."""
    return ((~pid) << 3) | 2


def tree(root):
    """root and all its descendants, found through each thread's children."""
    found, queue = [], [root]
    while queue:
        pid = queue.pop()
        found.append(pid)
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for task in tasks:
            try:
                with open(f"/proc/{pid}/task/{task}/children") as children:
                    queue.extend(int(child) for child in children.read().split())
            except OSError:
                continue
    return found


def cpu_ns(pids):
    """{pid: nanoseconds of CPU time of the whole process}."""
    times = {}
    for pid in pids:
        try:
            times[pid] = time.clock_gettime_ns(process_clock(pid))
        except OSError:
            continue
    return times


def cpu_delta(after, before):
    return sum(ns - before.get(pid, 0) for pid, ns in after.items())


def peak_rss_kib(pids):
    """VmHWM summed over the processes: pages they share count in each."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as status:
                for line in status:
                    if line.startswith("VmHWM:"):
                        total += int(line.split()[1])
        except OSError:
            continue
    return total


def thread_count(pids):
    count = 0
    for pid in pids:
        try:
            count += len(os.listdir(f"/proc/{pid}/task"))
        except OSError:
            continue
    return count


def session_processes(session):
    """Process ids whose session is `session`."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[3]) == session:
            found.append(int(name))
    return found


def pause(seconds):
    """Sleeps; the machine's busy share over that time, in percent."""
    before, idle_before, _ = machine_times()
    time.sleep(seconds)
    after, idle_after, _ = machine_times()
    return 100.0 * (1 - share_of_time(idle_after - idle_before, after - before, len(cpu_times())))
