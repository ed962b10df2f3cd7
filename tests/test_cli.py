"""The vantel command, run as a subprocess on files written here: its numbers
against scipy.signal on the same samples, its refusals, its interruption,
its plots and its progress bar."""

import os
import re
import select
import signal
import struct
import subprocess
import sys

import numpy as np
import pytest
import scipy.signal
import soundfile

CONSOLE_SCRIPT = os.path.join(os.path.dirname(sys.executable), "vantel")
RATE = 1000.0


def vantel(*args, cwd, via="module", timeout=120):
    command = [sys.executable, "-m", "vantel"] if via == "module" else [CONSOLE_SCRIPT]
    return subprocess.run(command + [str(a) for a in args], capture_output=True, text=True, cwd=cwd,
                          timeout=timeout)


def succeed(*args, cwd, via="module"):
    proc = vantel(*args, cwd=cwd, via=via)
    assert proc.returncode == 0, f"exit {proc.returncode}\n--- stdout\n{proc.stdout}\n--- stderr\n{proc.stderr}"
    assert "Traceback" not in proc.stderr
    return proc


def read_csv(path):
    with open(path) as f:
        names = f.readline().strip().split(",")
    return names, np.loadtxt(path, delimiter=",", skiprows=1, ndmin=2)


def welch(x, rate=RATE, **kwargs):
    """SciPy's spectra of rows x, in increasing frequency for complex x."""
    kwargs.setdefault("nperseg", 256)
    if np.iscomplexobj(x):
        f, p = scipy.signal.welch(x, fs=rate, return_onesided=False, **kwargs)
        return np.fft.fftshift(f), np.fft.fftshift(p, axes=-1)
    return scipy.signal.welch(x, fs=rate, **kwargs)


def assert_spectra_equal(got, expected):
    # Both sides sum float64 periodograms; only the order of the sums differs.
    got, expected = np.asarray(got), np.asarray(expected)
    assert got.shape == expected.shape
    np.testing.assert_allclose(got, expected, rtol=1e-9, atol=1e-12 * np.abs(expected).max())


def tones(n, channels, rate=RATE, seed=0):
    """Rows of noise with a tone each, at 100, 220, 340, ... Hz."""
    rng = np.random.default_rng(seed)
    t = np.arange(n) / rate
    return np.stack([0.5 * np.sin(2 * np.pi * (100 + 120 * c) * t) + 0.05 * rng.standard_normal(n)
                     for c in range(channels)])


# -- every kind of input: (file written, options, samples as scipy sees them) --

def wav_pcm16(tmp):
    counts = (tones(6000, 2) * 20000).astype(np.int16)
    soundfile.write(tmp / "in.wav", counts.T, int(RATE), subtype="PCM_16")
    return "in.wav", [], counts / 32768.0


def wav_float(tmp):
    x = tones(5000, 1).astype(np.float32)
    soundfile.write(tmp / "in.wav", x[0], int(RATE), subtype="FLOAT")
    return "in.wav", [], x.astype(np.float64)


def wav_read_at_another_rate(tmp):
    x = tones(5000, 1).astype(np.float32)
    soundfile.write(tmp / "in.wav", x[0], 44100, subtype="FLOAT")
    return "in.wav", ["--rate", RATE], x.astype(np.float64)


def flac(tmp):
    counts = (tones(7000, 3) * 9000).astype(np.int16)
    soundfile.write(tmp / "in.flac", counts.T, int(RATE), subtype="PCM_16")
    return "in.flac", [], counts / 32768.0


def npy_frames_by_channels(tmp):
    x = tones(5000, 3)
    np.save(tmp / "in.npy", np.ascontiguousarray(x.T))
    return "in.npy", ["--rate", RATE], x


def npy_fortran_order(tmp):
    x = tones(5000, 3)
    np.save(tmp / "in.npy", np.asfortranarray(x.T))
    return "in.npy", ["--rate", RATE], x


def npy_channels_first_int(tmp):
    x = (tones(5000, 2) * 1000).astype(np.int32)
    np.save(tmp / "in.npy", x)
    return "in.npy", ["--rate", RATE, "--channels-first"], x.astype(np.float64)


