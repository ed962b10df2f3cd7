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

from vantel._nan_policy import NAN_POLICIES

CONSOLE_SCRIPT = os.path.join(os.path.dirname(sys.executable), "vantel")
RATE = 1000.0


def vantel(*args, cwd, via="module", timeout=120):
    command = [sys.executable, "-m", "vantel"] if via == "module" else [CONSOLE_SCRIPT]
    return subprocess.run(command + [str(a) for a in args], capture_output=True, text=True, cwd=cwd,
                          timeout=timeout)


def in_process(*args, cwd):
    """The command's main() in this process, as its entry point runs it: in
    `cwd`, with its standard output and error captured and warnings shown (on
    stderr, where the one-line rule counts them) rather than raised. Much
    faster than a subprocess for tables of cases; the entry points, exit
    statuses and signals are tested through subprocesses."""
    import contextlib
    import io
    import types
    import warnings

    from vantel._cli.main import main

    out, err = io.StringIO(), io.StringIO()
    here, terminate = os.getcwd(), signal.getsignal(signal.SIGTERM)
    os.chdir(cwd)
    try:
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err), warnings.catch_warnings():
            warnings.simplefilter("default")
            try:
                status = main([str(a) for a in args])
            except SystemExit as exit:  # argparse's usage errors
                status = exit.code
    finally:
        os.chdir(here)
        signal.signal(signal.SIGTERM, terminate)
    return types.SimpleNamespace(returncode=status, stdout=out.getvalue(), stderr=err.getvalue())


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
    # The tone at -150 Hz from the centre is the strongest peak reported, in
    # MHz to a tenth of the 2 Hz bin spacing.
    assert re.search(r" 433\.9198500 MHz ", proc.stdout), proc.stdout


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
    (["--nperseg", "256", "--duration", "1e306"], dict(), slice(None)),  # to the end: 1e309 samples is no number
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


@pytest.mark.parametrize("options, reported", [([], False), (["--prominence", "9"], True)])
def test_prominence_sets_how_far_a_peak_must_stand_out(tmp_path, options, reported):
    # A tone whose peak stands 9.6 dB above the noise floor around it: under the default 10 dB.
    rng = np.random.default_rng(6)
    t = np.arange(40000) / RATE
    x = 0.003 * np.sin(2 * np.pi * 110 * t) + 0.01 * rng.standard_normal(t.size)
    f, p = welch(x, nperseg=256)
    level = 10 * np.log10(p)
    prominence = scipy.signal.peak_prominences(level, [np.argmin(np.abs(f - 110))])[0][0]
    assert 9 < prominence < 10, prominence  # the oracle's own: the case is what it says
    np.save(tmp_path / "in.npy", x)
    proc = succeed("psd", "in.npy", "--rate", RATE, "--nperseg", 256, *options, cwd=tmp_path)
    assert (re.search(r"\b10[89]\.\d+ Hz|\b11[01]\.\d+ Hz", proc.stdout) is not None) == reported, proc.stdout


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


def write_cut(name, array):
    def write(tmp):
        np.save(tmp / name, array)
        os.truncate(tmp / name, os.path.getsize(tmp / name) - 8)
    return write


