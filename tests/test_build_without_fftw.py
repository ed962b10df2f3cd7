"""Building from source where FFTW is missing stops at CMake's configure step
with one error, on one line, naming the package to install on each platform."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
CMAKE = shutil.which("cmake", path=os.path.dirname(sys.executable)) or shutil.which("cmake")
PACKAGES = ["libfftw3-dev (Debian, Ubuntu)", "fftw-devel (Fedora)", "fftw (conda-forge)", "fftw (Homebrew)",
            "pkg-config"]


@pytest.mark.skipif(CMAKE is None, reason="CMake is not installed")
@pytest.mark.parametrize("missing", ["FFTW", "pkg-config"])
def test_missing_fftw_is_one_line_naming_the_packages(tmp_path, missing):
    # LD_PRELOAD: under the sanitized suite, CMake and the compiler it probes
    # are not ours to run with the sanitizer runtime.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PKG_CONFIG_PATH")}
    command = [CMAKE, "-S", str(ROOT), "-B", str(tmp_path / "build")]
    if missing == "FFTW":
        env["PKG_CONFIG_LIBDIR"] = str(tmp_path)  # pkg-config runs, and knows no package
    else:
        command.append("-DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON")
    done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode != 0
    assert done.stderr.count("CMake Error") == 1, done.stderr
    naming = [line for line in done.stderr.splitlines() if "libfftw3-dev" in line]
    assert len(naming) == 1, done.stderr
    assert all(package in naming[0] for package in PACKAGES), naming[0]