def raw_int16_interleaved_after_header(tmp):
    counts = (tones(6000, 2) * 20000).astype(np.int16)
    (tmp / "in.raw").write_bytes(b"HEADER-OF-40-BYTES".ljust(40, b".") + counts.T.tobytes())
    return "in.raw", ["--dtype", "int16", "--rate", RATE, "--channels", 2, "--offset", 40], counts.astype(np.float64)


def raw_big_endian_float(tmp):
    x = tones(4000, 1)
    x.astype(">f4").tofile(tmp / "in.bin")
    return "in.bin", ["--dtype", ">f4", "--rate", RATE], x.astype(">f4").astype(np.float64)


def raw_complex64(tmp):
    rng = np.random.default_rng(3)
    t = np.arange(8000) / RATE
    iq = np.exp(2j * np.pi * -150 * t) + 0.1 * (rng.standard_normal(8000) + 1j * rng.standard_normal(8000))
    iq = iq.astype(np.complex64)
    iq.tofile(tmp / "in.cf32")
    return "in.cf32", ["--dtype", "complex64", "--rate", RATE], iq[None, :].astype(np.complex128)


INPUTS = [wav_pcm16, wav_float, wav_read_at_another_rate, flac, npy_frames_by_channels, npy_fortran_order,
          npy_channels_first_int,
          raw_int16_interleaved_after_header, raw_big_endian_float, raw_complex64]


@pytest.mark.parametrize("write", INPUTS, ids=lambda w: w.__name__)
def test_psd_of_every_input_kind_equals_scipy(tmp_path, write):
    name, options, x = write(tmp_path)
    succeed("psd", name, *options, "--nperseg", 256, "--out", "out.csv", cwd=tmp_path)
    names, table = read_csv(tmp_path / "out.csv")
    f, p = welch(x)
    assert names == ["frequency"] + [f"channel_{c}" for c in range(len(x))]
    assert_spectra_equal(table[:, 0], f)
    assert_spectra_equal(table[:, 1:].T, p)


def test_iq_spectrum_is_centred_on_the_center_frequency(tmp_path):
    name, options, x = raw_complex64(tmp_path)
    proc = succeed("psd", name, *options, "--nperseg", 500, "--center-frequency", 433.92e6, "--out", "out.npz",
                   cwd=tmp_path)
    out = np.load(tmp_path / "out.npz")
    f, p = welch(x, nperseg=500)
    assert_spectra_equal(out["frequency"], f + 433.92e6)
    assert_spectra_equal(out["psd"], p)
    assert np.all(np.diff(out["frequency"]) > 0)
    # The tone at -150 Hz from the centre is the strongest peak reported.
    assert re.search(r"433,919,850\.0 Hz", proc.stdout), proc.stdout


@pytest.mark.parametrize("via", ["module", "console script"])
def test_both_entry_points_run_the_command(tmp_path, via):
    name, options, x = wav_pcm16(tmp_path)
    succeed("psd", name, "--nperseg", 512, "--out", "out.npy", cwd=tmp_path, via=via)
    table = np.load(tmp_path / "out.npy")
    f, p = welch(x, nperseg=512)
    assert_spectra_equal(table, np.column_stack([f, *p]))
    # Written under a private temporary name, it ends with the usual permissions.
    umask = os.umask(0)
    os.umask(umask)
    assert os.stat(tmp_path / "out.npy").st_mode & 0o777 == 0o666 & ~umask


# -- the estimate's options: (command-line options, scipy.signal.welch arguments, samples taken) --

ESTIMATES = [
    (["--nperseg", "300", "--overlap", "0.25"], dict(nperseg=300, noverlap=75), slice(None)),
    (["--nperseg", "100", "--overlap", "0.29"], dict(nperseg=100, noverlap=29), slice(None)),
    (["--nperseg", "400", "--window", "kaiser,8", "--nfft", "512"],
     dict(nperseg=400, window=("kaiser", 8.0), nfft=512), slice(None)),
    (["--nperseg", "256", "--window", "boxcar", "--overlap", "0"], dict(window="boxcar", noverlap=0), slice(None)),
    (["--nperseg", "256", "--detrend", "linear"], dict(detrend="linear"), slice(None)),
    (["--nperseg", "256", "--detrend", "none"], dict(detrend=False), slice(None)),
    (["--nperseg", "256", "--average", "median"], dict(average="median"), slice(None)),
    (["--nperseg", "256", "--scaling", "spectrum"], dict(scaling="spectrum"), slice(None)),
    (["--resolution", "10"], dict(nperseg=100), slice(None)),
    (["--resolution", "3"], dict(nperseg=334), slice(None)),  # ceil(1000 / 3)
    (["--nperseg", "256", "--start", "0.5", "--duration", "2"], dict(), slice(500, 2500)),
    (["--nperseg", "256", "--start", "3.25"], dict(), slice(3250, None)),
    (["--nperseg", "256", "--threads", "2"], dict(), slice(None)),
]


