"""One measured case: a pause, the start, a warm-up, a window, the stop."""

import statistics
import subprocess
import time
from dataclasses import dataclass
from typing import Callable, List

from . import clocks
from .sampler import POLL_S, shares

# Threads are counted every millisecond while they start, then more loosely
# for the rest of the warm-up, so that a slow start is still timed.
CLOSE_COUNT_S = 0.5
LOOSE_COUNT_S = 0.02


class CaseFailed(Exception):
    """One case could not be measured; the others still can."""


@dataclass(frozen=True)
class Job:
    """One case to measure: a tool at a rate, with a limit of `limit`
    processors (a CPU set's count or a quota), on the CPUs numbered in cpus;
    run() makes what starts and stops it (a HostRun, QuotaRun or
    ContainerRun)."""
    tool: str
    case: str
    limit: float
    rate: int
    cpus: List[int]
    run: Callable[[], object]


def measure(sampler, job, settings):
    """Runs the job with the settings' pause, warm-up and window (in
    seconds: baseline, warmup, window); its figures and its one-second
    samples."""
    tool, case, rate, limit = job.tool, job.case, job.rate, job.limit
    run = job.run()
    pause_busy = clocks.pause(settings.baseline)
    own_cpu_before = time.process_time()

    started = time.monotonic()
    try:
        root = run.start()
    except (OSError, subprocess.CalledProcessError) as error:
        raise CaseFailed(f"{tool} in {case} at {rate} did not start: {error}"
                         + (f": {error.stderr.strip()}" if getattr(error, "stderr", None) else "")) from error
    try:
        counts = []
        warm_until = started + settings.warmup
        while time.monotonic() < warm_until and not run.ended():
            counts.append((time.monotonic(), clocks.thread_count(clocks.tree(root))))
            step = POLL_S if time.monotonic() < started + CLOSE_COUNT_S else LOOSE_COUNT_S
            sampler.wait_until(min(warm_until, time.monotonic() + step))
        counts.append((time.monotonic(), clocks.thread_count(clocks.tree(root))))
        if run.ended():
            raise CaseFailed(run.describe_end())
        edges, whole, samples, pids, user, work = sampler.window(root, settings.window, job.cpus)
        threads = clocks.thread_count(pids)
        rss_kib = clocks.peak_rss_kib(pids)
        if run.ended():
            raise CaseFailed(run.describe_end())
    finally:
        run.stop()
    kept = counts[-1][1]
    startup_ms = next((1000 * (moment - started) for moment, count in counts if count >= kept), None)

    own, steal, machine, other = shares(*whole[:3], limit, len(job.cpus))
    per_second = []
    for second, (elapsed, own_ns, stat_delta) in enumerate(samples, 1):
        figures = shares(elapsed, own_ns, stat_delta, limit, len(job.cpus))
        per_second.append({"second": second, "own": figures[0], "steal": figures[1],
                           "machine": figures[2], "other": figures[3]})
    own_series = [sample["own"] for sample in per_second]
    five = [statistics.fmean(own_series[i:i + 5]) for i in range(len(own_series) - 4)]
    return {
        "tool": tool, "case": case, "rate": rate, "limit": limit, "edges": edges,
        "window": whole[0], "own": own, "error": own - rate,
        "sigma1": statistics.stdev(own_series),
        "sigma5": statistics.stdev(five) if len(five) >= 2 else None,
        "steal": steal, "machine": machine, "other": other, "user": user,
        "spread": (min(work.values()), max(work.values())) if work else None,
        "threads": threads, "rss_mib": rss_kib / 1024, "startup_ms": startup_ms,
        "pause_busy": pause_busy, "sampler_cpu_s": time.process_time() - own_cpu_before,
        "samples": per_second,
    }
