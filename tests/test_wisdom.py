"""Measured FFT plans kept per machine: each process runs in a fresh
interpreter with its own cache directory (XDG_CACHE_HOME), as a user's
successive processes would.

The wisdom files are found by what they must be: in <cache>/vantel, one per
precision. Whether a call ran on the measured plan shows in its bits: a
process that finds the wisdom gets, on its first call, exactly the bits that
the measuring process got once its measured plan was in place."""

import glob
import json
import os
import subprocess
import sys
import time

import numpy as np
import pytest
import scipy.signal

HERE = os.path.dirname(os.path.abspath(__file__))
NPERSEG = 1024


def signal(dtype):
    return np.random.default_rng(5).standard_normal(1 << 16).astype(dtype)


def read(path):
    with open(path) as f:
        return f.read()


def wisdom_files(cache, precision="*"):
    return sorted(glob.glob(os.path.join(cache, "vantel", f"*-{precision}-*.wisdom")))


def holds_wisdom(pattern, unlike=None):
    """Whether the file matching `pattern` holds whole wisdom of its own
    precision (our checksum line, balanced parentheses, FFTW's header for
    that precision) and, when `unlike` is given, other text than that: a
    damaged file can look whole, and the wait must last until it is
    replaced."""
    found = glob.glob(pattern)
    if not found:
        return False
    text = read(found[0])
    header = "fftwf_wisdom" if "-float-" in pattern else "fftw_wisdom"
    return (text.startswith("vantel-wisdom ") and text.count("(") == text.count(")") > 0
            and f" {header} " in text and text != unlike)


def estimate_in_process(dtype, wait_for, unlike=None):
    """Prints the first call's spectrum and, once `wait_for` (a wisdom
    file's glob, or a number of seconds) is satisfied, a later call's."""
    import vantel

    x = signal(dtype)
    first = vantel.welch(x, nperseg=NPERSEG)[1]
    deadline = time.monotonic() + (60 if isinstance(wait_for, str) else wait_for)
    while time.monotonic() < deadline:  # later calls, while the plan is measured in the background
        vantel.welch(x, nperseg=NPERSEG)
        if isinstance(wait_for, str) and holds_wisdom(wait_for, unlike):
            break
        time.sleep(0.05)
    else:
        assert not isinstance(wait_for, str), f"no wisdom file {wait_for} after 60 s"
    later = vantel.welch(x, nperseg=NPERSEG)[1]
    print(json.dumps({"first": first.tolist(), "later": later.tolist()}))


def run(cache, dtype, wait_for, unlike=None, **env):
    environment = dict(os.environ, XDG_CACHE_HOME=str(cache), **env)
    if "VANTEL_WISDOM" not in env:
        environment.pop("VANTEL_WISDOM", None)
    code = f"import test_wisdom as m\nm.estimate_in_process({dtype!r}, {wait_for!r}, {unlike!r})\n"
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300, cwd=HERE,
                          env=environment)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    out = json.loads(proc.stdout)
    return np.array(out["first"]), np.array(out["later"])


def expect_scipy(p, dtype):
    want = scipy.signal.welch(signal(dtype).astype(np.float64), nperseg=NPERSEG)[1]
    rel = 1e-12 if dtype == "float64" else 2e-6
    np.testing.assert_allclose(p, want, rtol=rel, atol=rel * want.max())


@pytest.mark.parametrize("dtype, precision", [("float64", "double"), ("float32", "float")])
def test_a_later_process_starts_on_the_measured_plan(tmp_path, dtype, precision):
    pattern = os.path.join(tmp_path, "vantel", f"*-{precision}-*.wisdom")
    first, measured = run(tmp_path, dtype, pattern)
    (path,) = wisdom_files(tmp_path, precision)
    assert os.path.basename(path).startswith("fftw-3")
    assert not [f for f in os.listdir(os.path.dirname(path)) if ".tmp" in f]
    kept = read(path)
    again_first, again_later = run(tmp_path, dtype, 0.3)
    for p in (first, measured, again_first, again_later):
        expect_scipy(p, dtype)
    np.testing.assert_array_equal(again_first, measured)
    np.testing.assert_array_equal(again_later, measured)
    assert read(path) == kept  # nothing new measured, nothing rewritten


def changed_hex_digit(text):
    """The kept file with one hex digit of FFTW's numbers changed: FFTW's own
    importer asserts on some such files, aborting the process."""
    body = text.index("\n") + 1
    at = next(i for i in range(text.index("#x", body) + 2, len(text)) if text[i] in "0123456789abcdef")
    return text[:at] + ("1" if text[at] == "0" else "0") + text[at + 1:]


@pytest.mark.parametrize("damage", ["corrupt", "truncated", "empty", "other precision", "hex digit changed",
                                    "checksum line missing"])
def test_a_damaged_file_is_ignored_and_rewritten(tmp_path, damage):
    pattern = os.path.join(tmp_path, "vantel", "*-double-*.wisdom")
    run(tmp_path, "float64", pattern)
    run(tmp_path, "float32", os.path.join(tmp_path, "vantel", "*-float-*.wisdom"))
    (path,) = wisdom_files(tmp_path, "double")
    good = read(path)
    (single,) = wisdom_files(tmp_path, "float")
    damaged = {"corrupt": "(fftw-3 garbage", "truncated": good[: len(good) // 2], "empty": "",
               "other precision": read(single), "hex digit changed": changed_hex_digit(good),
               "checksum line missing": good[good.index("\n") + 1:]}[damage]
    with open(path, "w") as f:
        f.write(damaged)
    # Exits 0 (no abort in FFTW's importer), once the damaged text is replaced.
    first, later = run(tmp_path, "float64", pattern, unlike=damaged)
    expect_scipy(first, "float64")
    expect_scipy(later, "float64")
    rewritten = read(path)
    assert rewritten.startswith("vantel-wisdom ") and "\n(fftw-3" in rewritten
    assert "fftw_wisdom" in rewritten and "fftwf_wisdom" not in rewritten


def test_turned_off_nothing_is_read_or_written(tmp_path):
    first, later = run(tmp_path, "float64", 1.0, VANTEL_WISDOM="off")
    expect_scipy(first, "float64")
    expect_scipy(later, "float64")
    assert not os.path.exists(os.path.join(tmp_path, "vantel"))
    # A kept file is not read either: the process plans as if it had none.
    os.makedirs(os.path.join(tmp_path, "vantel"))
    run(tmp_path, "float64", os.path.join(tmp_path, "vantel", "*-double-*.wisdom"))
    (path,) = wisdom_files(tmp_path, "double")
    with open(path, "w") as f:
        f.write("not wisdom")
    run(tmp_path, "float64", 1.0, VANTEL_WISDOM="off")
    assert read(path) == "not wisdom"