@pytest.mark.parametrize("options, scipy_arguments, taken", ESTIMATES, ids=lambda v: " ".join(v)
                         if isinstance(v, list) else None)
def test_estimate_options_equal_scipy(tmp_path, options, scipy_arguments, taken):
    x = tones(5000, 3)
    np.save(tmp_path / "in.npy", x.T)
    succeed("psd", "in.npy", "--rate", RATE, *options, "--out", "out.npz", cwd=tmp_path)
    out = np.load(tmp_path / "out.npz")
    f, p = welch(x[:, taken], **scipy_arguments)
    assert_spectra_equal(out["frequency"], f)
    assert_spectra_equal(out["psd"], p)


@pytest.mark.parametrize("average, hold", [("max", np.max), ("min", np.min)])
def test_max_and_min_hold_the_extreme_periodogram(tmp_path, average, hold):
    x = tones(5000, 2)
    np.save(tmp_path / "in.npy", x.T)
    succeed("psd", "in.npy", "--rate", RATE, "--nperseg", 256, "--average", average, "--out", "out.npz",
            cwd=tmp_path)
    segments = np.lib.stride_tricks.sliding_window_view(x, 256, axis=-1)[:, ::128]
    _, periodograms = scipy.signal.periodogram(segments, fs=RATE, window="hann", detrend="constant", axis=-1)
    assert_spectra_equal(np.load(tmp_path / "out.npz")["psd"], hold(periodograms, axis=1))


def test_selected_channels_in_the_order_given(tmp_path):
    x = tones(5000, 3)
    np.save(tmp_path / "in.npy", x.T)
    succeed("psd", "in.npy", "--rate", RATE, "--nperseg", 256, "--select", "2,0", "--out", "out.csv", cwd=tmp_path)
    names, table = read_csv(tmp_path / "out.csv")
    assert names == ["frequency", "channel_2", "channel_0"]
    assert_spectra_equal(table[:, 1:].T, welch(x[[2, 0]])[1])


def test_numbers_on_stdout_move_the_report_to_stderr(tmp_path):
    name, options, x = wav_float(tmp_path)
    proc = succeed("psd", name, "--nperseg", 256, "--out", "-", cwd=tmp_path)
    lines = proc.stdout.splitlines()
    assert lines[0] == "frequency,channel_0"
    table = np.loadtxt(lines[1:], delimiter=",")
    assert_spectra_equal(table[:, 1], welch(x)[1][0])
    assert "strongest peaks" in proc.stderr


# -- coherence --

def stereo_with_common_tone(tmp):
    rng = np.random.default_rng(7)
    t = np.arange(8000) / RATE
    common = np.sin(2 * np.pi * 125 * t)
    x = np.stack([0.5 * common + 0.2 * rng.standard_normal(t.size),
                  0.3 * np.roll(common, 5) + 0.2 * rng.standard_normal(t.size)])
    return x


def coherence_one_file(tmp):
    x = stereo_with_common_tone(tmp)
    soundfile.write(tmp / "in.wav", x.T.astype(np.float32), int(RATE), subtype="FLOAT")
    xs = x.astype(np.float32).astype(np.float64)
    # Channels in reverse order: y is channel 0, which a swap of x and y would show in the cross spectrum's phase.
    return ["in.wav", "--select", "1,0"], xs[1], xs[0]


def coherence_two_files(tmp):
    x = stereo_with_common_tone(tmp)
    soundfile.write(tmp / "x.wav", x.T.astype(np.float32), int(RATE), subtype="FLOAT")
    np.save(tmp / "y.npy", np.stack([x[0], x[1]], axis=1))
    return ["x.wav", "y.npy", "--rate", RATE, "--select", "1,0"], x[1].astype(np.float32).astype(np.float64), x[0]


