"""vantel psd and coherence with --method multitaper: the recording read block
by block equals the segmented multitaper of the whole signal in one call
(vantel.multitaper, and MNE-Python segment by segment), the coherence a few
lines of NumPy on SciPy's tapers; options that mean nothing to it are refused."""

import os

import numpy as np
import pytest
import scipy.signal
from test_cli import RATE, png_size, read_csv, succeed, tones, vantel

import vantel as library
from vantel import _engine


def int16_in_blocks(tmp):
    # 1.5 million samples: two blocks and a part, segments across each boundary.
    counts = (3000 * tones(1_500_000, 1)).astype(np.int16)
    counts.tofile(tmp / "in.raw")
    return ["in.raw", "--dtype", "int16", "--rate", RATE], counts.astype(np.float64)


def npy_channels(tmp):
    x = tones(20000, 3)
    np.save(tmp / "in.npy", x.T)
    return ["in.npy", "--rate", RATE], x


def iq(tmp):
    rng = np.random.default_rng(3)
    t = np.arange(30000) / RATE
    z = (np.exp(2j * np.pi * -150 * t) + 0.1 * (rng.standard_normal(t.size) + 1j * rng.standard_normal(t.size)))
    z.astype(np.complex64).tofile(tmp / "in.cf32")
    return ["in.cf32", "--dtype", "complex64", "--rate", RATE], z.astype(np.complex64).astype(np.complex128)[None]


MULTITAPERS = [  # (input, command-line options, library arguments, span of samples)
    (npy_channels, ["--nperseg", "512"], dict(nperseg=512, noverlap=256), slice(None)),
    (npy_channels, ["--nperseg", "500", "--overlap", "0", "--nw", "2.5", "--detrend", "linear", "--nfft", "1024"],
     dict(nperseg=500, noverlap=0, NW=2.5, detrend="linear", nfft=1024), slice(None)),
    (npy_channels, ["--resolution", "4", "--start", "2.5", "--duration", "10", "--select", "2,0"],
     dict(nperseg=250, noverlap=125), (slice(2, None, -2), slice(2500, 12500))),
    (int16_in_blocks, ["--nperseg", "1024", "--overlap", "0.3"], dict(nperseg=1024, noverlap=307), slice(None)),
    (iq, ["--nperseg", "256", "--center-frequency", "1e6"], dict(nperseg=256, noverlap=128), slice(None)),
]


@pytest.mark.parametrize("write, options, arguments, taken", MULTITAPERS,
                         ids=lambda v: " ".join(v) if isinstance(v, list) else getattr(v, "__name__", None))
def test_streamed_multitaper_equals_the_library_on_the_whole_signal(tmp_path, write, options, arguments, taken):
    source, x = write(tmp_path)
    succeed("psd", *source, "--method", "multitaper", *options, "--out", "out.npz", cwd=tmp_path)
    out = np.load(tmp_path / "out.npz")
    x = x[taken] if isinstance(taken, tuple) else x[..., taken]
    arguments = dict(dict(NW=4.0), **arguments)
    f, p = library.multitaper(x, fs=RATE, return_onesided=not np.iscomplexobj(x), **arguments)
    if np.iscomplexobj(x):
        f, p = np.fft.fftshift(f) + 1e6, np.fft.fftshift(p, axes=-1)
    np.testing.assert_allclose(out["frequency"], f)
    np.testing.assert_allclose(out["psd"], p, rtol=1e-9, atol=1e-12 * p.max())
    assert (str(out["method"]), float(out["nw"]), int(out["segments"])) == (
        "multitaper", arguments["NW"], _engine.segments_in(x.shape[-1], arguments["nperseg"], arguments["noverlap"]))


def test_report_gives_the_tapers_resolution_and_the_bin_spacing_apart(tmp_path):
    np.save(tmp_path / "in.npy", np.random.default_rng(3).standard_normal(8000))
    proc = succeed("psd", "in.npy", "--rate", 1000, "--method", "multitaper", "--nw", 3, "--nperseg", 2000,
                   "--nfft", 4000, cwd=tmp_path)
    line = next(s for s in proc.stdout.splitlines() if s.startswith("resolution"))
    # 2 NW rate / nperseg = 3 Hz; bins rate / nfft = 250 mHz apart.
    assert line.split()[1:3] == ["3", "Hz"] and "250 mHz apart" in line, line


def test_multitaper_equals_mne_segment_by_segment(tmp_path):
    mne = pytest.importorskip("mne")
    x = tones(12000, 2)
    np.save(tmp_path / "in.npy", x.T)
    proc = succeed("psd", "in.npy", "--rate", RATE, "--method", "multitaper", "--nw", 3, "--nperseg", 1000,
                   "--out", "out.csv", "--plot", "out.png", cwd=tmp_path)
    _, table = read_csv(tmp_path / "out.csv")
    starts = range(0, 12000 - 1000 + 1, 500)
    segments = np.stack([x[:, s:s + 1000] for s in starts], axis=1)  # (channels, segments, 1000)
    p, f = mne.time_frequency.psd_array_multitaper(segments, RATE, bandwidth=2 * 3 * RATE / 1000, adaptive=False,
                                                   low_bias=True, normalization="full", verbose=False)
    expected = p.mean(axis=1)
    np.testing.assert_allclose(table[:, 0], f)
    np.testing.assert_allclose(table[:, 1:].T, expected, rtol=1e-9, atol=1e-12 * expected.max())
    assert "DPSS tapers (NW 3)" in proc.stdout and png_size(tmp_path / "out.png") == (1200, 700)


