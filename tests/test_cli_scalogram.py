"""vantel scalogram on files written here: its power against the in-memory
vantel.mne.tfr_array_morlet on the same samples (itself checked against MNE
in test_mne_morlet.py), whatever the blocks and pieces it streams in; its
pooling, its picture, its refusals and its memory."""

import os

import numpy as np
import pytest
import soundfile
from test_cli import INPUTS, RATE, peak_resident, png_size, succeed, tones, vantel
from test_cli_spectrogram import pooled

from vantel.mne import tfr_array_morlet


def in_memory(x, freqs, rate=RATE, cycles=7.0, decim=1):
    """(channels, frequencies, kept times): the whole span's power at once."""
    return tfr_array_morlet(x[np.newaxis], rate, freqs, n_cycles=cycles, output="power", decim=decim)[0]


def assert_power_equal(got, expected):
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-10 * np.abs(expected).max())


@pytest.mark.parametrize("write", INPUTS, ids=lambda w: w.__name__)
def test_every_input_kind_equals_the_in_memory_transform(tmp_path, write):
    name, options, x = write(tmp_path)
    succeed("scalogram", name, *options, "--freqs", "20:200:12", "--columns", 0, "--out", "s.npz", cwd=tmp_path)
    out = np.load(tmp_path / "s.npz")
    freqs = np.linspace(20, 200, 12)
    np.testing.assert_allclose(out["frequency"], freqs, rtol=1e-15)
    np.testing.assert_allclose(out["time"], np.arange(x.shape[-1]) / RATE, rtol=1e-15, atol=0)
    assert_power_equal(out["scalogram"], in_memory(x, freqs))


@pytest.fixture
def long_raw(tmp_path):
    """1.3 million int16 samples, a tone that sweeps through the band: more
    than one block of the command."""
    rng = np.random.default_rng(8)
    t = np.arange(1_300_000) / RATE
    x = np.sin(2 * np.pi * (20 + 200 * t / t[-1]) * t) + 0.3 * rng.standard_normal(t.size)
    counts = (8000 * x).astype(np.int16)
    counts.tofile(tmp_path / "in.raw")
    return counts.astype(np.float64)


def test_a_span_of_a_file_of_many_blocks_decimated_equals_the_in_memory_transform(tmp_path, long_raw):
    # 1,100,000 samples from 50 s: two blocks, the kept samples every third one.
    succeed("scalogram", "in.raw", "--dtype", "int16", "--rate", RATE, "--start", 50, "--duration", 1100,
            "--freqs", "3:400:9", "--log", "--cycles", 5, "--decim", 3, "--columns", 0, "--out", "s.npz",
            cwd=tmp_path)
    out = np.load(tmp_path / "s.npz")
    freqs = np.geomspace(3, 400, 9)
    expected = in_memory(long_raw[50_000:1_150_000][np.newaxis], freqs, cycles=5.0, decim=3)
    np.testing.assert_allclose(out["time"], 50 + np.arange(0, 1_100_000, 3) / RATE, rtol=1e-14)
    assert_power_equal(out["scalogram"], expected)
    assert (float(out["cycles"]), int(out["decim"]), int(out["pooled"])) == (5.0, 3, 1)


BLOCKS_AND_PIECES = [  # (block bytes, shortest piece, call bytes, decim)
    (8 << 10, 64, 1 << 10, 1),  # blocks shorter than a halo, one piece per call
    (24 << 10, 512, 256 << 10, 4),  # several pieces per call, across blocks
    (1 << 20, 1 << 13, 1 << 20, 7),  # the whole file in one block
]


@pytest.mark.parametrize("block_bytes, shortest_piece, call_bytes, decim", BLOCKS_AND_PIECES)
def test_blocks_and_pieces_of_any_size_give_the_in_memory_transform(tmp_path, monkeypatch, block_bytes,
                                                                     shortest_piece, call_bytes, decim):
    from vantel._cli import main, scalogram, sources

    monkeypatch.setattr(sources, "BLOCK_BYTES", block_bytes)
    monkeypatch.setattr(scalogram, "SHORTEST_PIECE", shortest_piece)
    monkeypatch.setattr(scalogram, "CALL_BYTES", call_bytes)
    x = tones(30_011, 2, seed=4)
    np.save(tmp_path / "in.npy", x.T)
    argv = ["scalogram", str(tmp_path / "in.npy"), "--rate", str(RATE), "--freqs", "4:300:7", "--decim", str(decim),
            "--columns", "0", "--threads", "2", "--out", str(tmp_path / "s.npz"), "--quiet"]
    assert main.main(argv) == 0
    got = np.load(tmp_path / "s.npz")["scalogram"]
    assert_power_equal(got, in_memory(x, np.linspace(4, 300, 7), decim=decim))