def coherence_two_files_same_channel(tmp):
    x = stereo_with_common_tone(tmp)
    soundfile.write(tmp / "x.wav", x[0].astype(np.float32), int(RATE), subtype="FLOAT")
    np.save(tmp / "y.npy", np.concatenate([x[1], np.zeros(700)]))  # longer: only the common length counts
    return ["x.wav", "y.npy", "--rate", RATE, "--select", "0,0"], x[0].astype(np.float32).astype(np.float64), x[1]


@pytest.mark.parametrize("write", [coherence_one_file, coherence_two_files, coherence_two_files_same_channel],
                         ids=lambda w: w.__name__)
def test_coherence_and_cross_spectrum_equal_scipy(tmp_path, write):
    arguments, x, y = write(tmp_path)
    proc = succeed("coherence", *arguments, "--nperseg", 400, "--out", "out.csv", cwd=tmp_path)
    names, table = read_csv(tmp_path / "out.csv")
    assert names == ["frequency", "coherence", "psd_x", "psd_y", "csd_real", "csd_imag"]
    f, cxy = scipy.signal.coherence(x, y, fs=RATE, nperseg=400)
    _, pxy = scipy.signal.csd(x, y, fs=RATE, nperseg=400)
    assert_spectra_equal(table[:, 0], f)
    assert_spectra_equal(table[:, 1], cxy)
    assert_spectra_equal(table[:, 2], welch(x, nperseg=400)[1])
    assert_spectra_equal(table[:, 3], welch(y, nperseg=400)[1])
    assert_spectra_equal(table[:, 4] + 1j * table[:, 5], pxy)
    # The tone common to both is x's strongest peak, reported with its coherence.
    k = np.argmax(welch(x, nperseg=400)[1])
    assert re.search(rf"x, channel \d: strongest peaks\n +{f[k]:,.1f} Hz +-?[\d.]+ dB +coherence {cxy[k]:.3f}",
                     proc.stdout), proc.stdout


# -- the report and the default segment length --

def test_report_names_the_strongest_peaks_with_their_level(tmp_path):
    rng = np.random.default_rng(5)
    t = np.arange(20000) / RATE
    loud, quiet = 0.5 * np.sin(2 * np.pi * 250 * t), 0.05 * np.sin(2 * np.pi * 125 * t)
    x = np.stack([loud + quiet + 0.01 * rng.standard_normal(t.size), 0.01 * rng.standard_normal(t.size)])
    np.save(tmp_path / "in.npy", x.T)
    proc = succeed("psd", "in.npy", "--rate", RATE, "--nperseg", 1000, cwd=tmp_path)
    f, p = welch(x, nperseg=1000)
    channel_0 = proc.stdout.split("channel 0:")[1].split("channel 1:")[0]
    peaks = [(float(a.replace(",", "")), float(b)) for a, b in re.findall(r"([\d,.]+) Hz\s+(-?[\d.]+) dB", channel_0)]
    assert [frequency for frequency, _ in peaks[:2]] == [250.0, 125.0]
    for frequency, level in peaks[:2]:
        assert level == pytest.approx(10 * np.log10(p[0][f == frequency][0]), abs=0.06)
    assert "channel 1: no peak" in proc.stdout  # white noise alone has none
    assert "20,000 samples (20.000 s)" in proc.stdout


# (samples, nperseg the rule gives, segments at half overlap)
DEFAULT_SEGMENTS = [
    (1_500, 256, 10),  # a 1.5 s clip at 1 kHz keeps 256-sample segments
    (40_000, 256, 311),  # 40000 // 128 = 312 -> 256
    (70_000, 512, 272),  # 546 -> 512
    (1_000_000, 4096, 487),  # 7812 -> 4096
    (2**23, 65536, 255),  # exactly 128 segments' worth
    (2**24 + 5, 65536, 511),  # past the longest: more segments instead
]


