"""vantel spectrogram, run as a subprocess on files written here: its columns
against scipy.signal.spectrogram on the same samples (pooled with NumPy), the
chirp's ridge in its numbers and its picture, its refusals."""

import os

import numpy as np
import pytest
import scipy.signal
import soundfile
from test_cli import RATE, peak_resident, png_size, succeed, tones, vantel


def pooled(t, sxx, factor):
    """Adjacent columns pooled `factor` at a time (the last with what is
    left): mean times and mean powers."""
    starts = np.arange(0, len(t), factor)
    counts = np.diff(np.r_[starts, len(t)])
    return np.add.reduceat(t, starts) / counts, np.add.reduceat(sxx, starts, axis=-1) / counts


def chirp(seconds=12.0, rate=8000.0, low=200.0, high=3600.0, channels=1):
    t = np.arange(round(seconds * rate)) / rate
    rng = np.random.default_rng(5)
    return np.stack([0.5 * scipy.signal.chirp(t, low, seconds, high) + 0.01 * rng.standard_normal(t.size)
                     for _ in range(channels)])


def test_the_ridge_of_a_chirp_rises_in_the_numbers_and_the_picture_is_written(tmp_path):
    x = chirp(channels=2)
    soundfile.write(tmp_path / "chirp.wav", x.T, 8000, subtype="FLOAT")
    proc = succeed("spectrogram", "chirp.wav", "--nperseg", 512, "--columns", 100, "--out", "s.npz", "--plot",
                   "s.png", cwd=tmp_path)
    out = np.load(tmp_path / "s.npz")
    assert out["spectrogram"].shape == (2, 257, len(out["time"])) and len(out["time"]) <= 100
    for channel in out["spectrogram"]:
        ridge = out["frequency"][np.argmax(channel, axis=0)]
        assert np.all(np.diff(ridge) >= 0) and ridge[0] < 400 and ridge[-1] > 3400
    # Seconds from the start, rising; the settings beside the numbers.
    assert 0 < out["time"][0] < out["time"][-1] < 12.0 and np.all(np.diff(out["time"]) > 0)
    assert (int(out["nperseg"]), int(out["noverlap"]), str(out["window"]), list(out["channels"])) == (
        512, 256, "hann", [0, 1])
    assert png_size(tmp_path / "s.png") == (1200, 840)  # 12 inches by 1.2 + 2 x 3.6, at 100 dpi
    import matplotlib.image

    pixels = matplotlib.image.imread(tmp_path / "s.png")
    assert pixels[..., :3].std() > 0.05
    assert "columns" in proc.stdout and "each the mean of" in proc.stdout


SPECTROGRAMS = [  # (samples per channel, channels, command-line options, scipy arguments)
    (20000, 1, ["--nperseg", "256", "--columns", "0"], dict(nperseg=256)),
    (20000, 2, ["--nperseg", "256", "--columns", "40"], dict(nperseg=256)),  # 155 columns, 4 to 1: 39
    (20000, 1, ["--nperseg", "200", "--overlap", "0.75", "--columns", "30"], dict(nperseg=200, noverlap=150)),
    (20000, 1, ["--nperseg", "256", "--columns", "5000"], dict(nperseg=256)),  # fewer than asked: no pooling
    (9000, 3, ["--nperseg", "128", "--window", "kaiser,6", "--detrend", "linear", "--scaling", "spectrum"],
     dict(nperseg=128, window=("kaiser", 6.0), detrend="linear", scaling="spectrum")),
    # Long FFTs: the columns of one block come out in many updates.
    (30000, 2, ["--nperseg", "256", "--nfft", "65536", "--columns", "50"], dict(nperseg=256, nfft=65536)),
    (20000, 1, ["--resolution", "10", "--overlap", "0"], dict(nperseg=100, noverlap=0)),
]


@pytest.mark.parametrize("samples, channels, options, arguments", SPECTROGRAMS,
                         ids=[" ".join(case[2]) for case in SPECTROGRAMS])
