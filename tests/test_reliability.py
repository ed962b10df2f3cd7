"""Faults that must surface as Python exceptions, never as a crash, a hang or a
leak. Each runs in its own interpreter."""

import gc
import resource

import numpy as np
import pytest
import scipy.signal

import vantel
from process_memory import address_space_bytes, resident_bytes
from vantel.brelix import Brelix


def thread_start_failure_then_recovery():
    x = np.random.default_rng(0).standard_normal(256 * 200)
    y = np.random.default_rng(1).standard_normal(256 * 200)
    e = Brelix(256, threads=64)
    want_psd, want_cross = Brelix(256).psd(x), Brelix(256).cross(x, y)
    e.psd(x)
    e.cross(x, y)  # warm: every allocation made once

    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (address_space_bytes() + 24 * 2**20, hard))  # a few stacks, not 64
    failures = []
    for call in (lambda: e.psd(x), lambda: e.cross(x, y)):
        try:
            call()
        except (RuntimeError, MemoryError) as error:
            failures.append(str(error))
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    assert len(failures) == 2, failures
    assert any("Resource temporarily unavailable" in f for f in failures), failures

    np.testing.assert_allclose(e.psd(x), want_psd, rtol=1e-12)
    for got, want in zip(e.cross(x, y), want_cross):
        np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12 * abs(want).max())


@pytest.mark.measures_process
def test_thread_that_cannot_start_is_an_exception_and_the_estimator_recovers(run_function):
    run_function(thread_start_failure_then_recovery)


def report_construction(kwargs):
    try:
        Brelix(**kwargs)
    except Exception as e:
        print(type(e).__name__, e)


@pytest.mark.parametrize(
    "kwargs, error",
    [
        (dict(Nft=2**31 - 1), "MemoryError"),  # the largest FFTW length: prime, huge plan
        (dict(Nft=2**30, window="box"), "MemoryError"),
        (dict(Nft=2**26, threads=2**12), "MemoryError"),  # each worker fits, all of them do not
        (dict(Nft=256, threads=2**31 - 1), "MemoryError"),  # two billion workers
        (dict(Nft=2**31), "ValueError"),  # beyond FFTW's lengths
        (dict(Nft=2**64 - 1), "ValueError"),
    ],
)
def test_estimators_too_large_for_the_machine(run_function, kwargs, error):
    out = run_function(report_construction, kwargs)
    assert out.startswith(error), out


def repeated_use_without_growth():
    x = np.random.default_rng(0).standard_normal(4096)
    bad = np.zeros(4096, dtype=np.float32)

    def round_of_use():
        for threads in (1, 3):
            e = Brelix(512, threads=threads, window=("kaiser", 6.0))
            e.psd(x)
            e.cross(x, x)
            e.f
            for call in (lambda: e.psd(bad), lambda: e.cross(x, x[:-1]), lambda: e.psd(x[:10])):
                try:
                    call()
                except (ValueError, RuntimeError):
                    pass
        for kwargs in (dict(Nft=512, dtype=np.float32), dict(Nft=512, threads=4, window="nope"),
                       dict(Nft=1), dict(Nft=512, threads=0), dict(Nft=2**31 - 1)):
            try:
                Brelix(**kwargs)
            except (ValueError, RuntimeError, MemoryError):
                pass

    for _ in range(300):
        round_of_use()
    gc.collect()
    before = resident_bytes()
    for _ in range(3000):
        round_of_use()
    gc.collect()
    growth = resident_bytes() - before
    assert growth < 8 * 2**20, f"resident size grew by {growth / 2**20:.1f} MiB"


@pytest.mark.measures_process
def test_no_growth_over_thousands_of_estimators(run_function):
    run_function(repeated_use_without_growth, timeout=600)


def forked_child_after_threads():
    import os
    import sys

    import vantel

    x = np.random.default_rng(0).standard_normal(1_000_000)
    vantel.welch(x, threads=2)
    pid = os.fork()
    if pid == 0:
        # The child has none of the parent's worker threads: its own estimate
        # runs on a pool of its own, and its exit must not wait for the old one.
        vantel.welch(x[:100_000], threads=2)
        sys.exit(0)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
    vantel.welch(x, threads=2)  # and the parent's pool still works


def test_a_child_forked_after_a_threaded_call_runs_and_exits(run_function):
    run_function(forked_child_after_threads, timeout=60)


def split_channel_under_a_limit(out):
    """One channel of three segments of 2**24 samples, split among two
    threads, with 2.5 GiB of address space to spare: the division needs about
    0.7 GB (two tasks' buffers, the partial sums of one more run); it once
    took eight runs and was refused as needing more than 4 GiB."""
    x = np.random.default_rng(5).standard_normal(2**25)
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (address_space_bytes() + 5 * 2**29, hard))
    try:
        _, p = vantel.welch(x, nperseg=2**24, threads=2)
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    np.save(out, p)


def test_a_channel_split_among_threads_fits_the_memory_it_needs(run_function, tmp_path):
    out = str(tmp_path / "p.npy")
    run_function(split_channel_under_a_limit, out, timeout=600)
    x = np.random.default_rng(5).standard_normal(2**25)
    want = scipy.signal.welch(x, nperseg=2**24)[1]
    np.testing.assert_allclose(np.load(out), want, rtol=0, atol=1e-10 * want.max())