@pytest.mark.parametrize("samples, nperseg, segments", DEFAULT_SEGMENTS)
def test_default_segment_length_follows_the_rule(tmp_path, samples, nperseg, segments):
    path = tmp_path / "in.raw"
    with open(path, "wb") as f:  # sparse: zeros cost no disk
        f.truncate(2 * samples)
    proc = succeed("psd", path, "--dtype", "int16", "--rate", RATE, "--out", "out.npz", "--peaks", 0, cwd=tmp_path)
    out = np.load(tmp_path / "out.npz")
    assert (int(out["nperseg"]), int(out["noverlap"]), int(out["segments"])) == (nperseg, nperseg // 2, segments)
    assert len(out["frequency"]) == nperseg // 2 + 1
    assert f"{segments:,} of {nperseg:,} samples (the default rule)" in proc.stdout


# -- bad usage and input: one line on stderr, status 2, nothing written --

def write_text(name, text="not a recording\n"):
    return lambda tmp: (tmp / name).write_text(text)


def write_array(name, array):
    return lambda tmp: np.save(tmp / name, array)


def write_bytes(name, size):
    return lambda tmp: (tmp / name).write_bytes(bytes(size))


def write_sparse(name, size):
    def write(tmp):
        with open(tmp / name, "wb") as f:
            f.truncate(size)  # zeros that cost no disk
    return write


def write_wav(name, channels=1, frames=4000, rate=int(RATE)):
    return lambda tmp: soundfile.write(tmp / name, np.zeros((frames, channels)), rate, subtype="PCM_16")


def write_both(*writers):
    def write(tmp):
        for writer in writers:
            writer(tmp)
    return write


BAD_INPUTS = [
    ("missing file", None, ["psd", "nothing.wav"], "no such file"),
    ("a directory", lambda tmp: (tmp / "d").mkdir(), ["psd", "d"], "directory"),
    ("a named pipe", lambda tmp: os.mkfifo(tmp / "in.wav"), ["psd", "in.wav"], "regular file"),
    ("text named .wav", write_text("in.wav"), ["psd", "in.wav"], "--dtype"),
    ("raw without --dtype", write_bytes("in.raw", 4000), ["psd", "in.raw", "--rate", "8000"], "--dtype"),
    ("raw without --rate", write_bytes("in.raw", 4000), ["psd", "in.raw", "--dtype", "int16"], "--rate"),
    ("npy without --rate", write_array("in.npy", np.zeros(4000)), ["psd", "in.npy"], "--rate"),
    ("npz, not npy", lambda tmp: np.savez(tmp / "in.npz", a=np.zeros(4000)), ["psd", "in.npz"], "SoundFile"),
    ("text named .npy", write_text("in.npy"), ["psd", "in.npy", "--rate", "1"], "numpy.save"),
    ("3-D array", write_array("in.npy", np.zeros((3, 4, 500))), ["psd", "in.npy", "--rate", "1"], "3-D"),
    ("strings in npy", write_array("in.npy", np.array(["a"] * 600)), ["psd", "in.npy", "--rate", "1"], "<U1"),
    ("not whole frames", write_bytes("in.raw", 4001),
     ["psd", "in.raw", "--dtype", "int16", "--rate", "8000"], "whole number of frames"),
    ("not whole stereo frames", write_bytes("in.raw", 4002),
     ["psd", "in.raw", "--dtype", "int16", "--rate", "8000", "--channels", "2"], "whole number of frames"),
    ("offset past the end", write_bytes("in.raw", 400),
     ["psd", "in.raw", "--dtype", "int16", "--rate", "8000", "--offset", "401"], "beyond the end"),
    ("unknown dtype", write_bytes("in.raw", 4000), ["psd", "in.raw", "--dtype", "int17", "--rate", "8"], "int17"),
    ("text dtype", write_bytes("in.raw", 4000), ["psd", "in.raw", "--dtype", "U4", "--rate", "8"], "U4"),
    ("fewer samples than --nperseg", write_wav("in.wav", frames=1000),
     ["psd", "in.wav", "--nperseg", "1024"], "fewer than one segment"),
    ("fewer samples than the default", write_wav("in.wav", frames=200), ["psd", "in.wav"], "fewer than one segment"),
    ("empty raw file", write_bytes("in.raw", 0),
     ["psd", "in.raw", "--dtype", "int16", "--rate", "8"], "no samples"),
    ("duration shorter than a segment", write_wav("in.wav"),
     ["psd", "in.wav", "--nperseg", "512", "--duration", "0.5"], "fewer than one segment"),
    ("median of more periodograms than memory holds", write_sparse("in.raw", 1 << 40),
     ["psd", "in.raw", "--dtype", "int16", "--rate", "8", "--nperseg", "256", "--average", "median"], "GiB"),
    ("start past the end", write_wav("in.wav"), ["psd", "in.wav", "--start", "4"], "beyond the end"),
    ("unknown window", write_wav("in.wav"), ["psd", "in.wav", "--window", "hannn"], "hannn"),
    ("window without its parameter", write_wav("in.wav"), ["psd", "in.wav", "--window", "kaiser"], "kaiser"),
    ("unknown average", write_wav("in.wav"), ["psd", "in.wav", "--average", "mode"], "mode"),
    ("hold for coherence", write_wav("in.wav", 2), ["coherence", "in.wav", "--average", "max"], "max"),
    ("unknown detrend", write_wav("in.wav"), ["psd", "in.wav", "--detrend", "quadratic"], "quadratic"),
    ("overlap of one", write_wav("in.wav"), ["psd", "in.wav", "--overlap", "1"], "--overlap"),
    ("negative nperseg", write_wav("in.wav"), ["psd", "in.wav", "--nperseg", "-4"], "--nperseg"),
    ("nfft below nperseg", write_wav("in.wav"), ["psd", "in.wav", "--nperseg", "512", "--nfft", "256"], "--nfft"),
    ("nperseg and resolution", write_wav("in.wav"),
     ["psd", "in.wav", "--nperseg", "512", "--resolution", "2"], "--resolution"),
    ("channel out of range", write_wav("in.wav", 2), ["psd", "in.wav", "--select", "2"], "2 channels"),
    ("channel list", write_wav("in.wav", 2), ["psd", "in.wav", "--select", "0,x"], "--select"),
    ("channel twice", write_wav("in.wav", 2), ["psd", "in.wav", "--select", "1,1"], "twice"),
    ("coherence of a channel with itself", write_wav("in.wav", 2), ["coherence", "in.wav", "--select", "1,1"],
     "twice"),
    ("centre frequency of real samples", write_wav("in.wav"),
     ["psd", "in.wav", "--center-frequency", "1e6"], "complex"),
    ("raw options for a sound file", write_wav("in.wav"), ["psd", "in.wav", "--channels", "2"], "--dtype"),
    ("unknown option", write_wav("in.wav"), ["psd", "in.wav", "--bogus"], "--bogus"),
    ("unknown command", write_wav("in.wav"), ["spectrum", "in.wav"], "spectrum"),
    ("coherence of one channel", write_wav("in.wav"), ["coherence", "in.wav"], "one channel"),
    ("coherence of three channels", write_wav("in.wav", 3), ["coherence", "in.wav", "--select", "0,1,2"], "two"),
    ("coherence at two rates", write_both(write_wav("a.wav"), write_wav("b.wav", rate=2000)),
     ["coherence", "a.wav", "b.wav"], "one rate"),
    ("output of unknown kind", write_wav("in.wav"), ["psd", "in.wav", "--out", "result.txt"], ".txt"),
    ("plot of unknown kind", write_wav("in.wav"), ["psd", "in.wav", "--plot", "result.jpg"], ".jpg"),
    ("output in no directory", write_wav("in.wav"), ["psd", "in.wav", "--out", "no/such/dir/out.csv"], "directory"),
    ("output over the input", write_array("in.npy", np.zeros(4000)),
     ["psd", "in.npy", "--rate", "8", "--out", "in.npy"], "recording being analysed"),
]


@pytest.mark.parametrize("case, write, arguments, named", BAD_INPUTS, ids=[c[0] for c in BAD_INPUTS])
def test_bad_input_is_one_line_status_2_and_nothing_written(tmp_path, case, write, arguments, named):
    if write:
        write(tmp_path)
    before = sorted(os.listdir(tmp_path))
    outputs = [] if "--out" in arguments or "--plot" in arguments else ["--out", "out.csv", "--plot", "plot.png"]
    proc = vantel(*arguments, *outputs, cwd=tmp_path)
    assert proc.returncode == 2, proc.stderr
    assert "Traceback" not in proc.stderr
    assert len(proc.stderr.splitlines()) == 1, proc.stderr
    assert named in proc.stderr
    assert proc.stdout == ""
    assert sorted(os.listdir(tmp_path)) == before


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads files whatever their mode")
def test_unreadable_file_is_refused(tmp_path):
    write_wav("in.wav")(tmp_path)
    os.chmod(tmp_path / "in.wav", 0)
    proc = vantel("psd", "in.wav", cwd=tmp_path)
    assert proc.returncode == 2 and len(proc.stderr.splitlines()) == 1 and "cannot be read" in proc.stderr


# -- interruption --

@pytest.mark.parametrize("stop", [KeyboardInterrupt, OSError])
def test_outputs_interrupted_while_being_written_leave_nothing(tmp_path, stop):
    from vantel._cli.outputs import PendingFiles

    (tmp_path / "kept.csv").write_text("an earlier result\n")
    with pytest.raises(stop):
        with PendingFiles() as pending:
            with pending.open(tmp_path / "kept.csv") as f:
                f.write(b"half of a new resu")
            with pending.open(tmp_path / "plot.png") as f:
                raise stop()
    assert sorted(os.listdir(tmp_path)) == ["kept.csv"]
    assert (tmp_path / "kept.csv").read_text() == "an earlier result\n"


def restore_default_signals():
    # A test runner started in the background may pass SIGINT on ignored;
    # the command must see it as a terminal's Ctrl-C would.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)


@pytest.mark.parametrize("sent, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)], ids=["SIGINT", "SIGTERM"])
def test_interrupted_reading_leaves_no_output(tmp_path, sent, status):
    with open(tmp_path / "big.raw", "wb") as f:
        f.truncate(4 << 30)  # sparse: 2**31 samples that take far longer to read than the test waits
    proc = subprocess.Popen(
        [sys.executable, "-m", "vantel", "psd", "big.raw", "--dtype", "int16", "--rate", "1e6", "--progress",
         "--out", "out.csv", "--plot", "plot.png"],
        cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=restore_default_signals)
    try:
        # The progress bar is drawn when reading starts.
        seen = b""
        while b"samples/s" not in seen:
            ready, _, _ = select.select([proc.stderr], [], [], 60)
            assert ready, f"no progress bar within a minute: {seen!r}"
            chunk = proc.stderr.read1(4096)
            assert chunk, f"the command ended before reading: {seen!r}"
            seen += chunk
        proc.send_signal(sent)
        stdout, stderr = proc.communicate(timeout=60)
    finally:
        proc.kill()
        proc.wait()
    assert proc.returncode == status, stderr.decode()
    assert stdout == b""
    assert b"Traceback" not in stderr
    assert sorted(os.listdir(tmp_path)) == ["big.raw"]


# -- plots --

def png_size(path):
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24])


