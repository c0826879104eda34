"""What is made of the figures: the tables, the ratios of steadyload's to the
other tools', the progress lines and the CSV of every one-second sample."""

import csv
import sys

COLUMNS = ("rate | own CPU % | error (pts) | sigma 1 s (pts) | sigma 5 s (pts) | user % | steal % "
           "| machine % | per-CPU spread % | other % | window (s) | threads | peak RSS (MiB) | start-up (ms) |")
FIGURE_COLUMNS = 14


def describe(value, form):
    return "n/a" if value is None else format(value, form)


def spread(lowest_highest):
    return "n/a" if lowest_highest is None else f"{lowest_highest[0]:.1f} to {lowest_highest[1]:.1f}"


def is_steadyload(tool):
    return tool.split()[0] == "steadyload"


def row(result, labels):
    window = f"{result['window']:.3f}" + ("" if result["edges"] == "cycle" else "*")
    return (f"| {' | '.join(labels)} | {result['rate']} | {result['own']:.3f} | {result['error']:+.3f} "
            f"| {result['sigma1']:.3f} | {describe(result['sigma5'], '.3f')} | {describe(result['user'], '.2f')} "
            f"| {result['steal']:.3f} | {result['machine']:.3f} | {spread(result['spread'])} "
            f"| {result['other']:+.3f} | {window} "
            f"| {result['threads']} | {result['rss_mib']:.2f} | {describe(result['startup_ms'], '.1f')} |")


def case_label(result):
    return f"{result['case']} ({result['limit']:g} CPUs)"


def host_table(results):
    lines = ["| tool | " + COLUMNS, "|---" + "|---:" * FIGURE_COLUMNS + "|"]
    lines += [row(result, [result["tool"]]) for result in results]
    return "\n".join(lines)


def limits_table(results):
    lines = ["| tool | case (limit) | " + COLUMNS, "|---|---" + "|---:" * FIGURE_COLUMNS + "|"]
    lines += [row(result, [result["tool"], case_label(result)]) for result in results]
    return "\n".join(lines)


def ratio(mine, theirs):
    if theirs is None or theirs == 0:
        return "n/a"
    value = mine / theirs
    return f"{value:.3f}" if value < 10 else f"{value:.1f}"


def ratio_table(results):
    """steadyload's |error|, per-second sigma and peak RSS over each other
    tool's, case by case and rate by rate; None without another tool."""
    others = list(dict.fromkeys(r["tool"] for r in results if not is_steadyload(r["tool"])))
    if not others:
        return None
    groups = {}
    for result in results:
        groups.setdefault((result["case"], result["rate"]), []).append(result)
    figures = [("abs. error", lambda r: abs(r["error"])), ("sigma 1 s", lambda r: r["sigma1"]),
               ("peak RSS", lambda r: r["rss_mib"])]
    header = "| case | rate | steadyload | " + " | ".join(
        f"{name} / {other}" for name, _ in figures for other in others) + " |"
    lines = [header, "|---|---:|---" + "|---:" * (len(figures) * len(others)) + "|"]
    for (case, rate), group in groups.items():
        by_tool = {r["tool"]: r for r in group}
        for mine in (r for r in group if is_steadyload(r["tool"])):
            cells = []
            for _, figure in figures:
                for other in others:
                    theirs = by_tool.get(other)
                    cells.append(ratio(figure(mine), figure(theirs) if theirs else None))
            lines.append(f"| {case} | {rate} | {mine['tool']} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def write_csv(path, results, run_lines):
    """Every one-second sample, after lines of '# ' that say when and where the run was."""
    with open(path, "w", newline="") as out:
        for line in run_lines:
            out.write(f"# {line}\n")
        writer = csv.writer(out)
        writer.writerow(["tool", "case", "limit_cpus", "rate", "second", "own_pct",
                         "steal_pct", "machine_pct", "other_pct"])
        for result in results:
            for sample in result["samples"]:
                writer.writerow([result["tool"], result["case"], f"{result['limit']:g}", result["rate"],
                                 sample["second"],
                                 *(f"{sample[key]:.4f}" for key in
                                   ("own", "steal", "machine", "other"))])


def progress(result, step, steps):
    where = result["tool"] if result["case"] == "host" else f"{result['tool']} in {result['case']}"
    print(f"[{step}/{steps}] rate {result['rate']}: {where} own CPU {result['own']:.3f} % "
          f"({result['error']:+.3f}), sigma 1 s {result['sigma1']:.3f}, user {describe(result['user'], '.2f')} %, "
          f"other {result['other']:+.3f} %, "
          f"machine busy {result['pause_busy']:.2f} % in the pause before", file=sys.stderr, flush=True)
