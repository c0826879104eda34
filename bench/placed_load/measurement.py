"""One measured case: a pause, the start, a warm-up, a window, the stop."""

import statistics
import subprocess
import time

from . import clocks
from .sampler import POLL_S, shares

# Threads are counted every millisecond while they start, then more loosely
# for the rest of the warm-up, so that a slow start is still timed.
CLOSE_COUNT_S = 0.5
LOOSE_COUNT_S = 0.02


class CaseFailed(Exception):
    """One case could not be measured; the others still can."""


def measure(sampler, tool, case, run, rate, limit, arguments, cpus, steal_placed):
    """Runs one case, in which the tool may run on the CPUs numbered in
    cpus; its figures and its one-second samples."""
    pause_busy = clocks.pause(arguments.baseline)
    own_cpu_before = time.process_time()

    started = time.monotonic()
    try:
        root = run.start()
    except (OSError, subprocess.CalledProcessError) as error:
        raise CaseFailed(f"{tool} in {case} at {rate} did not start: {error}"
                         + (f": {error.stderr.strip()}" if getattr(error, "stderr", None) else "")) from error
    try:
        counts = []
        warm_until = started + arguments.warmup
        while time.monotonic() < warm_until and not run.ended():
            counts.append((time.monotonic(), clocks.thread_count(clocks.tree(root))))
            step = POLL_S if time.monotonic() < started + CLOSE_COUNT_S else LOOSE_COUNT_S
            sampler.wait_until(min(warm_until, time.monotonic() + step))
        counts.append((time.monotonic(), clocks.thread_count(clocks.tree(root))))
        if run.ended():
            raise CaseFailed(run.describe_end())
        edges, whole, samples, pids = sampler.window(root, rate, arguments.window, cpus)
        threads = clocks.thread_count(pids)
        rss_kib = clocks.peak_rss_kib(pids)
        if run.ended():
            raise CaseFailed(run.describe_end())
    finally:
        run.stop()
    kept = counts[-1][1]
    startup_ms = next((1000 * (moment - started) for moment, count in counts if count >= kept), None)

    placed, own, steal, machine, other = shares(*whole[:3], limit, len(cpus), steal_placed)
    per_second = []
    for second, (elapsed, own_ns, stat_delta) in enumerate(samples, 1):
        figures = shares(elapsed, own_ns, stat_delta, limit, len(cpus), steal_placed)
        per_second.append({"second": second, "placed": figures[0], "own": figures[1],
                           "steal": figures[2], "machine": figures[3], "other": figures[4]})
    placed_series = [sample["placed"] for sample in per_second]
    five = [statistics.fmean(placed_series[i:i + 5]) for i in range(len(placed_series) - 4)]
    return {
        "tool": tool, "case": case, "rate": rate, "limit": limit, "edges": edges,
        "window": whole[0], "placed": placed, "error": placed - rate,
        "sigma1": statistics.stdev(placed_series),
        "sigma5": statistics.stdev(five) if len(five) >= 2 else None,
        "own": own, "steal": steal, "machine": machine, "other": other,
        "threads": threads, "rss_mib": rss_kib / 1024, "startup_ms": startup_ms,
        "pause_busy": pause_busy, "sampler_cpu_s": time.process_time() - own_cpu_before,
        "samples": per_second,
    }
