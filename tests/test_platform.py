"""threads=None where the platform does not say which cores the process may
use: os.sched_getaffinity is Linux's, os.process_cpu_count Python 3.13's."""

import os

import numpy as np
import pytest
import scipy.signal

import vantel
from vantel._platform import usable_cpus


@pytest.fixture
def platform(monkeypatch):
    """Sets os's answers as on another platform: each a value, or None for a
    function the platform lacks."""

    def set_platform(process_cpu_count, affinity, cpu_count):
        for name, value in (("process_cpu_count", process_cpu_count), ("sched_getaffinity", affinity)):
            if value is None:
                monkeypatch.delattr(os, name, raising=False)
            else:
                monkeypatch.setattr(os, name, lambda *_, value=value: value, raising=False)
        monkeypatch.setattr(os, "cpu_count", lambda: cpu_count)

    return set_platform


@pytest.mark.parametrize(("process_cpu_count", "affinity", "cpu_count", "expected"), [
    (3, {0, 1}, 8, 3),  # Python 3.13 and later, anywhere
    (None, {0, 1}, 8, 2),  # Linux before 3.13: the affinity mask, not the machine
    (None, None, 8, 8),  # macOS and Windows before 3.13
    (None, None, None, 1),  # a platform that cannot tell
])
def test_usable_cpus(platform, process_cpu_count, affinity, cpu_count, expected):
    platform(process_cpu_count, affinity, cpu_count)
    assert usable_cpus() == expected


def test_threads_none_without_sched_getaffinity(platform):
    platform(process_cpu_count=None, affinity=None, cpu_count=2)
    x = np.random.default_rng(0).standard_normal((2, 20_000))
    f, p = vantel.welch(x, fs=10.0, nperseg=256, threads=None)
    _, p_ref = scipy.signal.welch(x, fs=10.0, nperseg=256)
    np.testing.assert_allclose(p, p_ref, rtol=1e-10, atol=1e-18)
    estimator = vantel.Welch(fs=10.0, nperseg=256, threads=None)
    np.testing.assert_allclose(estimator.update(x).result()[1], p_ref, rtol=1e-10, atol=1e-18)