def test_pooled_columns_are_means_of_the_kept_samples(tmp_path, long_raw):
    succeed("scalogram", "in.raw", "--dtype", "int16", "--rate", RATE, "--duration", 200, "--freqs", "10:300:5",
            "--decim", 2, "--columns", 700, "--out", "s.npz", cwd=tmp_path)
    out = np.load(tmp_path / "s.npz")
    power = in_memory(long_raw[:200_000][np.newaxis], np.linspace(10, 300, 5), decim=2)
    t, expected = pooled(np.arange(0, 200_000, 2) / RATE, power, -(-100_000 // 700))
    assert len(t) <= 700 and int(out["pooled"]) == 143
    np.testing.assert_allclose(out["time"], t, rtol=1e-12)
    assert_power_equal(out["scalogram"], expected)


@pytest.mark.parametrize("extension, log", [(".png", True), (".svg", False)])
def test_the_sweep_rises_in_the_numbers_and_the_picture_is_drawn(tmp_path, long_raw, extension, log):
    proc = succeed("scalogram", "in.raw", "--dtype", "int16", "--rate", RATE, "--freqs", "10:300:30",
                   *(["--log"] if log else []), "--decim", 10, "--columns", 200, "--plot", "s" + extension,
                   "--out", "s.npz", cwd=tmp_path)
    out = np.load(tmp_path / "s.npz")
    ridge = out["frequency"][np.argmax(out["scalogram"][0], axis=0)]
    # The tone's frequency rises from 20 Hz to 420 Hz: the ridge follows it
    # within a wavelet's spacing while it is in the wavelets' band.
    tone = 20 + 400 * out["time"] / 1300
    inside = tone < 290
    assert inside.sum() > 100
    if log:
        np.testing.assert_array_less(np.abs(np.log(ridge / tone))[inside], np.log(300 / 10) / 29)
    else:
        np.testing.assert_array_less(np.abs(ridge - tone)[inside], 10)
    if extension == ".png":
        assert png_size(tmp_path / "s.png") == (1200, 480)  # 12 inches by 1.2 + 3.6, at 100 dpi
        import matplotlib.image

        assert matplotlib.image.imread(tmp_path / "s.png")[..., :3].std() > 0.05
    else:
        assert (tmp_path / "s.svg").read_text().lstrip().startswith("<?xml")
    assert "Morlet, 30 frequencies" in proc.stdout and "vantel: wrote s.npz" in proc.stderr


def test_log_cells_are_centred_on_geometric_frequencies():
    from vantel._cli.scalogram_plot import edges

    freqs = np.geomspace(4, 100, 6)
    e = edges(freqs, geometric=True)
    np.testing.assert_allclose(np.sqrt(e[:-1] * e[1:]), freqs, rtol=1e-12)
    np.testing.assert_allclose(edges([1.0, 2.0, 4.0], geometric=False), [0.5, 1.5, 3.0, 5.0])


BAD = [
    ("no colon", ["--freqs", "10"], "--freqs"),
    ("zero frequency", ["--freqs", "0:100"], "not positive"),
    ("reversed frequencies", ["--freqs", "100:10"], "LO must be below HI"),
    ("no frequencies", ["--freqs", "10:100:0"], "--freqs"),
    ("above Nyquist", ["--freqs", "10:600"], "Nyquist"),
    ("a wavelet longer than the recording", ["--freqs", "0.5:100"], "raise LO"),
    ("zero cycles", ["--cycles", "0"], "--cycles"),
    ("zero decimation", ["--decim", "0"], "--decim"),
    ("a channel not there", ["--select", "3"], "--select 3"),
    ("table output", ["--out", "s.csv"], ".npz"),
    ("picture of unknown kind", ["--plot", "s.jpg"], ".jpg"),
    ("a welch option", ["--nperseg", "256"], "--nperseg"),
]


@pytest.mark.parametrize("case, options, named", BAD, ids=[case[0] for case in BAD])
def test_bad_usage_is_one_line_status_2_and_nothing_written(tmp_path, case, options, named):
    soundfile.write(tmp_path / "in.wav", tones(4000, 1)[0], int(RATE), subtype="PCM_16")
    outputs = [] if "--out" in options or "--plot" in options else ["--out", "s.npz", "--plot", "s.png"]
    proc = vantel("scalogram", "in.wav", *options, *outputs, cwd=tmp_path)
    assert proc.returncode == 2, proc.stderr
    assert len(proc.stderr.splitlines()) == 1 and "Traceback" not in proc.stderr, proc.stderr
    assert named in proc.stderr
    assert sorted(os.listdir(tmp_path)) == ["in.wav"]


@pytest.mark.measures_process
def test_resident_size_is_bounded_by_the_picture_not_the_file(tmp_path):
    # 256 MiB of int16: 134 million samples, a GiB as float64 and (unpooled)
    # 4 GiB of power at 4 frequencies. The peak of the command's own image.
    with open(tmp_path / "big.raw", "wb") as f:
        f.truncate(256 << 20)
    assert peak_resident("scalogram", "big.raw", "--dtype", "int16", "--rate", "1e6", "--freqs", "1000:100000:4",
                         "--log", "--out", "s.npz", "--plot", "s.png", "--quiet", cwd=tmp_path) < 300 << 20
    assert np.load(tmp_path / "s.npz")["scalogram"].shape == (1, 4, 1600)
