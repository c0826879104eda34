"""The plot, drawn with gnuplot: each tool's error against the rate on the
host, and its own CPU time against the asked share under each limit."""

import math
import os
import subprocess
import tempfile

# Colour and marker (open, filled) of each tool; others take the spares in turn.
STYLES = {
    "steadyload": ("#1f4e9c", 4, 5),
    "steadyload static": ("#4fa3d9", 12, 13),
    "steadyload image": ("#2ca02c", 14, 15),
    "stress-ng": ("#d62728", 6, 7),
    "stress-ng loop": ("#ff7f0e", 8, 9),
}
SPARES = [("#7b3fa0", 10, 11), ("#8c564b", 2, 3), ("#555555", 1, 3)]
# The error axis is linear within this many points of zero and logarithmic
# beyond, so that a tenth of a point and several points both show.
LINEAR_WITHIN = 0.1
TICKS = [0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 50]


def styles_for(tools):
    spares = iter(SPARES * len(tools))
    return {tool: STYLES.get(tool) or next(spares) for tool in tools}


def error_axis(results):
    reach = max([0.3] + [abs(r["error"]) + r["sigma1"] for r in results]) * 1.3
    ticks = [0] + [t for t in TICKS if t <= reach] + [-t for t in TICKS if t <= reach]
    labels = ", ".join(f'"{t:+g}" {t}' if t else '"0" 0' for t in sorted(ticks))
    return reach, labels


def plot(path, host, limits):
    tools = list(dict.fromkeys(r["tool"] for r in host + limits))
    style = styles_for(tools)
    host_tools = [tool for tool in tools if any(r["tool"] == tool for r in host)]
    with tempfile.TemporaryDirectory() as folder:
        def data(name, lines):
            file = os.path.join(folder, name)
            with open(file, "w") as out:
                out.write("\n".join(lines) + "\n")
            return file

        errors = []
        for index, tool in enumerate(host_tools):
            offset = 0.9 * (index - (len(host_tools) - 1) / 2)
            mine = [r for r in host if r["tool"] == tool]
            file = data(f"host{index}.dat",
                        [f"{r['rate'] + offset:.2f} {r['error']:.4f} {r['sigma1']:.4f}" for r in mine])
            colour, _, filled = style[tool]
            errors.append(f"'{file}' using 1:2:3 with yerrorbars pointtype {filled} pointsize 1.3 "
                          f"linewidth 2 linecolor rgb '{colour}' title '{tool}' noenhanced")
        reach, ticks = error_axis(host)
        left = f"""
set title 'Error of the own CPU time on the host, with ±1 per-second sigma'
set xlabel 'asked load (% of every CPU)'
set ylabel 'own CPU - asked (points; linear within ±{LINEAR_WITHIN:g}, logarithmic beyond)'
set nonlinear y via asinh(y/{LINEAR_WITHIN}) inverse {LINEAR_WITHIN}*sinh(y)
set xrange [-3:103]
set yrange [{-reach:.3f}:{reach:.3f}]
set ytics ({ticks})
set grid ytics xtics
set key outside right top vertical box
plot {LINEAR_WITHIN} with lines dashtype 2 linecolor 'gray50' title 'target ±{LINEAR_WITHIN:g}', \\
     -{LINEAR_WITHIN} with lines dashtype 2 linecolor 'gray50' notitle, \\
     0 with lines linecolor 'black' notitle, {', '.join(errors)}
unset nonlinear y
"""
        if not errors:
            left = "set title 'On the host: not measured in this run'\nunset key\nplot 0 notitle\n"

        cases = list(dict.fromkeys(r["case"] for r in limits))
        series = [(tool, case) for case in cases for tool in tools
                  if any(r["tool"] == tool and r["case"] == case for r in limits)]
        # The series stand side by side around each rate, so each is read
        # against the asked share drawn across the group, not the diagonal.
        spread = 1.0 * (len(series) - 1) / 2 + 0.8
        asked = sorted({r["rate"] for r in limits})
        placed = []
        if series:
            file = data("asked.dat", [f"{rate - spread} {rate} {2 * spread} 0" for rate in asked])
            placed.append(f"'{file}' using 1:2:3:4 with vectors nohead linewidth 2 dashtype 2 "
                          "linecolor 'gray40' title 'asked'")
        for index, (tool, case) in enumerate(series):
            offset = 1.0 * (index - (len(series) - 1) / 2)
            mine = [r for r in limits if r["tool"] == tool and r["case"] == case]
            file = data(f"limit{index}.dat",
                        [f"{r['rate'] + offset:.2f} {r['own']:.4f} {r['sigma1']:.4f}" for r in mine])
            colour, hollow, filled = style[tool]
            marker = hollow if cases.index(case) == 0 else filled
            placed.append(f"'{file}' using 1:2:3 with yerrorbars pointtype {marker} pointsize 1.4 "
                          f"linewidth 2 linecolor rgb '{colour}' "
                          f"title '{tool}, {case} ({mine[0]['limit']:g} CPUs)' noenhanced")
        if series:
            values = [r["own"] - r["sigma1"] for r in limits] + [r["own"] + r["sigma1"] for r in limits]
            low = math.floor((min(values + asked) - 5) / 10) * 10
            high = math.ceil((max(values + asked) + 5) / 10) * 10
            right = f"""
set title 'Under a limit: own CPU time against asked, as a share of the limit'
set xlabel 'asked share of the limit (%); the series of each rate side by side'
set ylabel 'own CPU time, share of the limit (%), ±1 per-second sigma'
set xrange [{asked[0] - spread - 4:.1f}:{asked[-1] + spread + 4:.1f}]
set xtics ({", ".join(str(rate) for rate in asked)})
set yrange [{max(low, 0)}:{min(high, 100)}]
set ytics 10
set key outside right top vertical box
set grid
plot {', '.join(placed)}
"""
        else:
            right = """
set title 'Under a limit: not measured in this run'
unset key
set xrange [0:100]
set yrange [0:100]
plot x with lines dashtype 2 linecolor 'gray50'
"""
        script = f"""
set terminal pngcairo size 1900,680 font ',11'
set output '{path}'
set multiplot layout 1,2
{left}
{right}
unset multiplot
"""
        subprocess.run(["gnuplot"], input=script, text=True, check=True)
