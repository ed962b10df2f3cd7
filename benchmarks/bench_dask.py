"""vantel.dask on a local cluster against one process streaming the same zarr
store with vantel.Welch; vantel.dask.spectrogram against the in-memory
vantel.spectrogram.

Writes a zarr store of float32 samples (chunks of 10^7) under a temporary
folder, then times, interleaved: the distributed path (a LocalCluster of 2
worker processes with 1 thread each) and one process reading the store chunk
by chunk into vantel.Welch (threads=1). Prints both throughputs, their ratio
against the target, and each worker's peak resident size.

Then the spectrogram (default arguments) of 10^7 float64 samples in memory:
vantel.dask.spectrogram of the samples in 10 chunks, computed by Dask's
threads scheduler (one task per chunk, threads=1 in each), against
vantel.spectrogram on the whole array with threads=1 and with every core,
interleaved after two warm-up rounds, medians.

    python benchmarks/bench_dask.py [--quick] [--repeats 3] [--only cluster|spectrogram]

--quick shrinks the store and the signal a hundredfold: a smoke run, not a
measurement.
"""

import argparse
import resource
import shutil
import tempfile
import time

import numpy as np

import vantel
import vantel.dask as vd
from bench_welch import check, median_times


def peak_resident_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--only", choices=["cluster", "spectrogram"])
    args = parser.parse_args()
    scale = 100 if args.quick else 1
    if args.only != "spectrogram":
        cluster(scale, args.repeats)
    if args.only != "cluster":
        spectrogram(scale, args.repeats)


def spectrogram(scale, repeats):
    """The short-time row: vantel.dask.spectrogram in 10 chunks on Dask's
    threads scheduler against vantel.spectrogram in memory."""
    import dask.array as da

    n = 10_000_000 // scale
    x = np.random.default_rng(0).standard_normal(n)
    lazy = da.from_array(x, chunks=n // 10)

    def chunked():
        return vd.spectrogram(lazy)[2].compute(scheduler="threads")

    def stored():
        # Each task's columns written where they belong, as into a zarr
        # store, without joining the blocks into one array afterwards.
        s = vd.spectrogram(lazy)[2]
        out = np.empty(s.shape, s.dtype)
        da.store(s, out, lock=False, scheduler="threads")
        return out

    def whole(threads):
        return lambda: vantel.spectrogram(x, threads=threads)[2]

    want = whole(1)()
    check(chunked(), want, 1e-12)
    check(stored(), want, 1e-12)
    t_dask, t_stored, t_one, t_all = median_times([chunked, stored, whole(1), whole(None)], max(repeats, 5))
    load = open("/proc/loadavg").read().split()[:3]
    print(f"\nSpectrogram, default arguments, of {n:.0e} float64 samples (load average {' '.join(load)})")
    print(f"{'path':<72} {'time':>9} {'its time / dask':>16}")
    for name, t in (("vantel.dask.spectrogram, 10 chunks, threads scheduler (2 workers)", t_dask),
                    ("the same, each block stored in place (da.store), not joined", t_stored),
                    ("vantel.spectrogram, threads=1", t_one),
                    ("vantel.spectrogram, threads=None (every core)", t_all)):
        print(f"{name:<72} {t * 1e3:>7.1f}ms {t / t_dask:>15.2f}x")


def cluster(scale, repeats):
    import dask.array as da
    import distributed
    import zarr

    n, chunk, nperseg, fs = 200_000_000 // scale, 10_000_000 // scale, 1024, 1000.0

    folder = tempfile.mkdtemp(prefix="vantel-bench-dask-")
    try:
        path = f"{folder}/signal.zarr"
        store = zarr.open_array(path, mode="w", shape=(n,), chunks=(chunk,), dtype="f4")
        rng = np.random.default_rng(0)
        for start in range(0, n, chunk):
            store[start:start + chunk] = rng.standard_normal(chunk, dtype=np.float32)

        def streamed():
            w = vantel.Welch(fs=fs, nperseg=nperseg, threads=1)
            for start in range(0, n, chunk):
                w.update(store[start:start + chunk])
            return w.result()[1]

        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                      dashboard_address=None) as cluster, distributed.Client(cluster) as client:
            def clustered():
                return client.compute(vd.welch(da.from_zarr(path), fs=fs, nperseg=nperseg)[1]).result()

            want, got = streamed(), clustered()
            # Each worker process plans its own single-precision transforms
            # (FFTW_MEASURE picks by timing), so float32 results agree to
            # float32 rounding, not to the last bit.
            error = np.max(np.abs(got - want)) / np.max(want)
            if not error <= 1e-5:
                raise SystemExit(f"results disagree: {error:.2e} relative")
            times = {"streamed": [], "clustered": []}
            for _ in range(repeats):
                for name, call in (("streamed", streamed), ("clustered", clustered)):
                    t0 = time.perf_counter()
                    call()
                    times[name].append(time.perf_counter() - t0)
            worker_peaks = client.run(peak_resident_mib)
        t_stream, t_cluster = (float(np.median(times[k])) for k in ("streamed", "clustered"))
        ratio = t_stream / t_cluster
        print(f"\nBeyond one machine: a zarr store of {n:.0e} float32 samples in chunks of {chunk:.0e}, nperseg "
              f"{nperseg}")
        print(f"{'path':<52} {'time':>8} {'samples/s':>11}")
        print(f"{'one process streaming with vantel.Welch (threads=1)':<52} {t_stream:>7.2f}s {n / t_stream:>11.3g}")
        print(f"{'vantel.dask on a LocalCluster, 2 processes x 1 thread':<52} {t_cluster:>7.2f}s "
              f"{n / t_cluster:>11.3g}")
        print(f"throughput ratio {ratio:.2f} (target >= 1.4: {'met' if ratio >= 1.4 else 'NOT met'})")
        print("peak resident size per worker: " + ", ".join(f"{v:.0f} MiB" for v in worker_peaks.values()))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