@pytest.mark.parametrize("command, extra, size", [
    ("psd", [], (1200, 700)),
    ("psd", ["--logf"], (1200, 700)),
    ("coherence", [], (1200, 900)),
    ("coherence", ["--logf"], (1200, 900)),
])
def test_png_plot_is_an_image_of_the_expected_size(tmp_path, command, extra, size):
    soundfile.write(tmp_path / "in.wav", stereo_with_common_tone(tmp_path).T, int(RATE), subtype="FLOAT")
    succeed(command, "in.wav", "--nperseg", 256, "--plot", "plot.png", *extra, cwd=tmp_path)
    assert png_size(tmp_path / "plot.png") == size
    import matplotlib.image

    pixels = matplotlib.image.imread(tmp_path / "plot.png")
    assert pixels.shape[:2] == size[::-1]
    assert pixels[..., :3].std() > 0.05  # something is drawn on the white


@pytest.mark.parametrize("extension, head", [(".svg", b"<?xml"), (".pdf", b"%PDF-")])
def test_vector_plots(tmp_path, extension, head):
    name, options, x = raw_complex64(tmp_path)
    succeed("psd", name, *options, "--center-frequency", 1e6, "--plot", "plot" + extension, cwd=tmp_path)
    data = (tmp_path / ("plot" + extension)).read_bytes()
    assert data.startswith(head) and len(data) > 1000