def test_pooled_columns_are_the_means_of_scipys_columns(tmp_path, samples, channels, options, arguments):
    x = tones(samples, channels)
    np.save(tmp_path / "in.npy", x.T)
    succeed("spectrogram", "in.npy", "--rate", RATE, *options, "--out", "s.npz", cwd=tmp_path)
    out = np.load(tmp_path / "s.npz")
    arguments = dict(dict(window="hann", detrend="constant", scaling="density"), **arguments)
    arguments.setdefault("noverlap", arguments["nperseg"] // 2)
    f, t, sxx = scipy.signal.spectrogram(x, fs=RATE, **arguments)
    columns = int(options[options.index("--columns") + 1]) if "--columns" in options else 1600
    factor = 1 if columns == 0 else max(1, -(-len(t) // columns))
    t, sxx = pooled(t, sxx, factor)
    assert int(out["pooled"]) == factor and int(out["segments"]) == scipy.signal.spectrogram(
        x[0], fs=RATE, **arguments)[1].size
    np.testing.assert_array_equal(out["frequency"], f)
    np.testing.assert_allclose(out["time"], t, rtol=1e-12)
    np.testing.assert_allclose(out["spectrogram"], sxx, rtol=1e-9, atol=1e-12 * sxx.max())


def test_columns_of_a_long_file_read_in_many_blocks_are_scipys(tmp_path):
    # 1.5 million int16 samples: two blocks and a part, a segment across each boundary.
    rng = np.random.default_rng(8)
    counts = (3000 * rng.standard_normal(1_500_000)).astype(np.int16)
    counts.tofile(tmp_path / "in.raw")
    succeed("spectrogram", "in.raw", "--dtype", "int16", "--rate", RATE, "--nperseg", 1000, "--overlap", 0.3,
            "--start", 1.25, "--columns", 700, "--out", "s.npz", cwd=tmp_path)
    out = np.load(tmp_path / "s.npz")
    _, t, sxx = scipy.signal.spectrogram(counts[1250:].astype(np.float64), fs=RATE, window="hann", nperseg=1000,
                                         noverlap=300)
    t, sxx = pooled(t + 1.25, sxx, -(-len(t) // 700))
    np.testing.assert_allclose(out["time"], t, rtol=1e-12)  # seconds in the file, not in the span
    np.testing.assert_allclose(out["spectrogram"][0], sxx, rtol=1e-9, atol=1e-12 * sxx.max())


def test_iq_spectrogram_is_two_sided_around_the_center_frequency(tmp_path):
    rng = np.random.default_rng(3)
    t = np.arange(16000) / RATE
    iq = (np.exp(2j * np.pi * (-300 + 15 * t) * t) + 0.05 * rng.standard_normal(16000)).astype(np.complex64)
    iq.tofile(tmp_path / "in.cf32")
    succeed("spectrogram", "in.cf32", "--dtype", "complex64", "--rate", RATE, "--nperseg", 256,
            "--center-frequency", 1e6, "--out", "s.npz", "--plot", "s.png", cwd=tmp_path)
    out = np.load(tmp_path / "s.npz")
    f, _, sxx = scipy.signal.spectrogram(iq.astype(np.complex128), fs=RATE, window="hann", nperseg=256, noverlap=128,
                                         return_onesided=False)
    np.testing.assert_allclose(out["frequency"], np.fft.fftshift(f) + 1e6)
    np.testing.assert_allclose(out["spectrogram"][0], np.fft.fftshift(sxx, axes=0), rtol=1e-9,
                               atol=1e-12 * sxx.max())
    ridge = out["frequency"][np.argmax(out["spectrogram"][0], axis=0)] - 1e6
    assert ridge[0] < -250 and ridge[-1] > 150 and np.all(np.diff(ridge) >= 0)


@pytest.mark.parametrize("extension, head, options", [
    (".svg", b"<?xml", ["--logf"]),
    (".pdf", b"%PDF-", []),
    (".png", b"\x89PNG", ["--logf", "--range", "40", "--dpi", "50"]),
])
def test_vector_and_log_pictures(tmp_path, extension, head, options):
    soundfile.write(tmp_path / "chirp.wav", chirp(seconds=3.0)[0], 8000, subtype="PCM_16")
    succeed("spectrogram", "chirp.wav", "--plot", "s" + extension, *options, cwd=tmp_path)
    data = (tmp_path / ("s" + extension)).read_bytes()
    assert data.startswith(head) and len(data) > 1000


@pytest.mark.parametrize("seconds, ticks", [
    (90.0, None),  # seconds on the axis
    (2 * 3600.0, ["0:00:00", "0:30:00", "1:00:00"]),
    (25 * 60.0, ["0:00", "5:00", "10:00"]),
])
def test_long_recordings_read_their_time_in_hours_minutes_and_seconds(seconds, ticks):
    from vantel._cli.spectrogram_plot import figure

    time = np.linspace(0.5, seconds - 0.5, 400)
    power = np.random.default_rng(0).uniform(1e-9, 1e-1, (1, 65, 400))
    fig = figure(np.linspace(0, 4000, 65), time, power, ["channel 0"], "title", "density (dBFS/Hz)")
    fig.canvas.draw()
    axis = fig.axes[0].xaxis
    low, high = fig.axes[0].get_xlim()
    labels = [axis.get_major_formatter()(x) for x in axis.get_majorticklocs() if low <= x <= high]
    if ticks is None:
        assert axis.get_label_text() == "time (s)"
    else:
        assert labels[:3] == ticks and "time (" in axis.get_label_text()


@pytest.mark.parametrize("shared", [False, True], ids=["a scale per panel", "--shared-scale"])
def test_the_colour_scale_spans_the_range_below_the_highest_level(shared):
    from vantel._cli.spectrogram_plot import figure

    power = np.full((2, 33, 10), 1e-20)
    power[0, 7, 3] = 1e-4  # a quiet channel's tone, 37 dB under the other's
    power[1, 5, 5] = 0.5
    power[0, 0, 0] = np.nan
    fig = figure(np.linspace(0, 100, 33), np.arange(10.0), power, ["channel 0", "channel 1"], "t", "dB",
                 level_range=50, shared_scale=shared)
    images = [image for ax in fig.axes for image in ax.images]
    tops = [0.5, 0.5] if shared else [1e-4, 0.5]
    assert len(images) == 2
    for image, top in zip(images, tops):
        assert image.get_clim() == pytest.approx((10 * np.log10(top) - 50, 10 * np.log10(top)))
    assert len(fig.axes) == (3 if shared else 4)  # one colour bar, or one beside each panel


def rendered(fig):
    """The figure's pixels (rows from the top) and each panel's pixel box
    (rows from the top, columns)."""
    fig.canvas.draw()
    pixels = np.asarray(fig.canvas.buffer_rgba())[..., :3].astype(float) / 255
    height = pixels.shape[0]
    boxes = []
    for ax in fig.axes:
        if ax.images and ax.get_ylabel():
            b = ax.get_window_extent()
            boxes.append((slice(int(np.ceil(height - b.y1)) + 1, int(height - b.y0) - 1),
                          slice(int(np.ceil(b.x0)) + 1, int(b.x1) - 1)))
    return pixels, boxes


def top_colour():
    import matplotlib

    return np.array(matplotlib.colormaps["magma"](1.0)[:3])


def test_a_one_bin_tone_among_more_bins_than_pixels_keeps_its_colour():
    # 8193 bins in panels a few hundred pixels high: the tone's row survives
    # as a row of the top colour, pooled by maximum, not averaged away.
    from vantel._cli.spectrogram_plot import figure

    rng = np.random.default_rng(0)
    power = rng.uniform(1e-9, 2e-9, (3, 8193, 50))
    power[1, 5001, :] = 1.0
    fig = figure(np.linspace(0, 4000, 8193), np.arange(50.0) + 0.5, power, ["a", "b", "c"], "t", "dB")
    pixels, boxes = rendered(fig)
    panel = pixels[boxes[1]]
    distance = np.linalg.norm(panel - top_colour(), axis=-1)
    assert (distance < 0.05).mean(axis=1).max() > 0.95  # a whole row of the top colour
    assert fig.axes[1].images[0].get_array().shape[0] <= fig.axes[1].get_window_extent().height


def test_a_one_column_click_stays_one_column_wide_in_a_figure_of_several_panels():
    from vantel._cli.spectrogram_plot import figure

    columns = 400
    power = np.full((3, 257, columns), 1e-8)
    power[2, :, 200] = 1.0
    fig = figure(np.linspace(0, 4000, 257), np.arange(columns) * 0.1 + 0.05, power, ["a", "b", "c"], "t", "dB",
                 segment_seconds=0.1)
    pixels, boxes = rendered(fig)
    panel = pixels[boxes[2]]
    lit = np.linalg.norm(panel - top_colour(), axis=-1).mean(axis=0) < 0.3  # pixel columns of the click's colour
    # Not blurred: as wide as one column of the picture, and no pixel column
    # half way between the click and the floor.
    per_column = panel.shape[1] / columns
    assert 1 <= lit.sum() <= np.ceil(per_column) + 1
    floor = panel[:, 10]
    between = np.linalg.norm(panel - floor[:, None], axis=-1).mean(axis=0)
    assert np.sum((between > 0.1) & ~lit) == 0


def test_a_spectrogram_with_more_columns_than_pixels_keeps_a_click():
    from vantel._cli.spectrogram_plot import figure

    columns = 5000
    power = np.full((1, 65, columns), 1e-8)
    power[0, :, 3001] = 1.0
    fig = figure(np.linspace(0, 4000, 65), np.arange(columns) * 0.01, power, ["a"], "t", "dB", segment_seconds=0.01)
    pixels, boxes = rendered(fig)
    lit = np.linalg.norm(pixels[boxes[0]] - top_colour(), axis=-1).mean(axis=0) < 0.3
    assert 1 <= lit.sum() <= 2


def drawn_by_the_command(monkeypatch, tmp_path, module, argv):
    """The figure the command drew for argv, run in this process."""
    import importlib

    from vantel._cli.main import main

    plot = importlib.import_module(f"vantel._cli.{module}")
    figures = []
    original = plot.figure
    monkeypatch.setattr(plot, "figure", lambda *a, **k: figures.append(original(*a, **k)) or figures[-1])
    monkeypatch.chdir(tmp_path)
    assert main([*map(str, argv), "--quiet"]) == 0
    return figures[-1]


def test_names_units_and_band_of_the_picture(tmp_path, monkeypatch):
    x = tones(20000, 3)
    np.save(tmp_path / "in.npy", x.T)
    fig = drawn_by_the_command(monkeypatch, tmp_path, "spectrogram_plot", [
        "spectrogram", "in.npy", "--rate", RATE, "--nperseg", 256, "--names", "Z,N,E", "--units", "V",
        "--fmin", 100, "--fmax", 400, "--plot", "s.png"])
    panels = [ax for ax in fig.axes if ax.images and ax.get_ylabel()]
    assert [ax.get_ylabel().split("\n")[0] for ax in panels] == ["Z", "N", "E"]
    bars = [ax for ax in fig.axes if ax not in panels]
    assert bars and all("dB re 1 V^2/Hz" in ax.get_ylabel() for ax in bars)
    step = RATE / 256
    for ax in panels:
        low, high = ax.get_ylim()
        assert 100 - step <= low <= 100 and 400 <= high <= 400 + step
        assert ax.images[0].get_array().shape[0] <= 300 / step + 2  # only the band's rows


@pytest.mark.parametrize("extension", [".npy", ".csv"])
def test_numbers_as_npy_and_csv_are_the_npz_levels(tmp_path, extension):
    x = tones(6000, 2)
    np.save(tmp_path / "in.npy", x.T)
    options = ["--rate", RATE, "--nperseg", 128, "--columns", 20]
    succeed("spectrogram", "in.npy", *options, "--out", "s.npz", cwd=tmp_path)
    succeed("spectrogram", "in.npy", *options, "--out", "s" + extension, cwd=tmp_path)
    whole = np.load(tmp_path / "s.npz")
    if extension == ".npy":
        np.testing.assert_array_equal(np.load(tmp_path / "s.npy"), whole["spectrogram"])
        return
    with open(tmp_path / "s.csv") as f:
        assert f.readline().strip() == "time,frequency,channel_0,channel_1"
    rows = np.loadtxt(tmp_path / "s.csv", delimiter=",", skiprows=1)
    t, f, sxx = whole["time"], whole["frequency"], whole["spectrogram"]
    assert rows.shape == (len(t) * len(f), 4)
    np.testing.assert_array_equal(rows[:, 0], np.repeat(t, len(f)))
    np.testing.assert_array_equal(rows[:, 1], np.tile(f, len(t)))
    for channel in range(2):
        np.testing.assert_array_equal(rows[:, 2 + channel], sxx[channel].T.ravel())


def test_csv_on_stdout(tmp_path):
    np.save(tmp_path / "in.npy", tones(3000, 1)[0])
    proc = succeed("spectrogram", "in.npy", "--rate", RATE, "--nperseg", 64, "--out", "-", cwd=tmp_path)
    assert proc.stdout.splitlines()[0] == "time,frequency,channel_0"
    assert len(proc.stdout.splitlines()) == 1 + 33 * scipy.signal.spectrogram(np.zeros(3000), nperseg=64, noverlap=32)[1].size


def test_a_channel_of_nan_still_draws_and_says_so(tmp_path):
    x = tones(5000, 2)
    x[1] = np.nan
    np.save(tmp_path / "in.npy", x.T)
    proc = succeed("spectrogram", "in.npy", "--rate", RATE, "--plot", "s.png", "--out", "s.npz", cwd=tmp_path)
    assert "channel 1: every level is NaN" in proc.stdout and "channel 0: highest" in proc.stdout
    assert np.isnan(np.load(tmp_path / "s.npz")["spectrogram"][1]).all()


def write_wav(tmp, frames=4000):
    soundfile.write(tmp / "in.wav", tones(frames, 1)[0], int(RATE), subtype="PCM_16")


BAD = [
    ("text output", ["--out", "s.txt"], ".npz, .npy or .csv"),
    ("names for fewer channels", ["--names", "Z,N"], "2 names for 1 channel"),
    ("a band above the spectrum", ["--fmin", "5000"], "nothing to draw"),
    ("an empty band", ["--fmin", "500", "--fmax", "400"], "--fmax"),
    ("negative columns", ["--columns", "-1"], "--columns"),
    ("an average", ["--average", "median"], "--average"),
    ("a method", ["--method", "multitaper"], "--method"),
    ("peaks", ["--peaks", "3"], "--peaks"),
    ("fewer samples than a segment", ["--nperseg", "8192"], "fewer than one segment"),
    ("no range", ["--range", "0"], "--range"),
    ("unknown window", ["--window", "hannn"], "hannn"),
    ("unknown nan policy", ["--nan-policy", "ignore"], "ignore"),
    ("centre frequency of real samples", ["--center-frequency", "1e6"], "complex"),
    ("picture of unknown kind", ["--plot", "s.jpg"], ".jpg"),
]


@pytest.mark.parametrize("case, options, named", BAD, ids=[case[0] for case in BAD])
def test_bad_usage_is_one_line_status_2_and_nothing_written(tmp_path, case, options, named):
    write_wav(tmp_path)
    outputs = [] if "--out" in options or "--plot" in options else ["--out", "s.npz", "--plot", "s.png"]
    proc = vantel("spectrogram", "in.wav", *options, *outputs, cwd=tmp_path)
    assert proc.returncode == 2, proc.stderr
    assert len(proc.stderr.splitlines()) == 1 and "Traceback" not in proc.stderr, proc.stderr
    assert named in proc.stderr
    assert sorted(os.listdir(tmp_path)) == ["in.wav"]


def test_default_segments_favour_time_resolution(tmp_path):
    # 90 s at 48 kHz: 4,320,000 samples, 1/1024 of which is 4218: capped at 2048.
    from vantel._cli.segments import SPECTROGRAM_LONGEST, SPECTROGRAM_SEGMENTS_PER_LENGTH, default_nperseg

    assert default_nperseg(4_320_000, SPECTROGRAM_SEGMENTS_PER_LENGTH, SPECTROGRAM_LONGEST) == 2048
    assert default_nperseg(1_000_000, SPECTROGRAM_SEGMENTS_PER_LENGTH, SPECTROGRAM_LONGEST) == 512
    write_wav(tmp_path, frames=300_000)
    proc = succeed("spectrogram", "in.wav", "--out", "s.npz", cwd=tmp_path)
    assert "of 256 samples (the default rule)" in proc.stdout
    assert int(np.load(tmp_path / "s.npz")["nperseg"]) == 256


@pytest.mark.measures_process
def test_resident_size_with_the_picture_is_bounded_by_the_picture_not_the_file(tmp_path):
    # 256 MiB of int16: 1 GiB as float64, and 131,071 columns of 1025 bins
    # (another GiB) unpooled. The peak of the command's own image (VmHWM).
    with open(tmp_path / "big.raw", "wb") as f:
        f.truncate(256 << 20)
    assert peak_resident("spectrogram", "big.raw", "--dtype", "int16", "--rate", "1e6", "--out", "s.npz", "--plot",
                         "s.png", "--quiet", cwd=tmp_path) < 300 << 20
    assert np.load(tmp_path / "s.npz")["spectrogram"].shape == (1, 1025, 1599)  # 131,071 segments, 82 to a column


def test_every_column_of_a_recording_larger_than_memory_is_refused_before_reading(tmp_path):
    with open(tmp_path / "in.raw", "wb") as f:
        f.truncate(1 << 40)  # sparse: half a trillion int16 samples
    proc = vantel("spectrogram", "in.raw", "--dtype", "int16", "--rate", 8, "--nperseg", 256, "--columns", 0,
                  "--out", "s.npz", cwd=tmp_path, timeout=60)
    assert proc.returncode == 2 and len(proc.stderr.splitlines()) == 1, proc.stderr
    assert "columns of 129 bins" in proc.stderr and "GiB" in proc.stderr and "--columns" in proc.stderr
    assert sorted(os.listdir(tmp_path)) == ["in.raw"]


def test_a_csv_larger_than_a_table_is_refused_with_its_size_before_reading(tmp_path):
    with open(tmp_path / "in.raw", "wb") as f:
        f.truncate(1 << 30)  # sparse: 512 Mi int16 samples
    proc = vantel("spectrogram", "in.raw", "--dtype", "int16", "--rate", 8000, "--nperseg", 4096, "--columns", 0,
                  "--out", "s.csv", cwd=tmp_path, timeout=60)
    assert proc.returncode == 2 and len(proc.stderr.splitlines()) == 1, proc.stderr
    # 262,143 columns of 2049 bins, three numbers a row.
    assert "262,143 columns of 2,049 bins" in proc.stderr and "GiB" in proc.stderr and ".npz" in proc.stderr
    assert sorted(os.listdir(tmp_path)) == ["in.raw"]
