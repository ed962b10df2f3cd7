"""--nan-policy on psd, coherence and spectrogram: 'raise' names the channel
and the sample of the file where the first NaN or infinite value is (not of
the block or of the span read); 'propagate' spreads them as SciPy does."""

import os
import re
import warnings

import numpy as np
import pytest
import scipy.signal
from test_cli import RATE, succeed, tones, vantel

from vantel._nan_policy import NAN_POLICIES


def npy_with_gaps(tmp, gaps, channels=3, frames=6000, name="in.npy"):
    """Noise with `gaps`: {(channel, sample): value}."""
    x = tones(frames, channels)
    for (channel, sample), value in gaps.items():
        x[channel, sample] = value
    np.save(tmp / name, x.T)
    return x


def raw_float32_in_blocks(tmp):
    # 1.5 million samples, two channels: the gap in the third block.
    x = tones(1_500_000, 2).astype(np.float32)
    x[1, 1_300_017] = np.inf
    x.T.tofile(tmp / "in.f32")
    return ["in.f32", "--dtype", "float32", "--channels", 2, "--rate", RATE]


def iq_with_gap(tmp):
    z = np.exp(2j * np.pi * 0.1 * np.arange(5000)).astype(np.complex64)
    z[3210] = complex(1.0, np.nan)
    z.tofile(tmp / "in.cf32")
    return ["in.cf32", "--dtype", "complex64", "--rate", RATE]


def gaps_in(gaps, name="in.npy"):
    def write(tmp):
        npy_with_gaps(tmp, gaps)
        return [name, "--rate", RATE]
    return write


def two_files_gap_in_y(tmp):
    npy_with_gaps(tmp, {}, channels=1, name="x.npy")
    npy_with_gaps(tmp, {(0, 5000): np.nan}, channels=1, name="y.npy")
    return ["x.npy", "y.npy", "--rate", RATE]


GAPS = {(2, 4000): np.nan, (1, 4100): np.inf}  # the earliest is channel 2's

RAISES = [  # (command, input, options, file, channel, sample)
    ("psd", gaps_in(GAPS), [], "in.npy", 2, 4000),
    ("psd", gaps_in(GAPS), ["--select", "1"], "in.npy", 1, 4100),
    ("psd", gaps_in(GAPS), ["--start", "1.5", "--select", "0,1,2"], "in.npy", 2, 4000),  # counted in the file
    ("psd", gaps_in({(2, 4000): -np.inf, (1, 4000): np.nan}), [], "in.npy", 1, 4000),  # equally early: lower channel
    ("psd", gaps_in(GAPS), ["--method", "multitaper"], "in.npy", 2, 4000),
    ("psd", raw_float32_in_blocks, ["--start", "0.5"], "in.f32", 1, 1_300_017),
    ("psd", iq_with_gap, [], "in.cf32", 0, 3210),
    ("coherence", gaps_in(GAPS), ["--select", "0,1"], "in.npy", 1, 4100),
    ("coherence", two_files_gap_in_y, [], "y.npy", 0, 5000),
    ("coherence", two_files_gap_in_y, ["--method", "multitaper"], "y.npy", 0, 5000),
    ("spectrogram", gaps_in(GAPS), [], "in.npy", 2, 4000),
    ("spectrogram", raw_float32_in_blocks, [], "in.f32", 1, 1_300_017),
]


@pytest.mark.parametrize("command, write, options, path, channel, sample", RAISES,
                         ids=[f"{c[0]} {c[1].__name__} {' '.join(c[2])}" for c in RAISES])
def test_raise_names_the_channel_and_sample_in_the_file(tmp_path, command, write, options, path, channel, sample):
    source = write(tmp_path)
    before = sorted(os.listdir(tmp_path))
    proc = vantel(command, *source, *options, "--nan-policy", "raise", "--out", "out.npz", "--plot", "out.png",
                  cwd=tmp_path)
    assert proc.returncode == 2, proc.stderr
    assert len(proc.stderr.splitlines()) == 1 and "Traceback" not in proc.stderr, proc.stderr
    assert f"{path}: channel {channel} holds a non-finite value" in proc.stderr
    assert f" at sample {sample} ({sample / RATE:.9g} s)" in proc.stderr
    assert sorted(os.listdir(tmp_path)) == before


@pytest.mark.parametrize("policy", [[], ["--nan-policy", "propagate"], ["--nan-policy", "raise"]],
                         ids=["default", "propagate", "raise"])
