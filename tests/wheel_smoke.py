"""The installed wheel on its own, as `make test-wheel` runs it: from outside
the checkout, in a new virtual environment, with the system's FFTW hidden.

A welch against SciPy's, a Brelix.psd against its formula in NumPy, and the
vantel command on a small sound file against SciPy; the welch again on the
engine's baseline build, whose modules must hold no AVX instruction; then the
licence and type stubs in the installed files, and that vantel came from the
environment and every FFTW library the process loaded from the wheel.

    python wheel_smoke.py [--system-fftw-hidden]

--system-fftw-hidden also checks that the system's libfftw3 files cannot be
loaded, so that a pass cannot come from FFTW outside the wheel.
"""

import argparse
import ctypes
import glob
import importlib.metadata
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import scipy.signal
import soundfile

import vantel
from vantel.brelix import Brelix


def check_welch():
    x = np.random.default_rng(1).standard_normal((3, 50_000))
    f, p = vantel.welch(x, fs=1000.0, nperseg=512, threads=2)
    f_ref, p_ref = scipy.signal.welch(x, fs=1000.0, nperseg=512)
    np.testing.assert_allclose(f, f_ref, rtol=1e-12)
    np.testing.assert_allclose(p, p_ref, rtol=1e-9, atol=1e-15)
    f32, p32 = vantel.welch(x.astype(np.float32), fs=1000.0, nperseg=512)
    assert p32.dtype == np.float32
    np.testing.assert_allclose(p32, p_ref, rtol=1e-4)