def write_protected(name):
    def write(tmp):
        (tmp / name).write_text("an earlier result\n")
        os.chmod(tmp / name, 0o444)
    return write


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
    ("median coherence", write_wav("in.wav", 2), ["coherence", "in.wav", "--average", "median"], "median"),
    ("start far beyond the end", write_wav("in.wav", rate=48000), ["psd", "in.wav", "--start", "1e305"],
     "beyond the end"),
    ("rate beyond any recording", write_wav("in.wav"), ["psd", "in.wav", "--rate", "1e308", "--resolution", "1e-10"],
     "--rate"),
    ("rate of 1e-300 Hz", write_wav("in.wav"), ["psd", "in.wav", "--rate", "1e-300"], "--rate"),
    ("resolution of 1e-300 Hz", write_wav("in.wav"), ["psd", "in.wav", "--resolution", "1e-300"], "--resolution"),
    ("resolution finer than any segment", write_wav("in.wav"),
     ["psd", "in.wav", "--rate", "1e12", "--resolution", "1e-3"], "--resolution"),
    ("nfft beyond 2**31 - 1", write_wav("in.wav"), ["psd", "in.wav", "--nfft", "2147483648"], "--nfft"),
    ("dtype that NumPy cannot parse", write_bytes("in.raw", 4000), ["psd", "in.raw", "--dtype", ",", "--rate", "8"],
     "--dtype"),
    ("npy of no channels", write_array("in.npy", np.zeros((100000, 0))), ["psd", "in.npy", "--rate", "8"],
     "no channels"),
    ("npy cut short", write_cut("in.npy", np.zeros(4000)), ["psd", "in.npy", "--rate", "8"], "cut short"),
    ("dpi of none", write_wav("in.wav"), ["psd", "in.wav", "--dpi", "0"], "--dpi"),
    ("dpi beyond any screen", write_wav("in.wav"), ["psd", "in.wav", "--dpi", "5000"], "--dpi"),
    ("write-protected output", write_both(write_wav("in.wav"), write_protected("out.csv")),
     ["psd", "in.wav", "--out", "out.csv"], "--force"),
    ("write-protected plot", write_both(write_wav("in.wav"), write_protected("plot.png")),
     ["psd", "in.wav", "--plot", "plot.png"], "--force"),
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
    ("channels x frames .npy", write_array("rows.npy", np.zeros((3, 3000))), ["psd", "rows.npy", "--rate", "100"],
     "if its rows are channels, give --channels-first"),
    ("window without its parameter", write_wav("in.wav"), ["psd", "in.wav", "--window", "kaiser"],
     "--window kaiser,BETA"),
    ("window that overflows", write_wav("in.wav"), ["psd", "in.wav", "--window", "kaiser,1e308"],
     "no usable window"),
    ("names for other channels", write_wav("in.wav", 2), ["psd", "in.wav", "--names", "Z,N,E"],
     "3 names for 2 channels"),
    ("band beyond the spectrum", write_wav("in.wav"), ["psd", "in.wav", "--fmin", "4001"], "nothing to draw"),
]


@pytest.mark.parametrize("case, write, arguments, named", BAD_INPUTS, ids=[c[0] for c in BAD_INPUTS])
def test_bad_input_is_one_line_status_2_and_nothing_written(tmp_path, case, write, arguments, named):
    if write:
        write(tmp_path)
    before = sorted(os.listdir(tmp_path))
    outputs = [] if "--out" in arguments or "--plot" in arguments else ["--out", "out.csv", "--plot", "plot.png"]
    proc = in_process(*arguments, *outputs, cwd=tmp_path)
    assert proc.returncode == 2, proc.stderr
    assert "Traceback" not in proc.stderr
    assert len(proc.stderr.splitlines()) == 1, proc.stderr
    assert len(proc.stderr) < 300, proc.stderr  # no number of hundreds of digits
    assert named in proc.stderr
    assert proc.stdout == ""
    assert sorted(os.listdir(tmp_path)) == before


@pytest.mark.parametrize("dtype", ["f16", "c32"])
def test_samples_beyond_float64_print_no_numpy_warning(tmp_path, dtype):
    # Random bytes as float128 or complex256: values beyond float64's range.
    np.random.default_rng(2).integers(0, 256, 32 * 4000, dtype=np.uint8).tofile(tmp_path / "in.raw")
    proc = succeed("psd", "in.raw", "--dtype", dtype, "--rate", RATE, "--out", "out.csv", cwd=tmp_path)
    assert proc.stderr.splitlines() == ["vantel: wrote out.csv"], proc.stderr


def test_an_output_the_system_refuses_is_named_as_given(tmp_path):
    soundfile.write(tmp_path / "in.wav", tones(4000, 1)[0], int(RATE), subtype="PCM_16")
    target = "/proc/out.npz"  # root may write in /proc by its mode; the system refuses the file
    proc = vantel("psd", "in.wav", "--out", target, cwd=tmp_path)
    assert proc.returncode in (1, 2) and len(proc.stderr.splitlines()) == 1, proc.stderr
    assert target in proc.stderr and ".part" not in proc.stderr


def test_a_wav_cut_short_is_told_with_what_was_found_and_promised(tmp_path):
    x = tones(40000, 1)[0] * 0.1
    soundfile.write(tmp_path / "full.wav", x, int(RATE), subtype="PCM_16")
    data = (tmp_path / "full.wav").read_bytes()
    start = data.index(b"data") + 8  # the samples follow the data chunk's size
    kept = 30000  # bytes of samples kept: 15,000 of the 40,000 frames promised
    (tmp_path / "cut.wav").write_bytes(data[:start + kept])
    proc = succeed("psd", "cut.wav", "--nperseg", 256, "--out", "out.csv", cwd=tmp_path)
    (note,) = [line for line in proc.stderr.splitlines() if "cut.wav" in line]
    assert "30,000 bytes" in note and "80,000" in note and "15,000 of 40,000 frames" in note
    whole = succeed("psd", "full.wav", "--nperseg", 256, "--out", "whole.csv", cwd=tmp_path)
    assert "promises" not in whole.stderr
    assert_spectra_equal(read_csv(tmp_path / "out.csv")[1],
                         np.column_stack(welch(soundfile.read(tmp_path / "cut.wav")[0])))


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
    ("psd", ["--dpi", "50"], (600, 350)),
    ("coherence", ["--dpi", "200"], (2400, 1800)),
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