def test_clean_recordings_are_estimated_alike_under_every_policy(tmp_path, policy):
    x = npy_with_gaps(tmp_path, {})
    succeed("psd", "in.npy", "--rate", RATE, "--nperseg", 256, *policy, "--out", "out.npz", cwd=tmp_path)
    _, p = scipy.signal.welch(x, fs=RATE, nperseg=256)
    np.testing.assert_allclose(np.load(tmp_path / "out.npz")["psd"], p, rtol=1e-9, atol=1e-12 * p.max())


def test_propagate_spreads_a_gap_into_its_channel_only(tmp_path):
    x = npy_with_gaps(tmp_path, {(1, 3000): np.nan})
    succeed("psd", "in.npy", "--rate", RATE, "--nperseg", 256, "--nan-policy", "propagate", "--out", "out.npz",
            cwd=tmp_path)
    psd = np.load(tmp_path / "out.npz")["psd"]
    _, p = scipy.signal.welch(x, fs=RATE, nperseg=256)
    assert np.isnan(psd[1]).all() and np.isnan(p[1]).all()
    np.testing.assert_allclose(psd[[0, 2]], p[[0, 2]], rtol=1e-9, atol=1e-12 * p[[0, 2]].max())


def test_propagate_leaves_nan_in_the_spectrogram_columns_of_the_gap_only(tmp_path):
    x = npy_with_gaps(tmp_path, {(0, 3000): np.nan}, channels=1)
    succeed("spectrogram", "in.npy", "--rate", RATE, "--nperseg", 256, "--columns", 0, "--out", "out.npz",
            cwd=tmp_path)
    got = np.load(tmp_path / "out.npz")["spectrogram"][0]
    _, t, sxx = scipy.signal.spectrogram(x[0], fs=RATE, window="hann", nperseg=256, noverlap=128)
    holding = (t * RATE - 128 <= 3000) & (3000 < t * RATE + 128)  # the segments holding sample 3000
    assert holding.sum() == 2
    assert np.isnan(got[:, holding]).all() and np.isfinite(got[:, ~holding]).all()
    np.testing.assert_allclose(got[:, ~holding], sxx[:, ~holding], rtol=1e-9, atol=1e-12 * np.nanmax(sxx))


@pytest.mark.parametrize("command", ["psd", "coherence", "spectrogram"])
def test_the_choices_are_the_librarys(tmp_path, command):
    proc = vantel(command, "in.wav", "--nan-policy", "skip", cwd=tmp_path)
    assert proc.returncode == 2 and "skip" in proc.stderr and len(proc.stderr.splitlines()) == 1
    # argparse lists the choices (quoted by older Pythons, bare by 3.13)
    assert all(re.search(rf"\b{policy}\b", proc.stderr) for policy in NAN_POLICIES)


