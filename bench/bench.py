#!/usr/bin/env python3
"""Benchmarks of molvarin and sellwick against the floor of the work they do.

Generates sample boards (make_board), then times, each over several runs with
the median taken and a warm page cache for program and baseline alike:

  pack      molvarin by date and count, answering Y, against copying the same
            conferences' kept bytes with cp, removing files of the sizes of
            the files they replace with rm and flushing the drive with
            sync -f, as separate processes;
  analysis  molvarin answering N, against reading exactly the bytes the
            analysis must read, in one process (bench_floor read);
  sweep     sellwick, against reading every MESSAGE file, USERS.DAT and FILDIR
            once and writing back and flushing exactly the records the sweep
            changes, in one process (bench_floor sweep);

and the peak resident memory of each program on the small and the large board,
then the growth of the packer's and the sweeper's cost over boards of 1/8, 1/4,
1/2 and 1 times the size. Prints a table and writes the same as CSV.

bench/run.sh builds the programs in release mode and runs this script.
"""

import argparse
import csv
import glob
import os
import shutil
import statistics
import subprocess
import sys
import time

PACK_DATE = "D950101"
PACK_COUNT = "1500"

# Board shapes for make_board. The default is about 1 GiB of message text
# over 101 conferences (0 to 100), 20000 users of whom 300 are killed.
DEFAULT_BOARD = dict(conferences=100, messages=2162, users=20000, killed=300, filedir=10000)
SMALL_BOARD = dict(conferences=12, messages=1200, users=2000, killed=40, filedir=1000)
SMOKE_BOARD = dict(conferences=4, messages=1100, users=300, killed=20, filedir=200)
GROWTH = [(1, 8), (1, 4), (1, 2), (1, 1)]
# Texts of mixed sizes, as message bases have: mostly short, one in ten up to
# 60000 bytes. A uniform spread up to 60000 would put too few messages into
# each conference for the packer's rules to apply.
TEXTS = ["--min-text", "0", "--max-text", "4000", "--long-every", "10", "--long-max", "60000"]

TARGETS = {"pack": 1.15, "analysis": 1.3, "sweep": 1.15}
MEMORY_LIMIT_KIB = 8 * 1024

MIB = 1024 * 1024
ARGS = None


def log(message):
    print(message, file=sys.stderr, flush=True)


def scaled(board, numerator, denominator):
    """A board of numerator/denominator times the size: fewer conferences of
    the same length (the rules need > 1000 messages in a conference), and
    users, killed users and file-directory records scaled alike."""
    if numerator == denominator:
        return dict(board)
    files = max(2, round((board["conferences"] + 1) * numerator / denominator))
    return dict(conferences=files - 1, messages=board["messages"],
                users=max(50, round(board["users"] * numerator / denominator)),
                killed=max(12, round(board["killed"] * numerator / denominator)),
                filedir=max(10, round(board["filedir"] * numerator / denominator)))


def run_checked(arguments, **options):
    result = subprocess.run(arguments, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **options)
    if result.returncode != 0:
        raise SystemExit("bench: %s failed (%d):\n%s" % (" ".join(arguments), result.returncode,
                                                         result.stderr.decode(errors="replace")))
    return result.stdout.decode()


def timed(arguments, stdin_path=None, stdout_path=os.devnull, cwd=None, env=None):
    """Runs one process through bench_spawn; returns (wall seconds, peak RSS
    in KiB). Python's own memory would count in the child's peak otherwise."""
    result = subprocess.run([ARGS.bench_spawn, stdin_path or os.devnull, stdout_path, "--"] + arguments,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=cwd, env=env)
    errors = result.stderr.decode(errors="replace")
    report = errors.strip().split("\n")[-1].split()
    if result.returncode != 0 or len(report) != 6 or report[5] != "0":
        raise SystemExit("bench: %s failed:\n%s" % (" ".join(arguments), errors))
    return float(report[1]), int(report[3])


def sync_all():
    os.sync()


def warm(paths):
    """Reads the files once, so they are in the page cache."""
    for path in paths:
        with open(path, "rb", buffering=0) as f:
            while f.read(1 << 20):
                pass


def board_files(directory):
    return sorted(p for p in glob.glob(os.path.join(directory, "*")) if os.path.isfile(p))