def drawn_figure(frequency, curves, marks, **options):
    from vantel._cli.plot import figure
    from vantel._cli.report import FrequencyText

    fig = figure(frequency, curves, marks, "title", "level", options.pop("logf", False), FrequencyText(frequency),
                 **options)
    fig.canvas.draw()
    return fig


def label_boxes(fig):
    from matplotlib.text import Text

    renderer = fig.canvas.get_renderer()
    return [Text.get_window_extent(text, renderer) for text in fig.axes[0].texts if text.get_text().endswith("Hz")]


@pytest.mark.parametrize("peak", [0, 1, 511, 512], ids=["first bin", "second", "last but one", "last"])
def test_labels_at_the_edges_stay_within_the_axes(peak):
    frequency = np.linspace(0, 24000, 513)
    level = -60 + 40 * (np.arange(513) == peak)
    fig = drawn_figure(frequency, [("channel 0", level)], [(0, peak)])
    axes = fig.axes[0].get_window_extent()
    (box,) = label_boxes(fig)
    assert axes.x0 - 0.5 <= box.x0 and box.x1 <= axes.x1 + 0.5


def test_labels_stacked_over_close_peaks_stay_under_the_axes_top():
    # Eight channels peaking at one frequency at nearly the highest level:
    # their labels stack far above the 18 % of room over the highest.
    frequency = np.linspace(0, 500, 1001)
    curves = [(f"channel {c}", -60 + 40 * np.exp(-(((frequency - 100 - 3 * c) / 1.5) ** 2)) - 0.2 * c)
              for c in range(8)]
    marks = [(c, int(np.argmax(level))) for c, (_, level) in enumerate(curves)]
    fig = drawn_figure(frequency, curves, marks)
    axes = fig.axes[0].get_window_extent()
    boxes = label_boxes(fig)
    assert len(boxes) == 8 and max(box.y1 for box in boxes) <= axes.y1 + 0.5
    assert overlapping_pairs([(b.x0, b.y0) for b in boxes], [(b.width, b.height) for b in boxes]) == []


@pytest.mark.parametrize("rate, expected", [(2.0, {"0.2", "0.4", "0.6", "0.8"}), (50e3, {"5k", "10k", "20k"})])
def test_frequency_ticks_read_plain_below_a_kilohertz(rate, expected):
    frequency = np.linspace(0, rate / 2, 257)
    fig = drawn_figure(frequency, [("channel 0", np.zeros(257) - 50)], [])
    ticks = {text.get_text() for text in fig.axes[0].get_xticklabels() if text.get_text()}
    assert expected <= ticks and not any(t.endswith("m") for t in ticks), ticks


def psd_drawn_by_the_command(monkeypatch, tmp_path, argv):
    from vantel._cli import plot
    from vantel._cli.main import main

    figures = []
    original = plot.figure
    monkeypatch.setattr(plot, "figure", lambda *a, **k: figures.append(original(*a, **k)) or figures[-1])
    monkeypatch.chdir(tmp_path)
    assert main([*map(str, argv), "--quiet"]) == 0
    return figures[-1]


@pytest.mark.parametrize("nperseg, doubled", [(256, True), (255, False)], ids=["even nfft", "odd nfft"])
def test_the_nyquist_bin_is_drawn_doubled_and_written_as_scipy_gives_it(tmp_path, monkeypatch, nperseg, doubled):
    x = tones(20000, 2)
    np.save(tmp_path / "in.npy", x.T)
    fig = psd_drawn_by_the_command(monkeypatch, tmp_path, [
        "psd", "in.npy", "--rate", RATE, "--nperseg", nperseg, "--plot", "p.png", "--out", "p.csv"])
    f, p = welch(x, nperseg=nperseg)
    for line, expected in zip(fig.axes[0].lines, p):
        drawn = np.asarray(line.get_ydata())
        np.testing.assert_allclose(drawn[:-1], 10 * np.log10(expected[:-1]), rtol=1e-9)
        assert drawn[-1] == pytest.approx(10 * np.log10((2 if doubled else 1) * expected[-1]), rel=1e-9)
    captions = [text.get_text() for text in fig.texts]
    assert any("Nyquist bin drawn doubled" in text for text in captions) == doubled
    assert_spectra_equal(read_csv(tmp_path / "p.csv")[1], np.column_stack([f, *p]))  # SciPy's Nyquist bin


