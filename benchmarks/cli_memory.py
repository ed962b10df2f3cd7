"""The vantel command on a 2 GiB raw file: peak resident size and throughput,
of psd, coherence, spectrogram and scalogram (with their pictures).

The file is sparse (made with truncate: its zeros cost no disk and read from
no disk), so that what is measured is the command's own reading, converting
and estimating. Each case runs in a fresh process; its peak resident size is
the kernel's ru_maxrss for that child alone. The bound the command keeps is
300 MiB, whatever the file's size: the file itself is 7 times that.

    python benchmarks/cli_memory.py [--dir build] [--gib 2]
"""

import argparse
import os
import subprocess
import sys
import time

BOUND_MIB = 300
CASES = [  # (label, dtype, channels, extra arguments)
    ("psd int16, default nperseg", "int16", 1, []),
    ("psd int16, nperseg 1024", "int16", 1, ["--nperseg", "1024"]),
    ("psd int16, 4 channels", "int16", 4, []),
    ("psd complex64 IQ", "complex64", 1, ["--center-frequency", "100e6"]),
    ("coherence int16, 2 channels", "int16", 2, []),
    ("psd int16, multitaper NW 4, nperseg 1024", "int16", 1, ["--method", "multitaper", "--nperseg", "1024"]),
    ("spectrogram int16 with --plot", "int16", 1, ["--plot", "{plot}"]),
    ("spectrogram int16, 4 channels, with --plot", "int16", 4, ["--plot", "{plot}"]),
    ("scalogram int16, 4 log-spaced frequencies 1-100 kHz, with --plot", "int16", 1,
     ["--freqs", "1000:100000:4", "--log", "--plot", "{plot}"]),
]


def run(path, command, dtype, channels, extra, out):
    argv = [sys.executable, "-m", "vantel", command, path, "--dtype", dtype, "--rate", "1e6",
            "--channels", str(channels), "--out", out, "--quiet", *extra]
    start = time.perf_counter()
    with subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) as proc:
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        elapsed = time.perf_counter() - start
        if proc.returncode:
            sys.exit(f"{' '.join(argv)} failed: {proc.stderr.read().decode()}")
    return elapsed, usage.ru_maxrss / 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", default="build", help="where the sparse file is made (and removed)")
    parser.add_argument("--gib", type=float, default=2.0, help="size of the file in GiB")
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    path = os.path.join(args.dir, "bench-cli.raw")
    out = os.path.join(args.dir, "bench-cli.npz")
    plot = os.path.join(args.dir, "bench-cli.png")
    size = int(args.gib * (1 << 30))
    with open(path, "wb") as f:
        f.truncate(size)
    print(f"{size / (1 << 30):g} GiB sparse raw file, rate 1 MHz, one process per case, bound {BOUND_MIB} MiB")
    print("| case | samples per channel | time | samples/s (all channels) | peak resident |")
    print("|---|---|---|---|---|")
    failed = False
    try:
        for label, dtype, channels, extra in CASES:
            command = label.split()[0]
            item = {"int16": 2, "complex64": 8}[dtype]
            frames = size // (item * channels)
            elapsed, peak_mib = run(path, command, dtype, channels, [a.format(plot=plot) for a in extra], out)
            failed |= peak_mib >= BOUND_MIB
            print(f"| {label} | {frames:,} | {elapsed:.1f} s | {frames * channels / elapsed / 1e6:.1f} M | "
                  f"{peak_mib:.0f} MiB{'' if peak_mib < BOUND_MIB else ' (over the bound)'} |", flush=True)
    finally:
        for name in (path, out, plot):
            if os.path.exists(name):
                os.unlink(name)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
