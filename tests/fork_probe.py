"""Forks while other threads compute, and checks that every child finishes.

Threads run welch, spectrogram, istft and Brelix at changing lengths and
clear the caches now and then, so that plans are made, measured in the
background, evicted and destroyed while the main thread forks. Each child
computes an estimate and exits; a child that has not exited within
--timeout seconds is counted as hung (and killed). Prints one JSON line:
{"forks": N, "hung": H, "failed": F}. Exit status 0 when none hung or failed.

    python fork_probe.py --forks 300
"""
import argparse
import json
import os
import signal
import sys
import threading
import time

import numpy as np


def compute(rng, stop):
    while not stop.is_set():
        one_call(rng, rng.integers(5))


def one_call(rng, kind):
    """One call of kind 0..4 at a random length: plans made, measured in the
    background, evicted and destroyed as the lengths change."""
    import vantel
    import vantel.brelix

    n = int(rng.integers(64, 3000))
    x = rng.standard_normal(4 * n)
    if kind == 0:
        vantel.welch(x, nperseg=n)
    elif kind == 1:
        vantel.spectrogram(x, nperseg=n, noverlap=n // 2)
    elif kind == 2:
        _, _, z = vantel.stft(x, nperseg=n)
        vantel.istft(z, nperseg=n)
    elif kind == 3:
        vantel.brelix.Brelix(Nft=n).psd(x)
    else:
        vantel.clear_caches()


def child_work():
    import vantel

    x = np.random.default_rng(0).standard_normal(20000)
    f, p = vantel.welch(x, nperseg=512)
    vantel.spectrogram(x, nperseg=300)
    vantel.clear_caches()
    return bool(np.isfinite(p).all())


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--forks", type=int, default=300)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--every", type=float, default=0.1)
    parser.add_argument("--timeout", type=float, default=30.0)
    args = parser.parse_args(argv)
    # Every module the threads use is imported before they start: a fork
    # while another thread imports leaves that module's import lock held in
    # the child, which is CPython's to mend, not ours to probe.
    child_work()
    for kind in range(5):
        one_call(np.random.default_rng(0), kind)
    stop = threading.Event()
    workers = [threading.Thread(target=compute, args=(np.random.default_rng(i), stop), daemon=True)
               for i in range(args.threads)]
    for w in workers:
        w.start()
    hung = failed = 0
    try:
        for _ in range(args.forks):
            time.sleep(args.every)
            pid = os.fork()
            if pid == 0:
                try:
                    ok = child_work()
                except BaseException:
                    ok = False
                os._exit(0 if ok else 1)
            deadline = time.monotonic() + args.timeout
            while True:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    failed += os.waitstatus_to_exitcode(status) != 0
                    break
                if time.monotonic() > deadline:
                    hung += 1
                    if os.environ.get("FORK_PROBE_STACKS"):
                        import subprocess
                        subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt"],
                                       stdout=sys.stderr, stderr=subprocess.DEVNULL)
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                    break
                time.sleep(0.01)
    finally:
        stop.set()
        for w in workers:
            w.join()
    print(json.dumps({"forks": args.forks, "hung": hung, "failed": failed}))
    return 0 if hung == failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
