"""The demonstration runs on a short signal and on a WAV recording, also
without matplotlib."""

import os
import re
import runpy
import sys

import numpy as np
import scipy.io.wavfile

DEMO = os.path.join(os.path.dirname(__file__), os.pardir, "examples", "demo.py")

def demo_without_matplotlib(demo, args):
    sys.modules["matplotlib"] = None  # import matplotlib now raises ImportError
    sys.argv = [demo] + args
    try:
        runpy.run_path(demo, run_name="__main__")
    except SystemExit as e:
        assert not e.code, e.code


def run_demo(run_function, *args):
    return run_function(demo_without_matplotlib, os.path.abspath(DEMO), list(args))


def test_synthetic_signal_without_matplotlib(run_function, tmp_path):
    out = run_demo(run_function, "--samples", "400000", "--nft", "4096", "--plot", str(tmp_path / "p.png"))
    assert "matplotlib is not installed" in out
    assert not (tmp_path / "p.png").exists()
    rows = [line for line in out.splitlines() if " Hz," in line and "|" in line]
    assert len(rows) == 4 and not any("not found" in r for r in rows), out
    # The loudest tone is found where it was put, with its amplitude.
    freq, amplitude = rows[0].split("|")[1].split()[0], rows[0].split("|")[2].split()[0]
    assert abs(float(freq) - 1000.0) < 100000 / 4096
    assert abs(float(amplitude) - 1.0) < 0.01
    floor = re.search(r"noise floor: measured (\S+) dB .*, expected (\S+) dB", out)
    assert abs(float(floor.group(1)) - float(floor.group(2))) < 0.5


def test_stereo_recording_shows_coherence(run_function, tmp_path):
    rate = 8000
    t = np.arange(rate * 4) / rate
    rng = np.random.default_rng(0)
    common = np.sin(2 * np.pi * 440 * t)
    left = 0.5 * common + 0.01 * rng.standard_normal(t.size)
    right = 0.5 * np.roll(common, 7) + 0.01 * rng.standard_normal(t.size)
    stereo = (np.stack([left, right], axis=1) * 32767 * 0.8).astype(np.int16)
    path = tmp_path / "stereo.wav"
    scipy.io.wavfile.write(path, rate, stereo)
    out = run_demo(run_function, str(path), "--nft", "1024", "--plot", "")
    assert "2 channel(s)" in out and "coherence" in out
    peak = [line for line in out.splitlines() if line.strip().endswith(tuple("0123456789")) and " Hz " in line][0]
    frequency, _, _, _, coherence = peak.split()
    assert abs(float(frequency) - 440) < 8
    assert float(coherence) > 0.99