def check_brelix():
    """Brelix's own convention: a mean-1 window, 2 Σ|X|² / (Navg Nft rate), bin 0 halved."""
    x = np.random.default_rng(2).standard_normal(10_000)
    nft, rate = 256, 512.0
    e = Brelix(Nft=nft, rate=rate, threads=2)
    p = e.psd(x)
    w = scipy.signal.get_window("hann", nft)
    w /= w.mean()
    starts = range(0, len(x) - nft + 1, nft // 2)
    spectra = np.abs(np.fft.rfft(np.stack([x[s:s + nft] * w for s in starts]), axis=-1)) ** 2
    expected = 2 * spectra.sum(axis=0) / (len(starts) * nft * rate)
    expected[0] /= 2
    assert e.Navg == len(starts)
    np.testing.assert_allclose(p, expected, rtol=1e-10)
    np.testing.assert_allclose(e.f, np.fft.rfftfreq(nft, 1 / rate))


def check_command(folder):
    """vantel psd on a two-channel WAV: the CSV equals SciPy's welch of the
    samples as the file holds them, and the plot is written."""
    rate = 8000
    t = np.arange(2 * rate) / rate
    rng = np.random.default_rng(3)
    tones = np.stack([0.5 * np.sin(2 * np.pi * 1000 * t), 0.25 * np.sin(2 * np.pi * 500 * t)], axis=1)
    wav = folder / "tones.wav"
    soundfile.write(wav, tones + 0.01 * rng.standard_normal(tones.shape), rate, subtype="FLOAT")
    command = [str(Path(sys.executable).with_name("vantel")), "psd", str(wav), "--nperseg", "256", "--progress",
               "--out", str(folder / "psd.csv"), "--plot", str(folder / "psd.png")]
    done = subprocess.run(command, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, f"{command} exited with {done.returncode}:\n{done.stdout}\n{done.stderr}"
    table = np.loadtxt(folder / "psd.csv", delimiter=",", skiprows=1)
    samples, _ = soundfile.read(wav)
    f, p = scipy.signal.welch(samples.T, fs=rate, nperseg=256)
    np.testing.assert_allclose(table[:, 0], f, rtol=1e-12)
    np.testing.assert_allclose(table[:, 1:], p.T, rtol=1e-9, atol=1e-18)
    assert (folder / "psd.png").read_bytes().startswith(b"\x89PNG")
    for channel, tone in (0, "1,000"), (1, "500"):  # each channel's strongest peak: its tone
        assert re.search(rf"channel {channel}: strongest peaks\n +{tone} Hz ", done.stdout), done.stdout


# An AVX instruction in objdump's AT&T listing: VEX or EVEX forms name a
# "v" mnemonic, and only they (or the AVX-512 mask registers) touch the ymm,
# zmm and k registers.
AVX_INSTRUCTION = re.compile(r"\t(v[a-z0-9]+\s.*%[xyz]mm|\S+\s.*%(ymm|zmm|k[0-7])\b)")


def check_baseline():
    """A processor without AVX runs the modules' own code: the engine forced
    to its baseline build still gives SciPy's spectra, and no module file but
    the per-level libraries (loaded only where the processor has the level)
    holds an AVX instruction."""
    code = "import vantel._engine as w, wheel_smoke as s; s.check_welch(); print(w.simd_level())"
    env = dict(os.environ, VANTEL_SIMD="baseline")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300, env=env,
                          cwd=Path(__file__).resolve().parent)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.split()[-1] == "baseline", done.stdout
    objdump = shutil.which("objdump")
    if objdump is None:
        print("objdump is missing: the modules' instructions are not checked")
        return
    package = Path(vantel.__file__).resolve().parent
    modules = [p for p in package.glob("*.so") if not p.name.startswith("vantel_engine-")]
    assert modules, f"no module in {package}"
    for path in modules:
        listing = subprocess.run([objdump, "-d", "--no-show-raw-insn", str(path)], capture_output=True, text=True,
                                 check=True).stdout
        found = [line.strip() for line in listing.splitlines() if AVX_INSTRUCTION.search(line)]
        assert not found, f"{path.name} holds AVX instructions, e.g. {found[:3]}"


def check_origin(system_fftw_hidden):
    """vantel from an installed environment, FFTW from the wheel's vantel.libs."""
    package = Path(vantel.__file__).resolve().parent
    assert package.parent.name == "site-packages", f"vantel imported from {package}, not an installed wheel"
    with open("/proc/self/maps") as maps:
        fftw = {line.split()[-1] for line in maps if "libfftw3" in line}
    bundled = str(package.parent / "vantel.libs") + "/"
    assert fftw, "no FFTW library is mapped: were the modules loaded?"
    assert all(path.startswith(bundled) for path in fftw), f"FFTW loaded from outside the wheel: {sorted(fftw)}"
    if system_fftw_hidden:
        for path in glob.glob("/usr/lib/*/libfftw3*.so*"):
            try:
                ctypes.CDLL(path)
            except OSError:
                continue
            raise AssertionError(f"the system's {path} can still be loaded: FFTW is not hidden")
    return sorted(Path(p).name for p in fftw)


def check_metadata():
    """The licence travels with the wheel (FFTW inside is GPL too), and so do the type stubs."""
    distribution = importlib.metadata.distribution("vantel")
    licence = distribution.metadata["License-Expression"]
    assert licence == "GPL-2.0-or-later", licence
    files = {str(f) for f in distribution.files}
    assert any(f.endswith(".dist-info/licenses/LICENSE") for f in files), sorted(files)
    missing = {"vantel/py.typed", "vantel/__init__.pyi", "vantel/dask.pyi", "vantel/brelix.pyi"} - files
    assert not missing, f"not in the wheel: {sorted(missing)}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--system-fftw-hidden", action="store_true",
                        help="also check that the system's FFTW libraries cannot be loaded")
    args = parser.parse_args()
    check_welch()
    check_brelix()
    with tempfile.TemporaryDirectory() as folder:
        check_command(Path(folder))
    check_baseline()
    check_metadata()
    libraries = check_origin(args.system_fftw_hidden)
    import matplotlib
    import tqdm

    versions = ", ".join(f"{m.__name__} {m.__version__}" for m in (vantel, np, scipy, soundfile, tqdm, matplotlib))
    print(f"wheel smoke test passed: {versions}; FFTW from the wheel: {', '.join(libraries)}")


if __name__ == "__main__":
    main()