def test_names_units_and_band_of_the_spectra(tmp_path, monkeypatch):
    x = tones(20000, 3)
    np.save(tmp_path / "in.npy", x.T)
    fig = psd_drawn_by_the_command(monkeypatch, tmp_path, [
        "psd", "in.npy", "--rate", RATE, "--nperseg", 500, "--names", "Z,N,E", "--units", "m/s", "--fmin", 50,
        "--fmax", 250, "--plot", "p.png"])
    ax = fig.axes[0]
    assert [line.get_label() for line in ax.lines[:3]] == ["Z", "N", "E"]
    assert "dB re 1 m/s^2/Hz" in ax.get_ylabel()
    assert ax.get_xlim() == pytest.approx((50, 250))
    for line in ax.lines[:3]:
        assert 50 <= np.min(line.get_xdata()) and np.max(line.get_xdata()) <= 250


def test_coherence_panel_tells_its_quantity_and_threshold_apart_from_the_cross_spectrum():
    frequency = np.linspace(0, 500, 257)
    rng = np.random.default_rng(4)
    cross = -50 + rng.standard_normal(257)
    cross[100] = -120  # a notch where x and y cancel
    curves = [("x", -40 + rng.standard_normal(257)), ("y", -45 + rng.standard_normal(257)), ("|Pxy|", cross)]
    fig = drawn_figure(frequency, curves, [], coherence=rng.uniform(0, 1, 257))
    spectra, panel = fig.axes
    colours = {line.get_label(): line.get_color() for line in spectra.lines}
    assert panel.lines[0].get_color() not in colours.values()
    assert "magnitude-squared coherence" in " ".join(panel.get_ylabel().split())
    assert any(np.all(np.asarray(line.get_ydata()) == 0.5) for line in panel.lines[1:])  # the report's threshold
    assert spectra.get_ylim()[0] <= curves[2][1].min()  # |Pxy| drawn whole


def test_log_axis_labels_ticks_between_decades():
    frequency = np.linspace(0, 24000, 4097)
    fig = drawn_figure(frequency, [("channel 0", np.zeros(4097) - 50)], [], logf=True)
    minor = {text.get_text() for text in fig.axes[0].get_xticklabels(minor=True) if text.get_text()}
    assert {"20", "50", "200", "500", "2k", "5k", "20k"} <= minor


def test_radio_spectrum_is_drawn_on_offsets_from_its_centre():
    frequency = 433.92e6 + np.fft.fftshift(np.fft.fftfreq(1024, 1 / 2.4e6))
    fig = drawn_figure(frequency, [("channel 0", np.zeros(1024) - 50)], [], offset=433.92e6,
                       xlabel="frequency offset from 433.92 MHz (Hz)")
    ticks = [text.get_text() for text in fig.axes[0].get_xticklabels() if text.get_text()]
    assert {"−1M", "0", "1M"} <= set(ticks) or {"-1M", "0", "1M"} <= set(ticks), ticks


def test_identical_channels_are_labelled_once(tmp_path):
    # The labels are text in an SVG drawn with its fonts as text.
    x = tones(20000, 1)[0]
    soundfile.write(tmp_path / "twin.wav", np.stack([x, x], axis=1) * 0.5, int(RATE), subtype="FLOAT")
    np.save(tmp_path / "pair.npy", np.stack([x, 0.5 * x], axis=1))
    for name, options, copies in (("twin.wav", [], 1), ("pair.npy", ["--rate", RATE], 2)):
        run = f"""
import matplotlib, sys
matplotlib.rcParams["svg.fonttype"] = "none"
from vantel._cli.main import main
sys.exit(main({["psd", name, *map(str, options), "--nperseg", "1000", "--plot", "p.svg", "--quiet"]!r}))
"""
        proc = subprocess.run([sys.executable, "-c", run], capture_output=True, text=True, cwd=tmp_path)
        assert proc.returncode == 0, proc.stderr
        assert (tmp_path / "p.svg").read_text().count(">100.0 Hz<") == copies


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


