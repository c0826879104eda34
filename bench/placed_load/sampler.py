"""When to read the clocks: on time, just after a scheduler tick, and at the
ends of busy phases; and what share of a limit the readings make."""

import os
import time

from . import clocks

POLL_S = 0.001
# Twice the poll: what a read on time comes within of the one before it.
EDGE_GAP_S = 2 * POLL_S
TICK_MARGIN_NS = 200000


def still_seconds():
    """How long the program's CPU clock stands still at a busy phase's edge:
    the one rule that the tests read from the same file."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "busy_phase_edge")
    with open(path) as rule:
        return float(next(line for line in rule if not line.startswith("#")))


BUSY_PHASE_STILL_S = still_seconds()


def raise_sampler():
    """SCHED_FIFO for the sampler alone; a line that says what it got."""
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO | os.SCHED_RESET_ON_FORK, os.sched_param(50))
        return "sampler: SCHED_FIFO 50 with SCHED_RESET_ON_FORK (what it starts runs as SCHED_OTHER)"
    except (OSError, AttributeError) as error:
        return (f"sampler: NOT raised ({error}); it ran at normal priority, so its samples "
                "may come late while the processors are busy")


class Sampler:
    def __init__(self, hz):
        self.tick_s = 1.0 / hz
        self.lateness = []

    def wait_until(self, moment):
        time.sleep(max(0.0, moment - time.monotonic()))

    def fresh_read(self, pids):
        """(time, {pid: cpu ns}) read just after a scheduler tick. A thread
        running on another CPU adds its time to the clock only at that CPU's
        tick, so between ticks the clock lags by the time since the tick for
        every running thread. The ticks of all CPUs fall together on
        multiples of the tick period of the monotonic clock."""
        tick_ns = round(self.tick_s * 1e9)
        next_tick = (time.monotonic_ns() // tick_ns + 1) * tick_ns
        self.wait_until((next_tick + TICK_MARGIN_NS) / 1e9)
        values = clocks.cpu_ns(pids)
        return time.monotonic(), values

    def busy_end(self, root, give_up_after):
        """(time, {pid: cpu ns}) at the first end of a busy phase: the first read
        showing a value that then stands still for longer than
        BUSY_PHASE_STILL_S (a sleeping thread's time is complete). Only
        where that read came within EDGE_GAP_S of the one before it, so that
        the moment is known: a sampler held back (its CPU stolen) would
        date the edge late. None when none comes in time."""
        pids = clocks.tree(root)
        deadline = time.monotonic() + give_up_after
        values = clocks.cpu_ns(pids)
        read_at = seen_at = time.monotonic()
        moved = False
        while time.monotonic() < deadline:
            self.wait_until(time.monotonic() + POLL_S)
            now_values = clocks.cpu_ns(pids)
            now = time.monotonic()
            if sum(now_values.values()) != sum(values.values()):
                values, seen_at, moved = now_values, now, now - read_at <= EDGE_GAP_S
            elif moved and now - seen_at > BUSY_PHASE_STILL_S:
                return seen_at, values
            read_at = now
        return None

    def window(self, root, seconds, cpus):
        """The edges, the one-second samples of one window, and the window's
        share of user time in the processes' own time and each CPU's share
        of work; the machine's figures are those of the CPUs numbered in
        cpus."""
        start = self.busy_end(root, 2.5)
        edges = "cycle"
        pids = clocks.tree(root)
        if start is None:
            edges = "nominal"
            start = self.fresh_read(pids)
        start_time, start_cpu = start
        start_stat = clocks.machine_times(cpus)
        start_modes = clocks.mode_ticks(pids)
        start_by_cpu = clocks.cpu_times(cpus)
        samples = []
        before_time, before_cpu, before_stat = start_time, start_cpu, start_stat
        for second in range(1, seconds + 1):
            target = start_time + second
            self.wait_until(target)
            self.lateness.append(time.monotonic() - target)
            after_time, after_cpu = self.fresh_read(pids)
            after_stat = clocks.machine_times(cpus)
            samples.append((after_time - before_time, clocks.cpu_delta(after_cpu, before_cpu),
                            [a - b for a, b in zip(after_stat, before_stat)]))
            before_time, before_cpu, before_stat = after_time, after_cpu, after_stat
            pids = clocks.tree(root)
        end = self.busy_end(root, 2.5) if edges == "cycle" else None
        if end is None:
            edges = "nominal"
            end = (before_time, before_cpu)
        end_time, end_cpu = end
        end_stat = clocks.machine_times(cpus)
        user = clocks.user_share(clocks.mode_ticks(pids), start_modes)
        work = clocks.work_shares(clocks.cpu_times(cpus), start_by_cpu, end_stat[0] - start_stat[0])
        whole = (end_time - start_time, clocks.cpu_delta(end_cpu, start_cpu),
                 [a - b for a, b in zip(end_stat, start_stat)])
        return edges, whole, samples, pids, user, work


def shares(elapsed_s, own_ns, stat_delta, limit, cpus):
    """(own, steal, machine busy, other), in percent; cpus is how many CPUs
    stat_delta sums. own is the program's CPU time as a share of its limit,
    the load it placed. steal is its part of the steal of those CPUs, on the
    same scale, in proportion to its part of the time that ran there: what a
    meter that counts steal as busy adds to own."""
    stat_seconds, idle, steal = stat_delta
    if stat_seconds <= 0:
        return None
    all_ns = elapsed_s * cpus * 1e9
    busy_ns = max(0.0, 1 - clocks.share_of_time(idle, stat_seconds, cpus)) * all_ns
    steal_ns = clocks.share_of_time(steal, stat_seconds, cpus) * all_ns
    worked_ns = busy_ns - steal_ns
    own_steal_ns = steal_ns * min(1.0, own_ns / worked_ns) if worked_ns > 0 else 0.0
    capacity_ns = elapsed_s * limit * 1e9
    machine = 100 * busy_ns / all_ns
    other = 100 * (busy_ns - own_ns - own_steal_ns) / all_ns
    return 100 * own_ns / capacity_ns, 100 * own_steal_ns / capacity_ns, machine, other