class Board:
    """A generated board: a pristine copy, work copies, the floor's plan."""

    def __init__(self, args, name, shape):
        self.args = args
        self.name = name
        self.shape = shape
        self.root = os.path.join(args.data, "boards", name)
        self.pristine = os.path.join(self.root, "pristine")
        self.work = os.path.join(self.root, "work")
        self.stage = os.path.join(self.root, "stage")
        self.copy = os.path.join(self.root, "copy")
        self.originals = os.path.join(self.root, "originals")
        self.plan = os.path.join(self.root, "analysis.plan")
        self.cwd = os.path.join(self.root, "cwd")
        stamp = " ".join("%s=%s" % item for item in sorted(shape.items())) + " seed=%d %s %s" % (
            args.seed, PACK_DATE, PACK_COUNT)
        stamp_path = os.path.join(self.root, "stamp")
        reuse = args.reuse and os.path.exists(stamp_path) and open(stamp_path).read() == stamp
        if not reuse:
            shutil.rmtree(self.root, ignore_errors=True)
            os.makedirs(self.stage)
            os.makedirs(self.cwd)
            log("bench: generating the %s board %s" % (name, stamp))
            arguments = [args.make_board, "--out", os.path.join(self.pristine, "c"),
                         "--seed", str(args.seed), "--stats"] + TEXTS
            for key, value in sorted(shape.items()):
                arguments += ["--" + key, str(value)]
            out = run_checked(arguments).split("\n")
            config = out[0]
            fields = out[1].split()
            self.text_bytes = int(fields[1])
            plan = run_checked([args.bench_floor, "plan", config, PACK_DATE, PACK_COUNT, self.stage,
                                self.plan]).split()
            with open(os.path.join(self.root, "facts"), "w") as f:
                f.write("%s\n%d\n%s\n" % (os.path.relpath(config, self.pristine), self.text_bytes,
                                          " ".join(plan)))
            with open(stamp_path, "w") as f:
                f.write(stamp)
        with open(os.path.join(self.root, "facts")) as f:
            relative, text_bytes, plan = f.read().split("\n")[:3]
        self.config_relative = relative
        self.main_relative = os.path.dirname(relative)
        self.text_bytes = int(text_bytes)
        plan = plan.split()
        facts = dict(zip(plan[0::2], (int(v) for v in plan[1::2])))
        self.packed = facts["packed"]
        self.kept_bytes = facts["kept_bytes"]
        self.kept_text_bytes = facts["kept_text_bytes"]
        self.analysis_bytes = facts["read_bytes"]
        self.stage_files = board_files(self.stage)
        if self.packed == 0:
            raise SystemExit("bench: the %s board has nothing to pack" % name)

    def config(self, copy):
        return os.path.join(copy, self.config_relative)

    def main_directory(self, copy):
        return os.path.join(copy, self.main_relative)

    def environment(self, copy):
        env = dict(os.environ)
        env["TALDOR_DRIVE_C"] = os.path.join(copy, "c")
        return env

    def restore_work(self, only=None):
        """Makes the work copy equal the pristine board (all of it, or the
        files whose names start with one of `only`), flushed and cached."""
        source = self.main_directory(self.pristine)
        target = self.main_directory(self.work)
        if only is None or not os.path.isdir(target):
            shutil.rmtree(self.work, ignore_errors=True)
            subprocess.run(["cp", "-a", self.pristine, self.work], check=True)
        else:
            names = [p for p in board_files(source) if os.path.basename(p).startswith(only)]
            subprocess.run(["cp", "-p", "--"] + names + [target], check=True)
        for leftover in glob.glob(os.path.join(target, "PACK_*")):
            os.remove(leftover)
        sync_all()
        warm(board_files(target))
        self.clear_log()

    def clear_log(self):
        log_path = os.path.join(self.cwd, "MOLVARIN.LOG")
        if os.path.exists(log_path):
            os.remove(log_path)

    def check_output(self, path, expected, what):
        with open(path, "rb") as f:
            text = f.read()
        if expected not in text:
            raise SystemExit("bench: %s did not end as expected; its output is in %s" % (what, path))
        return text

    def check_packed(self):
        """The packed files hold exactly the kept bytes the baseline copies."""
        target = self.main_directory(self.work)
        for staged in self.stage_files:
            packed = os.path.join(target, os.path.basename(staged))
            if os.path.getsize(packed) != os.path.getsize(staged):
                raise SystemExit("bench: %s has %d bytes after packing, %d kept were expected" % (
                    packed, os.path.getsize(packed), os.path.getsize(staged)))

    # ---------------------------------------------------------------- runs

    def pack_run(self):
        self.restore_work()
        out = os.path.join(self.root, "molvarin-pack.out")
        answer = os.path.join(self.root, "answer-y")
        with open(answer, "wb") as f:
            f.write(b"Y")
        seconds, rss = timed([self.args.molvarin, self.config(self.work), PACK_DATE, PACK_COUNT],
                             stdin_path=answer, stdout_path=out, cwd=self.cwd,
                             env=self.environment(self.work))
        self.check_output(out, b"ENDING SESSION OK", "molvarin (packing)")
        self.check_packed()
        return seconds, rss

    def pack_baseline(self):
        """Copies the kept bytes, removes files of the originals' sizes (a
        copy of them made beforehand) and flushes the drive: the least any
        pack that never overwrites the only copy does."""
        shutil.rmtree(self.copy, ignore_errors=True)
        shutil.rmtree(self.originals, ignore_errors=True)
        os.makedirs(self.copy)
        os.makedirs(self.originals)
        source = self.main_directory(self.pristine)
        originals = [os.path.join(source, os.path.basename(p)) for p in self.stage_files]
        subprocess.run(["cp", "-t", self.originals, "--"] + originals, check=True)
        doomed = board_files(self.originals)
        sync_all()
        warm(self.stage_files)
        start = time.perf_counter()
        subprocess.run(["cp", "-t", self.copy, "--"] + self.stage_files, check=True)
        subprocess.run(["rm", "--"] + doomed, check=True)
        subprocess.run(["sync", "-f", self.copy], check=True)
        return time.perf_counter() - start

    def analysis_files(self):
        """The files the analysis opens: all but the texts."""
        return [p for p in board_files(self.main_directory(self.pristine))
                if not os.path.basename(p).upper().startswith("MTEXT.")]

    def analysis_run(self):
        # Answering N changes no board file: the pristine copy serves.
        # The log is appended to run after run, as on a board.
        warm(self.analysis_files())
        out = os.path.join(self.root, "molvarin-analysis.out")
        answer = os.path.join(self.root, "answer-n")
        with open(answer, "wb") as f:
            f.write(b"N")
        seconds, rss = timed([self.args.molvarin, self.config(self.pristine), PACK_DATE, PACK_COUNT],
                             stdin_path=answer, stdout_path=out, cwd=self.cwd,
                             env=self.environment(self.pristine))
        self.check_output(out, b"Message packing aborted", "molvarin (analysis)")
        return seconds, rss

    def analysis_baseline(self):
        warm(self.analysis_files())
        seconds, _ = timed([self.args.bench_floor, "read", self.plan])
        return seconds

    def sweep_restore(self):
        self.restore_work(only=("MESSAGE.", "FILDIR", "USERS.DAT"))

    def sweep_run(self):
        self.sweep_restore()
        out = os.path.join(self.root, "sellwick.out")
        seconds, rss = timed([self.args.sellwick, self.config(self.work)], stdout_path=out,
                             cwd=self.cwd, env=self.environment(self.work))
        text = self.check_output(out, b"Sellwick OK!", "sellwick")
        self.sellwick_counts = counters(text)
        return seconds, rss

    def sweep_baseline(self):
        self.sweep_restore()
        out = os.path.join(self.root, "floor-sweep.out")
        seconds, _ = timed([self.args.bench_floor, "sweep", self.config(self.work)], stdout_path=out)
        fields = open(out).read().split()
        facts = dict(zip(fields[0::2], (int(v) for v in fields[1::2])))
        self.floor_counts = (facts["message_updates"], facts["file_updates"])
        return seconds


