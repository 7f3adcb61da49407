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

on two board shapes: the default one (2162 messages a conference) and a long
one (10000 messages a conference); the flushes a pack makes; the peak resident
memory of each program on the small and the large boards; then the growth of
the packer's and the sweeper's cost over boards of 1/8, 1/4, 1/2 and 1 times
the default size. Prints a table and writes the same as CSV.

The floor of the pack ends with sync -f, which flushes a whole file system. Run
as root with losetup, the benchmark therefore makes an ext4 file system of its
own on a loop device with direct I/O, backed by a file under --data, puts the
boards there and removes it all afterwards; otherwise (or with --shared-disk)
the boards share the disk with the rest of the machine, and the first line of
the output says so.

bench/run.sh builds the programs in release mode and runs this script.
"""

import argparse
import csv
import glob
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time

PACK_DATE = "D950101"
PACK_COUNT = "1500"

# Texts of mixed sizes, as message bases have: mostly short, one in ten up to
# 60000 bytes. A uniform spread up to 60000 would put too few messages into
# each conference for the packer's rules to apply.
TEXTS = dict(min_text=0, max_text=4000, long_every=10, long_max=60000)
# Shorter texts for the long conferences, so that their board stays near the
# default one's size (1.2 GiB).
LONG_TEXTS = dict(min_text=0, max_text=1500, long_every=20, long_max=20000)

# Board shapes for make_board. The default is about 1 GiB of message text
# over 101 conferences (0 to 100), 20000 users of whom 300 are killed; the
# long one has as many conferences of 10000 messages, whose date scans run
# three times as far.
DEFAULT_BOARD = dict(conferences=100, messages=2162, users=20000, killed=300, filedir=10000, **TEXTS)
LONG_BOARD = dict(conferences=100, messages=10000, users=20000, killed=300, filedir=10000, **LONG_TEXTS)
SMALL_BOARD = dict(conferences=12, messages=1200, users=2000, killed=40, filedir=1000, **TEXTS)
SMOKE_BOARD = dict(conferences=4, messages=1100, users=300, killed=20, filedir=200, **TEXTS)
GROWTH = [(1, 8), (1, 4), (1, 2), (1, 1)]

TARGETS = {"pack": 1.15, "analysis": 1.3, "sweep": 1.15}
ANALYSIS_RUNS = 11  # analysis runs for each run of the others
MEMORY_LIMIT_KIB = 8 * 1024

MIB = 1024 * 1024
ARGS = None


def log(message):
    print(message, file=sys.stderr, flush=True)


def scaled(board, numerator, denominator):
    """A board of numerator/denominator times the size: fewer conferences of
    the same length (the rules need > 1000 messages in a conference), and
    users, killed users and file-directory records scaled alike."""
    shape = dict(board)
    if numerator == denominator:
        return shape
    files = max(2, round((board["conferences"] + 1) * numerator / denominator))
    shape.update(conferences=files - 1,
                 users=max(50, round(board["users"] * numerator / denominator)),
                 killed=max(12, round(board["killed"] * numerator / denominator)),
                 filedir=max(10, round(board["filedir"] * numerator / denominator)))
    return shape


def estimated_bytes(shape):
    """About what a board's files take: texts, headers and indexes, users
    and file directory."""
    mean = (shape["min_text"] + shape["max_text"]) / 2
    if shape["long_every"]:
        mean += ((shape["max_text"] + shape["long_max"]) / 2 - mean) / shape["long_every"]
    messages = (shape["conferences"] + 1) * shape["messages"]
    return int(messages * (mean + 64) + shape["users"] * 1024 + shape["filedir"] * 256)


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
        self.root = os.path.join(args.boards, name)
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
                         "--seed", str(args.seed), "--stats"]
            for key, value in sorted(shape.items()):
                arguments += ["--" + key.replace("_", "-"), str(value)]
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
    # Milliseconds each, and a busy machine moves them by a millisecond:
    # many more runs, for a steady median.
    results["analysis"] = median_runs(runs * ANALYSIS_RUNS, board.analysis_run,
                                      board.analysis_baseline if with_baselines else None)
    log("bench: %s board: sweep" % board.name)
    results["sweep"] = median_runs(runs, board.sweep_run, board.sweep_baseline if with_baselines else None)
    if with_baselines and board.sellwick_counts != board.floor_counts:
        raise SystemExit("bench: sellwick rewrote %d headers and %d file records, the floor %d and %d" % (
            board.sellwick_counts + board.floor_counts))
    return results


class OwnFileSystem:
    """An ext4 file system of the benchmark's own: a loop device with direct
    I/O over a sparse file on the real disk, so that sync -f flushes only
    what the benchmark wrote and the writes still reach the disk. make()
    leaves nothing behind when it fails; remove() undoes it."""

    def __init__(self, data, size_bytes):
        self.image = os.path.join(data, "bench-fs.img")
        self.mount_point = os.path.join(data, "fs")
        self.size_bytes = size_bytes
        self.device = None
        self.mounted = False

    def make(self):
        try:
            free = shutil.disk_usage(os.path.dirname(self.image)).free
            if free < self.size_bytes:
                raise SystemExit("bench: the boards need about %.1f GiB, %s has %.1f GiB free" % (
                    self.size_bytes / 2**30, os.path.dirname(self.image), free / 2**30))
            with open(self.image, "wb") as f:
                f.truncate(self.size_bytes)
            self.device = run_checked(["losetup", "--find", "--show", "--direct-io=on",
                                       self.image]).strip()
            # Inode tables and journal written now: a lazy initialisation
            # would write them in the background, under the measures.
            run_checked(["mkfs.ext4", "-q", "-F", "-m", "0", "-T", "largefile",
                         "-E", "lazy_itable_init=0,lazy_journal_init=0", self.device])
            os.makedirs(self.mount_point, exist_ok=True)
            run_checked(["mount", "-t", "ext4", self.device, self.mount_point])
            self.mounted = True
        except BaseException:
            self.remove()
            raise

    def remove(self):
        if self.mounted:
            os.sync()
            if subprocess.run(["umount", self.mount_point]).returncode != 0:
                # Busy (a program killed half way): detached now, gone once closed.
                subprocess.run(["umount", "--lazy", self.mount_point])
            self.mounted = False
        if self.device:
            subprocess.run(["losetup", "-d", self.device])
            self.device = None
        if os.path.isdir(self.mount_point) and not os.path.ismount(self.mount_point):
            try:
                os.rmdir(self.mount_point)
            except OSError:
                pass
        if os.path.exists(self.image):
            os.remove(self.image)


def loop_devices_usable():
    """Why a file system of the benchmark's own can't be made, or None."""
    if os.geteuid() != 0:
        return "not run as root"
    for tool in ("losetup", "mkfs.ext4", "mount", "umount"):
        if shutil.which(tool) is None:
            return "no %s" % tool
    if not os.path.exists("/dev/loop-control"):
        return "no loop devices"
    return None


def space_needed(shapes, growth_shapes):
    """Bytes the boards take on the file system at most: the largest measured
    board with its work copy and the floor's staged, copied and removed files
    (each is removed once measured), each growth board with its work copy and
    staged files, and a margin."""
    measured = max(5 * estimated_bytes(shape) for shape in shapes)
    growth = sum(3 * estimated_bytes(shape) for shape in growth_shapes)
    return int((measured + growth) * 1.15) + 2**30


def pack_flushes(board):
    """The fsync and fdatasync calls of one pack, counted by strace; None
    without strace."""
    if shutil.which("strace") is None:
        return None
    board.restore_work()
    summary = os.path.join(board.root, "pack-flushes.strace")
    out = os.path.join(board.root, "molvarin-pack.out")
    with open(os.path.join(board.root, "answer-y"), "rb") as answer, open(out, "wb") as output:
        subprocess.run(["strace", "-f", "-c", "-o", summary, "-e", "trace=fsync,fdatasync,syncfs",
                        board.args.molvarin, board.config(board.work), PACK_DATE, PACK_COUNT],
                       stdin=answer, stdout=output, stderr=subprocess.DEVNULL, cwd=board.cwd,
                       env=board.environment(board.work), check=True)
    board.check_output(out, b"ENDING SESSION OK", "molvarin (packing, under strace)")
    calls = 0
    with open(summary) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and fields[-1] in ("fsync", "fdatasync", "syncfs"):
                calls += int(fields[3])
    return calls


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--small", action="store_true",
                        help="one small, quick board (about 80 MiB of text) in place of the two large ones")
    parser.add_argument("--smoke", action="store_true",
                        help="a tiny board and one run on the shared disk: checks the script")
    parser.add_argument("--board", choices=("default", "long", "both"), default="both",
                        help="the large boards measured: 2162 or 10000 messages a conference, or both")
    parser.add_argument("--messages", type=int, default=None,
                        help="one large board of 101 conferences of N messages each, default texts")
    parser.add_argument("--runs", type=int, default=None, help="runs per measure (default 3, smoke 1)")
    parser.add_argument("--growth-runs", type=int, default=None, help="runs per growth step (default 3)")
    parser.add_argument("--no-growth", action="store_true", help="skip the growth table")
    parser.add_argument("--shared-disk", action="store_true",
                        help="put the boards under --data on the disk as it is, even as root")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--data", default=os.path.join(os.path.dirname(here), "build-benchmark", "data"),
                        help="where boards and copies go, or the file system that holds them "
                             "(several times the boards' size)")
    parser.add_argument("--csv", default=None, help="CSV output (default DATA/bench.csv)")
    parser.add_argument("--reuse", action="store_true",
                        help="keep boards generated by an earlier run with the same shape "
                             "(on the shared disk only: a file system of its own is new each run)")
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
    os.makedirs(args.data, exist_ok=True)

    if args.smoke:
        large, small = [("smoke", SMOKE_BOARD)], None
    elif args.small:
        large, small = [("small", SMALL_BOARD)], None
    elif args.messages is not None:
        if not 1000 < args.messages <= 60000:
            parser.error("--messages wants more than 1000 (the date rule packs no fewer) and at most 60000")
        large = [("m%d" % args.messages, dict(DEFAULT_BOARD, messages=args.messages))]
        small = SMALL_BOARD
    else:
        large = [(name, shape) for name, shape in (("default", DEFAULT_BOARD), ("long", LONG_BOARD))
                 if args.board in (name, "both")]
        small = SMALL_BOARD
    growth_shapes = [] if args.no_growth else [scaled(large[0][1], n, d) for n, d in GROWTH[:-1]]

    started = time.perf_counter()
    # SIGTERM as an exception too, so the file system is removed.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("bench: terminated"))
    why_not = "--shared-disk or --smoke given" if args.shared_disk or args.smoke else loop_devices_usable()
    fs = None
    if why_not is None:
        shapes = [shape for _, shape in large] + ([small] if small else [])
        fs = OwnFileSystem(args.data, space_needed(shapes, growth_shapes))
        try:
            fs.make()
        except SystemExit as failure:
            # A sandbox may refuse loop devices where they exist.
            why_not = "no file system of its own: " + " ".join(str(failure).split())[:300]
            fs = None
    try:
        if fs is not None:
            print("File system: ext4 of the benchmark's own on %s (loop, direct I/O, %.1f GiB sparse "
                  "file %s); sync -f flushes only the benchmark's writes" % (
                      fs.device, fs.size_bytes / 2**30, fs.image), flush=True)
            args.reuse = False
            boards = os.path.join(fs.mount_point, "boards")
        else:
            print("File system: the floor shares the disk (%s): sync -f also flushes whatever else the "
                  "machine wrote meanwhile, so the pack's ratio swings with the machine's load" % why_not,
                  flush=True)
            boards = os.path.join(args.data, "boards")
        measure_all(args, boards, large, small, growth_shapes, started)
    finally:
        if fs is not None:
            fs.remove()


def measure_all(args, boards_directory, large, small_shape, growth_shapes, started):
    runs = args.runs or (1 if args.smoke else 3)
    growth_runs = args.growth_runs or (1 if args.smoke else 3)
    csv_path = args.csv or os.path.join(args.data, "bench.csv")
    args.boards = boards_directory

    measured = []
    for name, shape in large:
        board = Board(args, name, shape)
        results = measure_board(board, runs)
        log("bench: %s board: counting a pack's flushes" % name)
        flushes = pack_flushes(board)
        measured.append((board, results, flushes))
        if not args.reuse:
            # Room for the next board: this one's files are not needed again.
            shutil.rmtree(board.root, ignore_errors=True)
    memory = [(board.name, board, results) for board, results, _ in measured]
    if small_shape is not None:
        small = Board(args, "small", small_shape)
        memory.insert(0, ("small", small, measure_board(small, 1, with_baselines=False)))

    growth = []
    first_board, first_results, _ = measured[0]
    if growth_shapes:
        for (numerator, denominator), shape in zip(GROWTH, growth_shapes + [None]):
            if shape is None:
                board, pack, sweep = first_board, first_results["pack"][0], first_results["sweep"][0]
            else:
                board = Board(args, "%s-%d-%d" % (first_board.name, numerator, denominator), shape)
                log("bench: growth %d/%d" % (numerator, denominator))
                pack = median_runs(growth_runs, board.pack_run, None)[0]
                sweep = median_runs(growth_runs, board.sweep_run, None)[0]
            growth.append(("%d/%d" % (numerator, denominator), board, pack, sweep))

    rows = []
    lines = []
    programs = {"pack": "molvarin Y", "analysis": "molvarin N", "sweep": "sellwick"}
    for board, results, flushes in measured:
        lines.append("")
        lines.append("Board %s: %.0f MiB of message text in %d conferences of %d messages, %d users "
                     "(%d killed); packing %s %s packs %d conferences, keeping %.0f MiB of text" % (
                         board.name, board.text_bytes / MIB, board.shape["conferences"] + 1,
                         board.shape["messages"], board.shape["users"], board.shape["killed"],
                         PACK_DATE, PACK_COUNT, board.packed, board.kept_text_bytes / MIB))
        lines.append("Medians of %d runs (analysis %d), warm page cache." % (runs, runs * ANALYSIS_RUNS))
        lines.append("")
        lines.append("%-10s %-52s %10s %10s %7s %7s" % ("measure", "baseline", "program s", "baseline s",
                                                      "ratio", "target"))
        baselines = {
            "pack": "cp kept + rm originals + sync -f (%.0f MiB)" % (board.kept_bytes / MIB),
            "analysis": "read of the scanned bytes + process (%.1f MiB)" % (board.analysis_bytes / MIB),
            "sweep": "read all, write+fsync changed records + process",
        }
        for key in ("pack", "analysis", "sweep"):
            program_s, baseline_s, _ = results[key]
            ratio = program_s / baseline_s
            verdict = "ok" if ratio <= TARGETS[key] else "MISSED"
            lines.append("%-10s %-52s %10.4f %10.4f %7.2f %5.2f %s" % (
                key, baselines[key], program_s, baseline_s, ratio, TARGETS[key], verdict))
            rows.append(dict(section="time", item=key, program=programs[key], board=board.name,
                             program_seconds="%.4f" % program_s, baseline_seconds="%.4f" % baseline_s,
                             ratio="%.3f" % ratio, target=TARGETS[key], verdict=verdict))
        if flushes is not None:
            lines.append("%-10s %-52s %10d" % ("flushes", "fsync and fdatasync calls of one pack", flushes))
            rows.append(dict(section="flushes", item="pack", program=programs["pack"], board=board.name,
                             calls=flushes))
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
    lines.append("")
    lines.append("Run time: %.0f s, boards and file system included" % (time.perf_counter() - started))
    print("\n".join(lines))
    fields = ["section", "item", "program", "board", "program_seconds", "baseline_seconds", "ratio",
              "target", "verdict", "peak_rss_kib", "calls", "text_mib", "kept_text_mib", "ms_per_mib"]
    with open(csv_path, "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=fields)
        writer.writeheader()
        writer.writerows(rows)
    print("\nCSV: %s" % csv_path)


if __name__ == "__main__":
    main()
