"""What every side-by-side benchmark shares: interleaved median timings, the
check that two results agree before anything is timed, and the Markdown
table of rows (case, times, measured ratio, target, met) with its summary."""

import argparse
import os
import sys
import time

import numpy as np


def run_options(doc, smaller):
    """--quick and --repeats, as every benchmark takes them: (quick,
    repeats), one repeat for a quick run. `smaller` says how much smaller a
    quick run's sizes are."""
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help=f"sizes {smaller} (a smoke run)")
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    return args.quick, 1 if args.quick else args.repeats


def median_times(calls, repeats):
    """Medians of each call's durations, the calls interleaved per repeat,
    after two untimed warm-up rounds (vantel measures its FFT plan for a
    length on the length's second use)."""
    for _ in range(2):
        for c in calls:
            c()
    times = [[] for _ in calls]
    for _ in range(repeats):
        for i, c in enumerate(calls):
            t0 = time.perf_counter()
            c()
            times[i].append(time.perf_counter() - t0)
    return [float(np.median(t)) for t in times]


def start_table(versus, repeats, settings=(), note=None):
    """Prints the run's header line, then the table's head, and returns the
    Table for the rows. The header says what vantel is timed against, the
    cores, the `settings` that bear on the times, the repeats and the load
    average at the start: on a busy machine both sides slow, not alike."""
    import vantel

    print(f"# vantel {vantel.__version__} vs {versus}; {len(os.sched_getaffinity(0))} cores; "
          + "".join(f"{setting}; " for setting in settings)
          + f"medians of {repeats} interleaved repeats; load average {os.getloadavg()[0]:.2f} at start"
          + (f" {note}" if note else ""))
    Table.header()
    return Table()


def quiet_mne(ignored=Warning):
    """MNE imported with its log to errors only, and warnings of the
    `ignored` kind silenced: neither may interleave with the table."""
    import warnings

    import mne

    mne.set_log_level("error")
    warnings.simplefilter("ignore", ignored)
    return mne


def check(got, want, rel):
    got, want = np.asarray(got), np.asarray(want)
    err = np.max(np.abs(got - want)) / np.max(np.abs(want))
    if not err <= rel:
        raise SystemExit(f"results disagree: {err:.2e} relative")


class Table:
    def __init__(self):
        self.rows = []

    def add(self, case, ours_s, ref_s, ref_name, ratio, target, met):
        self.rows.append((case, ours_s, ref_s, ref_name, ratio, target, met))
        self.show(self.rows[-1])

    @staticmethod
    def header():
        print("| case | vantel | reference | measured | target | met |")
        print("| --- | --- | --- | --- | --- | --- |")
        sys.stdout.flush()

    @staticmethod
    def show(row):
        case, ours, ref, ref_name, ratio, target, met = row
        ours_txt = f"{ours * 1e3:.1f} ms" if ours is not None else ""
        ref_txt = f"{ref_name} {ref * 1e3:.1f} ms" if ref is not None else ref_name
        print(f"| {case} | {ours_txt} | {ref_txt} | {ratio} | {target} | {'yes' if met else 'NO'} |")
        sys.stdout.flush()

    def summary(self):
        """The load average at the end and the targets met (and missed)."""
        print(f"# load average {os.getloadavg()[0]:.2f} at the end")
        missed = [r[0] for r in self.rows if not r[6]]
        print(f"# {len(self.rows) - len(missed)} of {len(self.rows)} targets met"
              + (f"; missed: {missed}" if missed else ""))