def kept_back_to_back(a, bad, nperseg):
    """a's disjoint segments of nperseg samples but those `bad` names, laid back to back."""
    return np.concatenate([a[s:s + nperseg] for s in range(0, len(a) - nperseg + 1, nperseg) if s // nperseg not in bad])


OMIT_GAPS = {(0, 300): np.nan, (0, 5000): np.inf, (2, 10): np.nan}  # segments 1 and 19 of channel 0, 0 of channel 2


@pytest.mark.parametrize("method", ["welch", "multitaper"])
def test_omit_averages_each_channel_over_the_segments_it_kept(tmp_path, method):
    """Disjoint segments: each channel's spectrum is the estimate of its
    kept segments laid back to back (SciPy's for Welch, the library's
    one-call multitaper); a channel with every segment gapped is NaN, said
    in the report, and nothing else."""
    x = npy_with_gaps(tmp_path, OMIT_GAPS)
    x[1, ::256] = np.nan
    np.save(tmp_path / "in.npy", x.T)
    proc = succeed("psd", "in.npy", "--rate", RATE, "--nperseg", 256, "--overlap", 0, "--method", method,
                   "--nan-policy", "omit", "--out", "out.npz", cwd=tmp_path)
    got = np.load(tmp_path / "out.npz")["psd"]
    bad = [{1, 19}, set(range(23)), {0}]
    for c in (0, 2):
        kept = kept_back_to_back(x[c], bad[c], 256)
        if method == "welch":
            want = scipy.signal.welch(kept, fs=RATE, nperseg=256, noverlap=0)[1]
        else:
            import vantel as library
            want = library.multitaper(kept, RATE, NW=4.0, nperseg=256, noverlap=0)[1]
        np.testing.assert_allclose(got[c], want, rtol=1e-9, atol=1e-12 * want.max())
    assert np.isnan(got[1]).all()
    assert "0 to 22 kept of 23" in proc.stdout and "channel 1: every level is NaN" in proc.stdout
    assert "Warning" not in proc.stderr


def test_omit_coherence_leaves_out_a_segment_gapped_in_either_file(tmp_path):
    npy_with_gaps(tmp_path, {(0, 700): np.nan}, channels=1, name="x.npy")
    npy_with_gaps(tmp_path, {(0, 5000): -np.inf}, channels=1, name="y.npy")
    x, y = (np.load(tmp_path / name)[:, 0] for name in ("x.npy", "y.npy"))
    bad = {2, 19}
    for method in ("welch", "multitaper"):
        succeed("coherence", "x.npy", "y.npy", "--rate", RATE, "--nperseg", 256, "--overlap", 0, "--method", method,
                "--nan-policy", "omit", "--out", f"{method}.npz", cwd=tmp_path)
        got = np.load(tmp_path / f"{method}.npz")["coherence"]
        kx, ky = (kept_back_to_back(a, bad, 256) for a in (x, y))
        if method == "welch":
            want = scipy.signal.coherence(kx, ky, fs=RATE, nperseg=256, noverlap=0)[1]
        else:
            import vantel as library
            want = library.multitaper_coherence(kx, ky, RATE, NW=4.0, nperseg=256, noverlap=0)[1]
        np.testing.assert_allclose(np.ravel(got), want, rtol=1e-8, atol=1e-10)


def test_omit_blanks_the_spectrogram_columns_of_the_gapped_segments(tmp_path):
    """An infinity too: the columns of the two segments holding it are NaN
    (not inf), the others SciPy's."""
    x = npy_with_gaps(tmp_path, {(0, 3000): np.inf}, channels=1)
    succeed("spectrogram", "in.npy", "--rate", RATE, "--nperseg", 256, "--columns", 0, "--nan-policy", "omit",
            "--out", "out.npz", cwd=tmp_path)
    got = np.load(tmp_path / "out.npz")["spectrogram"][0]
    with np.errstate(invalid="ignore"):
        _, t, sxx = scipy.signal.spectrogram(x[0], fs=RATE, window="hann", nperseg=256, noverlap=128)
    holding = (t * RATE - 128 <= 3000) & (3000 < t * RATE + 128)
    assert holding.sum() == 2
    assert np.isnan(got[:, holding]).all() and np.isfinite(got[:, ~holding]).all()
    np.testing.assert_allclose(got[:, ~holding], sxx[:, ~holding], rtol=1e-9, atol=1e-12 * np.nanmax(sxx))


@pytest.mark.parametrize("policy", ["omit", "propagate"])
def test_pooled_spectrogram_columns_under_omit_average_the_segments_kept(tmp_path, policy):
    """One NaN sample in channel 0, a gap of 30 samples in channel 1,
    several segments to a pooled column: under omit each channel's pooled column is
    the mean of its own kept segments (NaN where it kept none); under
    propagate a gapped segment still blanks its whole pooled column."""
    gaps = {(0, 3000): np.nan, **{(1, sample): np.nan for sample in range(9000, 9030)}}
    x = npy_with_gaps(tmp_path, gaps, channels=2, frames=20000)
    succeed("spectrogram", "in.npy", "--rate", RATE, "--nperseg", 128, "--columns", 62, "--nan-policy", policy,
            "--out", "out.npz", cwd=tmp_path)
    out = np.load(tmp_path / "out.npz")
    _, t, sxx = scipy.signal.spectrogram(x, fs=RATE, window="hann", nperseg=128, noverlap=64)
    factor = -(-len(t) // 62)
    assert int(out["pooled"]) == factor > 1
    starts = np.arange(0, len(t), factor)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # nanmean of a group with nothing kept
        want = np.stack([(np.nanmean if policy == "omit" else np.mean)(sxx[..., s:s + factor], axis=-1)
                         for s in starts], axis=-1)
    np.testing.assert_allclose(out["time"], np.add.reduceat(t, starts) / np.diff(np.r_[starts, len(t)]))
    np.testing.assert_allclose(out["spectrogram"], want, rtol=1e-9, atol=1e-12 * np.nanmax(sxx))
    blank = np.isnan(out["spectrogram"]).all(axis=1).sum()
    assert blank == 0 if policy == "omit" else blank >= 2  # a pooled column blanked in each channel