def numpy_multitaper_coherence(x, y, nperseg, noverlap, nw):
    """|sum Pxy|^2 / (sum Pxx sum Pyy) over segments and tapers, each taper's
    periodogram weighted by its concentration ratio (those above 0.9 kept):
    the scaling and the one-sided doubling cancel."""
    tapers, ratios = scipy.signal.windows.dpss(nperseg, nw, int(2 * nw), sym=False, return_ratios=True)
    kept = ratios > 0.9
    tapers, weights = tapers[kept], ratios[kept]
    sxx = syy = sxy = 0.0
    for start in range(0, len(x) - nperseg + 1, nperseg - noverlap):
        a, b = (s[start:start + nperseg] - s[start:start + nperseg].mean() for s in (x, y))
        xa, yb = np.fft.rfft(tapers * a), np.fft.rfft(tapers * b)
        sxx = sxx + weights @ np.abs(xa) ** 2
        syy = syy + weights @ np.abs(yb) ** 2
        sxy = sxy + weights @ (np.conj(xa) * yb)
    return np.abs(sxy) ** 2 / (sxx * syy)


def delayed_pair(n=40000, delay=7, seed=4):
    rng = np.random.default_rng(seed)
    common = scipy.signal.lfilter([1.0], [1.0, -0.8], rng.standard_normal(n + delay))
    return common[delay:] + 0.5 * rng.standard_normal(n), common[:n] + 0.5 * rng.standard_normal(n)


@pytest.mark.parametrize("two_files", [False, True], ids=["one file", "two files"])
def test_multitaper_coherence_equals_numpy_and_the_cross_spectrum_the_library(tmp_path, two_files):
    x, y = delayed_pair()
    if two_files:
        np.save(tmp_path / "x.npy", x)
        np.save(tmp_path / "y.npy", y)
        source = ["x.npy", "y.npy"]
    else:
        np.save(tmp_path / "in.npy", np.stack([x, y], axis=1))
        source = ["in.npy"]
    succeed("coherence", *source, "--rate", RATE, "--method", "multitaper", "--nw", 3, "--nperseg", 512,
            "--out", "out.npz", cwd=tmp_path)
    out = np.load(tmp_path / "out.npz")
    np.testing.assert_allclose(out["coherence"], numpy_multitaper_coherence(x, y, 512, 256, 3.0), rtol=1e-9,
                               atol=1e-12)
    arguments = dict(fs=RATE, NW=3.0, nperseg=512, noverlap=256)
    _, pxy = library.multitaper_csd(x, y, **arguments)
    _, pxx = library.multitaper(x, **arguments)
    np.testing.assert_allclose(out["csd"], pxy, rtol=1e-9, atol=1e-12 * np.abs(pxy).max())
    np.testing.assert_allclose(out["psd_x"], pxx, rtol=1e-9, atol=1e-12 * pxx.max())
    assert out["coherence"][5:100].min() > 0.5  # the common source, where it is strong


BAD = [  # (options, named)
    (["--method", "multitaper", "--window", "hann"], "--window"),
    (["--method", "multitaper", "--average", "median"], "--average median"),
    (["--method", "multitaper", "--scaling", "spectrum"], "--scaling"),
    (["--method", "multitaper", "--nw", "200", "--nperseg", "256"], "--nw 200"),
    (["--method", "multitaper", "--nw", "0.2"], "--nw 0.2"),
    (["--nw", "3"], "--method multitaper"),
    (["--method", "thomson"], "thomson"),
    (["--method", "multitaper", "--nw", "0"], "--nw"),
]


@pytest.mark.parametrize("command", ["psd", "coherence"])
@pytest.mark.parametrize("options, named", BAD, ids=[" ".join(case[0]) for case in BAD])
def test_options_that_mean_nothing_to_multitaper_are_refused(tmp_path, command, options, named):
    np.save(tmp_path / "in.npy", tones(5000, 2).T)
    if command == "coherence" and "--average" in options:
        named = "median"  # coherence takes no median at all
    proc = vantel(command, "in.npy", "--rate", RATE, *options, "--out", "out.npz", cwd=tmp_path)
    assert proc.returncode == 2, proc.stderr
    assert len(proc.stderr.splitlines()) == 1 and "Traceback" not in proc.stderr, proc.stderr
    assert named in proc.stderr
    assert sorted(os.listdir(tmp_path)) == ["in.npy"]