def overlapping_pairs(corners, sizes):
    boxes = [(x, y, x + w, y + h) for (x, y), (w, h) in zip(corners, sizes)]
    return [(i, j) for i in range(len(boxes)) for j in range(i) if boxes[i][0] < boxes[j][2]
            and boxes[j][0] < boxes[i][2] and boxes[i][1] < boxes[j][3] and boxes[j][1] < boxes[i][3]]


@pytest.mark.parametrize("anchors", [
    [(100.0, 200.0)] * 6,  # one peak in several channels
    [(100.0 + 7 * i, 200.0 - 3 * i) for i in range(12)],  # a comb of close peaks
    list(np.random.default_rng(1).uniform([0, 0], [80, 40], size=(15, 2))),  # a cluster
])
def test_peak_labels_never_overlap_and_stay_above_their_peak(anchors):
    from vantel._cli.plot import LIFT, place_labels

    sizes = [(58.0, 11.0)] * len(anchors)
    corners = place_labels(anchors, sizes)
    assert overlapping_pairs(corners, sizes) == []
    for (x, y), (left, bottom), (width, _) in zip(anchors, corners, sizes):
        assert left + width / 2 == pytest.approx(x)
        assert bottom >= y + LIFT


def test_labels_in_a_drawn_figure_do_not_overlap():
    # Six channels peaking within a few bins of each other, on a log axis with
    # the coherence panel below it sharing the frequency axis.
    from vantel._cli.plot import figure

    frequency = np.linspace(0, 500, 1001)
    curves = [(f"channel {c}", -60 + 40 * np.exp(-(((frequency - 100 - 2 * c) / 1.5) ** 2)) - c)
              for c in range(6)]
    marks = [(c, int(np.argmax(level))) for c, (_, level) in enumerate(curves)]
    fig = figure(frequency, curves, marks, "title", "level", True, lambda f: f"{f:.1f} Hz",
                 coherence=np.full(len(frequency), 0.5))
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    labels = [text for text in fig.axes[0].texts if text.get_text().endswith(" Hz")]
    assert len(labels) == len(marks)
    from matplotlib.text import Text

    boxes = [Text.get_window_extent(text, renderer) for text in labels]
    corners = [(b.x0, b.y0) for b in boxes]
    assert overlapping_pairs(corners, [(b.width, b.height) for b in boxes]) == []