def test_usage_error_answers_without_loading_numpy_and_help_lists_the_library_choices(run_python):
    out = run_python("""
        import contextlib, io, sys
        from vantel._cli.main import main
        errors = io.StringIO()
        with contextlib.redirect_stderr(errors):
            try:
                main(["psd", "in.wav", "--bogus"])
            except SystemExit as e:
                assert e.code == 2, e.code
        assert "numpy" not in sys.modules, "a usage error loads numpy"
        text = io.StringIO()
        for command in ("psd", "coherence"):
            with contextlib.redirect_stdout(text):
                try:
                    main([command, "--help"])
                except SystemExit as e:
                    assert e.code == 0, e.code
        print(text.getvalue())
    """)
    words = " ".join(out.split())
    assert "largest power of two at most 1/128 of the samples" in words and "--center-frequency" in words
    from vantel import _checks as library

    psd, coherence = words.split("Magnitude-squared coherence")
    for help_text, averages in ((psd, library.AVERAGES), (coherence, library.COHERENCE_AVERAGES)):
        assert f"--average {{{','.join(averages)}}}" in help_text
        assert f"--detrend {{{','.join(library.DETRENDS)}}}" in help_text
        assert f"--scaling {{{','.join(library.SCALINGS)}}}" in help_text


@pytest.mark.parametrize("command", ["psd", "coherence", "spectrogram", "completion", None])
@pytest.mark.parametrize("columns", [60, 80])
def test_help_wraps_to_the_terminal_and_ends_with_examples(tmp_path, command, columns):
    proc = subprocess.run([sys.executable, "-m", "vantel", *([command] if command else []), "--help"],
                          capture_output=True, text=True, cwd=tmp_path, env=dict(os.environ, COLUMNS=str(columns)))
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.rstrip().splitlines()
    examples = lines[lines.index("examples:") + 1:]
    assert 2 <= len(examples) <= 3 and all(line.startswith("  vantel ") or line.startswith("  source ")
                                           for line in examples), examples
    # Every line but an example's command fits.
    assert [line for line in lines if len(line) > columns and line not in examples] == []


# -- memory --

@pytest.mark.measures_process
def test_resident_size_is_bounded_by_the_block_not_the_file(tmp_path):
    # 256 MiB of int16 is 1 GiB as float64: a command that held the file, or
    # its samples, would pass the bound several times over.
    with open(tmp_path / "big.raw", "wb") as f:
        f.truncate(256 << 20)
    assert peak_resident("psd", "big.raw", "--dtype", "int16", "--rate", "1e6", "--out", "out.npz",
                         cwd=tmp_path) < 256 << 20


PEAK_RESIDENT = """
import sys
from vantel._cli.main import main
status = main(sys.argv[1:])
with open("/proc/self/status") as f:
    print(next(line.split()[1] for line in f if line.startswith("VmHWM:")), file=sys.stderr)
sys.exit(status)
"""


