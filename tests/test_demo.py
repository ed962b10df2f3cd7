"""The demonstration: on its test signal the library and the command find the
tones and the noise density put in, with SciPy's levels; on a recording it
runs the command, which reads what the command reads (OGG too) and picks its
segment length. Also without matplotlib."""

import os
import re
import runpy
import subprocess
import sys

import numpy as np
import pytest
import scipy.signal
import soundfile

DEMO = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, "examples", "demo.py"))


def demo_without_matplotlib(demo, args):
    sys.modules["matplotlib"] = None  # import matplotlib now raises ImportError
    sys.argv = [demo] + args
    try:
        runpy.run_path(demo, run_name="__main__")
    except SystemExit as e:
        assert not e.code, e.code


def run_demo(run_function, *args):
    return run_function(demo_without_matplotlib, DEMO, list(args))


def test_signal_density_and_tones_are_found_by_the_library_and_the_command(run_function, tmp_path):
    out = run_demo(run_function, "--samples", "400000", "--nperseg", "4096", "--plot", str(tmp_path / "p.png"))
    assert "matplotlib is not installed" in out
    assert not (tmp_path / "p.png").exists()
    demo = runpy.run_path(DEMO)
    rows = [line for line in out.splitlines() if " Hz," in line and "|" in line]
    assert len(rows) == len(demo["TONES"]) and not any("not found" in r for r in rows), out
    # Each tone where it was put, with its amplitude.
    for row, (frequency, amplitude) in zip(rows, demo["TONES"]):
        found = float(row.split("|")[1].split()[0])
        assert abs(found - frequency) < 100000 / 4096
        assert float(row.split("|")[2].split()[0]) == pytest.approx(amplitude, rel=0.03)
    # The floor is the density of the noise put in, 1e-8 V^2/Hz: -80 dB.
    floor = re.search(r"noise floor: measured (\S+) dB re 1 V\^2/Hz", out)
    assert float(floor.group(1)) == pytest.approx(-80.0, abs=0.1)
    # The command's report gives SciPy's levels of the same samples.
    f, p = scipy.signal.welch(demo["test_signal"](400000), fs=demo["RATE"], nperseg=4096)
    command = out.split("$ vantel psd signal.npy")[1]
    peaks = re.findall(r"^ +([\d,.]+) Hz +(-?[\d.]+) dB$", command, re.M)
    assert len(peaks) == len(demo["TONES"]), command
    for frequency, level in peaks:
        k = int(np.argmin(np.abs(f - float(frequency.replace(",", "")))))
        assert float(level) == pytest.approx(10 * np.log10(p[k]), abs=0.051)


def test_a_short_ogg_recording_goes_through_the_command(run_function, tmp_path):
    # 3,307 samples, as a short sound theme's file: a segment of the whole
    # length would make the coherence 1 everywhere.
    rate = 11025
    rng = np.random.default_rng(0)
    t = np.arange(3307) / rate
    common = np.sin(2 * np.pi * 440 * t)
    stereo = np.stack([0.4 * common + 0.05 * rng.standard_normal(t.size),
                       0.4 * np.roll(common, 7) + 0.2 * rng.standard_normal(t.size)], axis=1)
    path = tmp_path / "pluck.ogg"
    soundfile.write(path, stereo, rate, format="OGG", subtype="VORBIS")
    out = run_demo(run_function, str(path), "--plot", "")
    assert "$ vantel psd" in out and "$ vantel coherence" in out
    assert "24 of 256 samples (the default rule)" in out  # the command's choice, not one long segment
    # The command's coherence is SciPy's on the decoded samples.
    decoded, _ = soundfile.read(path)
    _, cxy = scipy.signal.coherence(decoded[:, 0], decoded[:, 1], fs=rate, nperseg=256)
    mean = float(re.search(r"coherence   mean ([\d.]+)", out).group(1))
    assert mean == pytest.approx(np.mean(cxy), abs=0.0006) and mean < 0.9


def test_the_readmes_spectrogram_example_shows_its_sweep_and_warble(tmp_path):
    sweep = os.path.join(os.path.dirname(DEMO), "make_sweep.py")
    for command in ([sys.executable, sweep, "sweep.wav"],
                    [sys.executable, "-m", "vantel", "spectrogram", "sweep.wav", "--nperseg", "1024", "--overlap",
                     "0.75", "--out", "s.npz"]):
        proc = subprocess.run(command, cwd=tmp_path, capture_output=True, text=True)
        assert proc.returncode == 0, proc.stderr
    out = np.load(tmp_path / "s.npz")
    f, t, s = out["frequency"], out["time"], out["spectrogram"]
    # The sweep, above the 1 kHz tone it crosses at 7.2 s: rising to 7 kHz.
    above = f > 1200
    ridge = f[above][np.argmax(s[0][above], axis=0)]
    late = t > 8.0
    assert np.all(np.diff(ridge[late]) >= 0) and 6000 < ridge[-1] <= 7000
    # The warble within its 100 Hz (and a bin) of 2.5 kHz throughout, and reaching out that far.
    warble = f[np.argmax(s[1], axis=0)]
    assert np.all(np.abs(warble - 2500) <= 100 + (f[1] - f[0])) and np.ptp(warble) > 150


def test_a_recordings_pictures_are_named_after_it_beside_the_demos_own(tmp_path):
    # What `make demo ARGS=concert.wav` runs: the demonstration's psd.png,
    # drawn earlier, stays; the recording's pictures take its name.
    rng = np.random.default_rng(1)
    soundfile.write(tmp_path / "concert.wav", 0.1 * rng.standard_normal((8000, 2)), 8000, subtype="FLOAT")
    (tmp_path / "psd.png").write_bytes(b"the demonstration's picture")
    proc = subprocess.run([sys.executable, DEMO, "concert.wav", "--nperseg", "256"], cwd=tmp_path,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert (tmp_path / "psd.png").read_bytes() == b"the demonstration's picture"
    for name in ("concert-psd.png", "concert-coherence.png"):
        assert (tmp_path / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