def counters(output):
    """The last values of sellwick's two update counters."""
    values = []
    for heading in (b"Message updates :", b"File updates    :"):
        at = output.rfind(heading)
        line = output[at:output.find(b"\r\n", at)]
        values.append(int(line.split(b"\x08")[-1].split(b":")[-1].strip() or b"0"))
    return tuple(values)


def median_runs(runs, program, baseline):
    """Alternates program and baseline runs; medians of both, peak RSS."""
    program_times, baseline_times, rss = [], [], 0
    for _ in range(runs):
        seconds, peak = program()
        program_times.append(seconds)
        rss = max(rss, peak)
        if baseline is not None:
            baseline_times.append(baseline())
    return (statistics.median(program_times),
            statistics.median(baseline_times) if baseline_times else None, rss)


def measure_board(board, runs, with_baselines=True):
    results = {}
    log("bench: %s board: packing" % board.name)
    results["pack"] = median_runs(runs, board.pack_run, board.pack_baseline if with_baselines else None)
    log("bench: %s board: analysis" % board.name)
    # Milliseconds each: more runs, for a steady median.
    results["analysis"] = median_runs(runs * 3, board.analysis_run,
                                      board.analysis_baseline if with_baselines else None)
    log("bench: %s board: sweep" % board.name)
    results["sweep"] = median_runs(runs, board.sweep_run, board.sweep_baseline if with_baselines else None)
    if with_baselines and board.sellwick_counts != board.floor_counts:
        raise SystemExit("bench: sellwick rewrote %d headers and %d file records, the floor %d and %d" % (
            board.sellwick_counts + board.floor_counts))
    return results


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--small", action="store_true",
                        help="a small, quick board (about 80 MiB of text) in place of the 1 GiB one")
    parser.add_argument("--smoke", action="store_true", help="a tiny board and one run: checks the script")
    parser.add_argument("--runs", type=int, default=None, help="runs per measure (default 5, smoke 1)")
    parser.add_argument("--growth-runs", type=int, default=None, help="runs per growth step (default 3)")
    parser.add_argument("--no-growth", action="store_true", help="skip the growth table")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--data", default=os.path.join(os.path.dirname(here), "build-benchmark", "data"),
                        help="where boards and copies go (several times the board's size)")
    parser.add_argument("--csv", default=None, help="CSV output (default DATA/bench.csv)")
    parser.add_argument("--reuse", action="store_true",
                        help="keep boards generated by an earlier run with the same shape")
    parser.add_argument("--molvarin", required=True)
    parser.add_argument("--sellwick", required=True)
    parser.add_argument("--make-board", required=True)
    parser.add_argument("--bench-floor", required=True)
    parser.add_argument("--bench-spawn", required=True)
    args = parser.parse_args()
    global ARGS
    ARGS = args
    for key in ("molvarin", "sellwick", "make_board", "bench_floor", "bench_spawn"):
        setattr(args, key, os.path.abspath(getattr(args, key)))
    args.data = os.path.abspath(args.data)
    runs = args.runs or (1 if args.smoke else 5)
    growth_runs = args.growth_runs or (1 if args.smoke else 3)
    csv_path = args.csv or os.path.join(args.data, "bench.csv")
    os.makedirs(args.data, exist_ok=True)

    if args.smoke:
        large_name, large_shape, small_shape = "smoke", SMOKE_BOARD, None
    elif args.small:
        large_name, large_shape, small_shape = "small", SMALL_BOARD, None
    else:
        large_name, large_shape, small_shape = "default", DEFAULT_BOARD, SMALL_BOARD

    large = Board(args, large_name, large_shape)
    results = measure_board(large, runs)
    memory = [(large.name, large, results)]
    if small_shape is not None:
        small = Board(args, "small", small_shape)
        memory.insert(0, ("small", small, measure_board(small, 1, with_baselines=False)))

    growth = []
    if not args.no_growth:
        for numerator, denominator in GROWTH:
            if numerator == denominator:
                board, pack, sweep = large, results["pack"][0], results["sweep"][0]
            else:
                board = Board(args, "%s-%d-%d" % (large_name, numerator, denominator),
                              scaled(large_shape, numerator, denominator))
                log("bench: growth %d/%d" % (numerator, denominator))
                pack = median_runs(growth_runs, board.pack_run, None)[0]
                sweep = median_runs(growth_runs, board.sweep_run, None)[0]
            growth.append(("%d/%d" % (numerator, denominator), board, pack, sweep))

    rows = []
    lines = []
    lines.append("")
    lines.append("Board %s: %.0f MiB of message text in %d conferences, %d users (%d killed); "
                 "packing %s %s packs %d conferences, keeping %.0f MiB of text" % (
                     large.name, large.text_bytes / MIB, large.shape["conferences"] + 1,
                     large.shape["users"], large.shape["killed"], PACK_DATE, PACK_COUNT,
                     large.packed, large.kept_text_bytes / MIB))
    lines.append("Medians of %d runs (analysis %d), warm page cache." % (runs, runs * 3))
    lines.append("")
    lines.append("%-10s %-52s %10s %10s %7s %7s" % ("measure", "baseline", "program s", "baseline s",
                                                  "ratio", "target"))
    baselines = {
        "pack": "cp kept + rm originals + sync -f (%.0f MiB)" % (large.kept_bytes / MIB),
        "analysis": "read of the scanned bytes + process (%.1f MiB)" % (large.analysis_bytes / MIB),
        "sweep": "read all, write+fsync changed records + process",
    }
    programs = {"pack": "molvarin Y", "analysis": "molvarin N", "sweep": "sellwick"}
    for key in ("pack", "analysis", "sweep"):
        program_s, baseline_s, _ = results[key]
        ratio = program_s / baseline_s
        verdict = "ok" if ratio <= TARGETS[key] else "MISSED"
        lines.append("%-10s %-52s %10.4f %10.4f %7.2f %5.2f %s" % (
            key, baselines[key], program_s, baseline_s, ratio, TARGETS[key], verdict))
        rows.append(dict(section="time", item=key, program=programs[key], board=large.name,
                         program_seconds="%.4f" % program_s, baseline_seconds="%.4f" % baseline_s,
                         ratio="%.3f" % ratio, target=TARGETS[key], verdict=verdict))
    lines.append("")
    lines.append("%-10s %-24s %14s %7s" % ("memory", "program", "peak RSS KiB", "limit"))
    for name, board, board_results in memory:
        for key in ("pack", "analysis", "sweep"):
            rss = board_results[key][2]
            verdict = "ok" if rss < MEMORY_LIMIT_KIB else "MISSED"
            lines.append("%-10s %-24s %14d %7d %s" % (name, programs[key] + " (" + key + ")", rss,
                                                      MEMORY_LIMIT_KIB, verdict))
            rows.append(dict(section="memory", item=key, program=programs[key], board=name,
                             peak_rss_kib=rss, target=MEMORY_LIMIT_KIB, verdict=verdict))
    if growth:
        lines.append("")
        lines.append("%-6s %6s %9s %9s %10s %10s %10s %10s" % (
            "growth", "confs", "text MiB", "kept MiB", "pack s", "ms/MiB", "sweep s", "ms/MiB"))
        for label, board, pack, sweep in growth:
            kept = board.kept_text_bytes / MIB
            text = board.text_bytes / MIB
            lines.append("%-6s %6d %9.1f %9.1f %10.3f %10.2f %10.3f %10.2f" % (
                label, board.shape["conferences"] + 1, text, kept, pack, 1000 * pack / kept, sweep,
                1000 * sweep / text))
            rows.append(dict(section="growth", item=label, board=board.name, program="molvarin Y",
                             program_seconds="%.4f" % pack, text_mib="%.1f" % text,
                             kept_text_mib="%.1f" % kept, ms_per_mib="%.3f" % (1000 * pack / kept)))
            rows.append(dict(section="growth", item=label, board=board.name, program="sellwick",
                             program_seconds="%.4f" % sweep, text_mib="%.1f" % text,
                             kept_text_mib="%.1f" % text, ms_per_mib="%.3f" % (1000 * sweep / text)))
        lines.append("(ms/MiB: the packer per MiB of kept text, the sweeper per MiB of text, all of "
                     "which it keeps)")
    print("\n".join(lines))
    fields = ["section", "item", "program", "board", "program_seconds", "baseline_seconds", "ratio",
              "target", "verdict", "peak_rss_kib", "text_mib", "kept_text_mib", "ms_per_mib"]
    with open(csv_path, "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=fields)
        writer.writeheader()
        writer.writerows(rows)
    print("\nCSV: %s" % csv_path)


if __name__ == "__main__":
    main()