def peak_resident(*args, cwd):
    """Bytes: the peak resident size of the command's own image (VmHWM), read
    as it ends. A child's ru_maxrss would count the test runner's pages too,
    which a child started with vfork holds until it runs the command."""
    proc = subprocess.run([sys.executable, "-c", PEAK_RESIDENT, *map(str, args)], cwd=cwd,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    assert proc.returncode == 0, proc.stderr
    return int(proc.stderr.splitlines()[-1]) * 1024


def limited_address_space(limit):
    """A preexec_fn: the child under `ulimit -v`, with the signals a shell gives."""
    def apply():
        import resource

        restore_default_signals()
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
    return apply


# (samples of a sparse int16 file, status): the median of 133 million samples
# in 256-sample segments holds 1.04 million periodograms, 1 GiB, and the final
# merge copies them: more than a 2 GiB address space leaves. A short one fits.
MEDIAN_UNDER_A_LIMIT = [(133_000_000, 2), (400_000, 0)]


@pytest.mark.measures_process
@pytest.mark.parametrize("samples, status", MEDIAN_UNDER_A_LIMIT)
def test_median_is_refused_before_reading_when_the_process_limit_cannot_hold_it(tmp_path, samples, status):
    with open(tmp_path / "in.raw", "wb") as f:
        f.truncate(2 * samples)
    proc = subprocess.run([sys.executable, "-m", "vantel", "psd", "in.raw", "--dtype", "int16", "--rate", "1000",
                           "--nperseg", "256", "--average", "median", "--threads", "1", "--progress"],
                          capture_output=True, text=True, cwd=tmp_path, timeout=300,
                          preexec_fn=limited_address_space(2 << 30))
    assert proc.returncode == status, proc.stderr
    assert "Traceback" not in proc.stderr
    if status:
        assert len(proc.stderr.splitlines()) == 1 and "GiB this process can get" in proc.stderr, proc.stderr
        assert "samples/s" not in proc.stderr  # refused before the first block
    else:
        assert "strongest peaks" in proc.stdout or "no peak" in proc.stdout


@pytest.mark.measures_process
def test_out_of_memory_in_the_estimate_is_one_line_and_status_2(tmp_path):
    # A 2**31 - 1 point FFT needs tens of GiB: under a 3 GiB address space
    # the estimate cannot be made, and says so in one line.
    write_wav("in.wav", frames=20000)(tmp_path)
    proc = subprocess.run([sys.executable, "-m", "vantel", "psd", "in.wav", "--nperseg", "1024", "--nfft",
                           str(2**31 - 1), "--out", "out.csv"], capture_output=True, text=True, cwd=tmp_path,
                          timeout=300, preexec_fn=limited_address_space(3 << 30))
    assert proc.returncode == 2, proc.stderr
    assert "Traceback" not in proc.stderr and len(proc.stderr.splitlines()) == 1, proc.stderr
    assert sorted(os.listdir(tmp_path)) == ["in.wav"]


@pytest.mark.measures_process
def test_npy_larger_than_the_address_space_is_read_a_block_at_a_time(tmp_path):
    # 4 GiB of float64 under a 2 GiB address space: a map of the whole file
    # cannot be made, a map of one block at a time can.
    frames, tail = 1 << 29, 20000
    array = np.lib.format.open_memmap(tmp_path / "big.npy", "w+", np.float64, (frames,))
    x = tones(tail, 1)[0]
    array[-tail:] = x
    del array
    proc = subprocess.run([sys.executable, "-m", "vantel", "psd", "big.npy", "--rate", str(RATE), "--start",
                           str((frames - tail) / RATE), "--nperseg", "256", "--out", "out.npz"], capture_output=True,
                          text=True, cwd=tmp_path, timeout=300, preexec_fn=limited_address_space(2 << 30))
    assert proc.returncode == 0, proc.stderr
    assert_spectra_equal(np.load(tmp_path / "out.npz")["psd"], welch(x[None])[1])


def test_available_memory_is_bounded_by_the_address_space_limit(run_python):
    out = run_python("""
        import resource
        from vantel._platform import available_memory

        def status(key):
            with open("/proc/self/status") as f:
                return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key + ":"))

        free = available_memory()
        resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + (300 << 20), resource.RLIM_INFINITY))
        limited = available_memory()
        print(free, limited, status("VmSize"))
    """)
    free, limited, _ = map(int, out.split())
    assert 0 < limited <= 300 << 20 and limited > 250 << 20  # the headroom, less what was allocated since
    with open("/proc/meminfo") as f:
        available = next(int(line.split()[1]) * 1024 for line in f if line.startswith("MemAvailable:"))
    assert free == pytest.approx(available, rel=0.2)


# -- sources that change while being read --

def raw_for_shrinking(tmp):
    (tmp / "in.raw").write_bytes((tones(200_000, 2) * 1000).astype(np.int16).T.tobytes())
    return "in.raw", ["--dtype", "int16", "--rate", RATE, "--channels", 2]


def npy_for_shrinking(tmp):
    np.save(tmp / "in.npy", tones(200_000, 2).T)
    return "in.npy", ["--rate", RATE]


def wav_for_shrinking(tmp):
    soundfile.write(tmp / "in.wav", tones(200_000, 2).T * 0.5, int(RATE), subtype="PCM_16")
    return "in.wav", []


@pytest.mark.parametrize("write", [raw_for_shrinking, npy_for_shrinking, wav_for_shrinking],
                         ids=lambda w: w.__name__)
def test_a_recording_cut_while_being_read_is_refused(tmp_path, write):
    from vantel._cli.arguments import build_parser
    from vantel._cli.errors import UsageError
    from vantel._cli.sources import open_recording

    name, options = write(tmp_path)
    args = build_parser().parse_args(["psd", str(tmp_path / name), *map(str, options)])
    recording = open_recording(str(tmp_path / name), args)
    blocks = recording.blocks([0, 1], 0, recording.frames, 10_000)
    next(blocks)
    os.truncate(tmp_path / name, os.path.getsize(tmp_path / name) // 2)
    with pytest.raises(UsageError, match="shrank while being read"):
        for _ in blocks:
            pass


# -- destinations --

def test_force_replaces_a_write_protected_output(tmp_path):
    name, options, x = wav_float(tmp_path)
    (tmp_path / "out.csv").write_text("an earlier result\n")
    os.chmod(tmp_path / "out.csv", 0o444)
    succeed("psd", name, "--nperseg", 256, "--out", "out.csv", "--force", cwd=tmp_path)
    assert_spectra_equal(read_csv(tmp_path / "out.csv")[1][:, 1], welch(x)[1][0])


def test_an_output_the_user_may_not_write_is_refused(tmp_path, monkeypatch, capsys):
    # Owned by another user, say: permissions refuse it, which os.access
    # tells (also where root, whom permissions do not stop, runs the tests).
    from vantel._cli.main import main

    name, _, _ = wav_float(tmp_path)
    (tmp_path / "out.csv").write_text("someone else's result\n")
    real_access = os.access
    monkeypatch.setattr(os, "access", lambda path, mode, **kw: False if str(path).endswith("out.csv")
                        else real_access(path, mode, **kw))
    assert main(["psd", str(tmp_path / name), "--out", str(tmp_path / "out.csv")]) == 2
    assert "write-protected" in capsys.readouterr().err
    assert (tmp_path / "out.csv").read_text() == "someone else's result\n"


# -- the report --

# (frequencies of the spectrum, a frequency in it, its text)
FREQUENCY_TEXTS = [
    (np.linspace(0, 24000, 513), 23906.25, "23,906 Hz"),  # 46.875 Hz bins: to a tenth of a bin
    (np.linspace(0, 500, 257), 125.0, "125.0 Hz"),
    (100e6 + np.arange(-512, 512) * 1.0, 100_000_172.0, "100.0001720 MHz"),
    (2.4e9 + np.arange(-8, 8) * 1e5, 2.4003e9, "2.40030 GHz"),
    (np.linspace(0, 0.5, 33), 0.25, "250 mHz"),
    (np.linspace(0, 5e-7, 33), 2.5e-7, "250 nHz"),
]


@pytest.mark.parametrize("frequency, value, text", FREQUENCY_TEXTS)
def test_frequencies_read_in_engineering_units(frequency, value, text):
    from vantel._cli.report import FrequencyText

    assert FrequencyText(frequency)(value) == text


def test_a_coherent_band_of_one_bin_reads_as_a_frequency():
    from vantel._cli.report import FrequencyText

    f = np.linspace(0, 24000, 1025)
    assert FrequencyText(f).band(f[286], f[286]) == "at 6,703 Hz"
    assert FrequencyText(f).band(f[10], f[20]) == "over 234 to 469 Hz"


def test_a_channel_of_nan_says_so_and_still_plots(tmp_path):
    x = tones(5000, 2)
    x[0] = np.nan
    np.save(tmp_path / "one.npy", x.T)
    np.save(tmp_path / "both.npy", np.full((5000, 2), np.nan))
    proc = succeed("psd", "one.npy", "--rate", RATE, "--nperseg", 256, "--plot", "one.png", cwd=tmp_path)
    assert "channel 0: every level is NaN" in proc.stdout
    assert re.search(r"channel 1: strongest peaks\n +218\.8 Hz", proc.stdout), proc.stdout  # the 220 Hz tone's bin
    proc = succeed("psd", "both.npy", "--rate", RATE, "--nperseg", 256, "--plot", "both.png", cwd=tmp_path)
    assert proc.stdout.count("every level is NaN") == 2
    assert png_size(tmp_path / "both.png") == (1200, 700)


@pytest.mark.parametrize("y_frames, quiet, note", [(8700, False, True), (8000, False, False), (8700, True, False)])
def test_files_of_unequal_length_are_cut_to_the_shorter_with_a_note(tmp_path, y_frames, quiet, note):
    x = tones(8700, 2)
    np.save(tmp_path / "x.npy", x[0, :8000])
    np.save(tmp_path / "y.npy", x[1, :y_frames])
    proc = succeed("coherence", "x.npy", "y.npy", "--rate", RATE, "--nperseg", 256, "--out", "out.csv",
                   *(["--quiet"] if quiet else []), cwd=tmp_path)
    assert ("cut to the shorter" in proc.stderr) == note, proc.stderr
    f, cxy = scipy.signal.coherence(x[0, :8000], x[1, :8000], fs=RATE, nperseg=256)
    assert_spectra_equal(read_csv(tmp_path / "out.csv")[1][:, 1], cxy)


@pytest.mark.parametrize("write, options, unit", [
    (wav_float, [], "dBFS/Hz (density; 0 dB = full scale squared)"),
    (wav_float, ["--scaling", "spectrum"], "dBFS (spectrum; 0 dB = full scale squared)"),
    (npy_frames_by_channels, [], "dB re 1 units^2/Hz (density)"),
])
def test_sound_files_are_levelled_in_dbfs(tmp_path, write, options, unit):
    name, file_options, x = write(tmp_path)
    proc = succeed("psd", name, *file_options, "--nperseg", 256, *options, cwd=tmp_path)
    assert f"levels      {unit}\n" in proc.stdout
    # The numbers are 10 log10 of the estimate, whatever the unit's name.
    f, p = welch(x, scaling="spectrum" if options else "density")
    k = int(np.argmax(p[0]))
    assert re.search(rf"{f[k]:,.1f} Hz +{10 * np.log10(p[0][k]):.1f} dB", proc.stdout), proc.stdout


@pytest.mark.parametrize("level_range, reported", [(None, [100.0]), ("200", [100.0, 300.0])])
def test_peaks_below_the_range_are_neither_reported_nor_drawn(tmp_path, level_range, reported):
    # A tone 140 dB below another, over noise 200 dB below it.
    t = np.arange(20000) / RATE
    rng = np.random.default_rng(2)
    x = np.sin(2 * np.pi * 100 * t) + 1e-7 * np.sin(2 * np.pi * 300 * t) + 1e-10 * rng.standard_normal(t.size)
    np.save(tmp_path / "in.npy", x)
    options = ["--range", level_range] if level_range else []
    proc = succeed("psd", "in.npy", "--rate", RATE, "--nperseg", 1000, *options, "--plot", "p.png", cwd=tmp_path)
    found = [float(v.replace(",", "")) for v in re.findall(r"^ +([\d,.]+) Hz", proc.stdout, re.M)]
    assert sorted(found) == reported


# -- progress --

def test_progress_to_a_file_is_whole_lines(tmp_path):
    name, options, _ = wav_pcm16(tmp_path)
    proc = succeed("psd", name, "--progress", "--out", "out.csv", cwd=tmp_path)
    assert "\r" not in proc.stderr
    lines = proc.stderr.splitlines()
    assert lines[0].startswith("reading:   0%") and lines[-2].startswith("reading: 100%") and "samples/s" in lines[-2]


def test_progress_lines_come_every_interval():
    import io

    from vantel._cli.analysis import ProgressLines

    now = [0.0]
    stream = io.StringIO()
    with ProgressLines(1200, "reading", interval=5.0, stream=stream, clock=lambda: now[0]) as progress:
        for _ in range(12):  # a block a second
            now[0] += 1.0
            progress.update(100)
    percents = [int(line.split("%")[0].split()[-1]) for line in stream.getvalue().splitlines()]
    assert percents == [0, 42, 83, 100]  # at the start, after 5 and 10 seconds, at the end


# -- completion --

COMPLETIONS = [
    (["vantel", "co"], ["coherence", "completion"]),
    (["vantel", "psd", "--sc"], ["--scaling"]),
    (["vantel", "psd", "in.wav", "--average", ""], ["max", "mean", "median", "min"]),
    (["vantel", "coherence", "in.wav", "--average", ""], ["mean"]),
    (["vantel", "psd", "in.wav", "--detrend", "l"], ["linear"]),
    (["vantel", "psd", "in.wav", "--out", "re"], ["result.csv"]),
    (["vantel", "psd", "in."], ["in.wav"]),
    (["vantel", "psd", "in.wav", "--rate", ""], []),
    (["vantel", "completion", ""], ["bash"]),
    (["vantel", "sp"], ["spectrogram"]),
    (["vantel", "psd", "in.wav", "--method", ""], ["multitaper", "welch"]),
    (["vantel", "coherence", "in.wav", "--n"], ["--names", "--nan-policy", "--nfft", "--nperseg", "--nw"]),
    (["vantel", "spectrogram", "in.wav", "--nan-policy", ""], sorted(NAN_POLICIES)),
    (["vantel", "spectrogram", "in.wav", "--co"], ["--columns"]),
    (["vantel", "spectrogram", "in.wav", "--plot", "re"], ["result.csv"]),
]


@pytest.mark.parametrize("words, replies", COMPLETIONS, ids=lambda v: " ".join(v) if v and v[0] == "vantel" else None)
def test_bash_completion_offers_the_parsers_commands_options_and_choices(tmp_path, words, replies):
    script = succeed("completion", "bash", cwd=tmp_path).stdout
    (tmp_path / "in.wav").write_bytes(b"")
    (tmp_path / "result.csv").write_bytes(b"")
    words_text = " ".join(f"'{w}'" for w in words)
    proc = subprocess.run(["bash", "-c", f"{script}\nCOMP_WORDS=({words_text}); COMP_CWORD={len(words) - 1}; "
                           "_vantel; printf '%s\\n' \"${COMPREPLY[@]}\""],
                          capture_output=True, text=True, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert sorted(line for line in proc.stdout.splitlines() if line) == replies