def test_labels_far_apart_are_not_moved():
    from vantel._cli.plot import LIFT, place_labels

    anchors = [(100.0, 50.0), (400.0, 50.0), (100.0, 300.0)]
    assert place_labels(anchors, [(50.0, 10.0)] * 3) == [(75.0, 50.0 + LIFT), (375.0, 50.0 + LIFT),
                                                         (75.0, 300.0 + LIFT)]


# -- progress and what goes where --

@pytest.mark.parametrize("flag, bar_shown", [("--progress", True), (None, False), ("--quiet", False)])
def test_progress_bar_on_stderr_only_when_asked_or_on_a_terminal(tmp_path, flag, bar_shown):
    name, options, _ = wav_pcm16(tmp_path)
    proc = succeed("psd", name, "--out", "out.csv", *([flag] if flag else []), cwd=tmp_path)
    assert ("samples/s" in proc.stderr) == bar_shown
    assert "samples/s" not in proc.stdout and "strongest peaks" in proc.stdout
    if flag == "--quiet":
        assert proc.stderr == ""
    else:
        assert proc.stderr.rstrip().endswith("vantel: wrote out.csv")


def test_help_answers_without_loading_numpy(run_python):
    out = run_python("""
        import contextlib, io, sys
        from vantel._cli.main import main
        text = io.StringIO()
        with contextlib.redirect_stdout(text):
            try:
                main(["psd", "--help"])
            except SystemExit as e:
                assert e.code == 0, e.code
        assert "numpy" not in sys.modules, "parsing loads numpy"
        print(text.getvalue())
    """)
    words = " ".join(out.split())
    assert "largest power of two at most 1/128 of the samples" in words and "--center-frequency" in words


# -- memory --

@pytest.mark.measures_process
def test_resident_size_is_bounded_by_the_block_not_the_file(tmp_path):
    # 256 MiB of int16 is 1 GiB as float64: a command that held the file, or
    # its samples, would pass the bound several times over.
    with open(tmp_path / "big.raw", "wb") as f:
        f.truncate(256 << 20)
    with open(tmp_path / "stderr", "wb") as stderr, subprocess.Popen(
            [sys.executable, "-m", "vantel", "psd", "big.raw", "--dtype", "int16", "--rate", "1e6", "--out", "out.npz"],
            cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=stderr) as proc:
        _, status, usage = os.wait4(proc.pid, 0)  # the resource usage of this child alone
        proc.returncode = os.waitstatus_to_exitcode(status)
    assert proc.returncode == 0, (tmp_path / "stderr").read_text()
    assert usage.ru_maxrss * 1024 < 256 << 20
