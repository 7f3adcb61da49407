#!/usr/bin/env python3
"""bench_smoke: runs bench.py on its tiny board and checks that it printed the
whole table and wrote the same rows as CSV. Arguments after the script's own
are passed to bench.py; --csv must be among them."""

import csv
import os
import re
import subprocess
import sys


def fail(message, output=""):
    print("bench_smoke: " + message)
    if output:
        print(output)
    sys.exit(1)


def main():
    arguments = sys.argv[1:]
    csv_path = arguments[arguments.index("--csv") + 1]
    if os.path.exists(csv_path):
        os.remove(csv_path)
    bench = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bench.py")
    result = subprocess.run([sys.executable, bench, "--smoke"] + arguments, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    output = result.stdout
    if result.returncode != 0:
        fail("bench.py exited %d" % result.returncode, output)

    # The smoke run never makes a file system of its own, root or not.
    if not output.startswith("File system: the floor shares the disk ("):
        fail("the first line does not say that the floor shares the disk", output)

    number = r"\d+\.\d+"
    for measure in ("pack", "analysis", "sweep"):
        row = re.search(r"^%s .* (%s) +(%s) +(%s) +\d\.\d\d (ok|MISSED)$" % (measure, number, number, number),
                        output, re.M)
        if not row:
            fail("no timing row for %s" % measure, output)
        program, baseline, ratio = (float(v) for v in row.groups()[:3])
        # The times are printed to 0.1 ms and the ratio to 0.01.
        low = (program - 0.00005) / (baseline + 0.00005) - 0.005
        high = (program + 0.00005) / max(baseline - 0.00005, 1e-9) + 0.005
        if program <= 0 or baseline <= 0 or not low <= ratio <= high:
            fail("the %s row does not add up" % measure, output)
    memory = re.findall(r"^smoke +.*\((pack|analysis|sweep)\) +(\d+) +8192 (ok|MISSED)$", output, re.M)
    if sorted(m[0] for m in memory) != ["analysis", "pack", "sweep"]:
        fail("memory rows missing", output)
    growth = re.findall(r"^(1/8|1/4|1/2|1/1) +\d+ +%s +%s +%s +%s +%s +%s$" % ((number,) * 6), output, re.M)
    if growth != ["1/8", "1/4", "1/2", "1/1"]:
        fail("growth rows missing", output)

    if not os.path.exists(csv_path):
        fail("no CSV at %s" % csv_path, output)
    with open(csv_path, newline="") as f:
        rows = list(csv.DictReader(f))
    sections = [(r["section"], r["item"]) for r in rows]
    for measure in ("pack", "analysis", "sweep"):
        if sections.count(("time", measure)) != 1 or sections.count(("memory", measure)) != 1:
            fail("CSV lacks the %s rows" % measure, output)
    if len([s for s in sections if s[0] == "growth"]) != 8:
        fail("CSV lacks the growth rows", output)
    for r in rows:
        if r["section"] == "memory" and int(r["peak_rss_kib"]) <= 0:
            fail("CSV memory figure is not a size", output)
    print(output)
    print("bench_smoke: table and CSV complete")


if __name__ == "__main__":
    main()
