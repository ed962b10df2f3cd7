"""vantel.dask on a local cluster against one process streaming the same zarr
store with vantel.Welch.

Writes a zarr store of float32 samples (chunks of 10^7) under a temporary
folder, then times, interleaved: the distributed path (a LocalCluster of 2
worker processes with 1 thread each) and one process reading the store chunk
by chunk into vantel.Welch (threads=1). Prints both throughputs, their ratio
against the target, and each worker's peak resident size.

    python benchmarks/bench_dask.py [--quick] [--repeats 3]

--quick shrinks the store a hundredfold: a smoke run, not a measurement.
"""

import argparse
import resource
import shutil
import tempfile
import time

import numpy as np

import vantel
import vantel.dask as vd


def peak_resident_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def main():
    import dask.array as da
    import distributed
    import zarr

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    scale = 100 if args.quick else 1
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
            for _ in range(args.repeats):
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
