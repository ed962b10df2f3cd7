"""VANTEL_SIMD and VANTEL_WISDOM as users spell them: any case, blanks
around, the usual words for off; anything else is said once and ignored."""
import os
import subprocess
import sys

import pytest

from test_dispatch import built, runs

HERE = os.path.dirname(os.path.abspath(__file__))
BEST = next((level for level in ("avx512", "avx2") if runs(level) and built(level)), "baseline")

PROBE = """
import warnings, numpy as np
warnings.simplefilter("always")
with warnings.catch_warnings(record=True) as caught:
    import vantel
    import vantel._engine as e
    vantel.welch(np.random.default_rng(0).standard_normal(20000), nperseg=512)
    vantel.welch(np.random.default_rng(0).standard_normal(20000), nperseg=512)
    e.wait_for_measured_plans()
print(e.simd_level())
for w in caught:
    print("WARNING", w.category.__name__, w.message)
"""


def run(tmp_path, **env):
    environment = {k: v for k, v in os.environ.items() if k not in ("VANTEL_SIMD", "VANTEL_WISDOM")}
    environment.update(env, XDG_CACHE_HOME=str(tmp_path))
    proc = subprocess.run([sys.executable, "-c", PROBE], capture_output=True, text=True, timeout=300, cwd=HERE,
                          env=environment)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    level, *warned = proc.stdout.splitlines()
    return level, warned


@pytest.mark.parametrize(
    "value, level, warns",
    [
        ("AVX2", "avx2" if runs("avx2") and built("avx2") else "baseline", False),
        (" Baseline ", "baseline", False),
        ("Auto", BEST, False),
        ("", BEST, False),
        ("garbage", BEST, True),
        ("avx-2", BEST, True),
    ],
)
def test_simd_level_spellings(tmp_path, value, level, warns):
    got, warned = run(tmp_path, VANTEL_SIMD=value)
    assert got == level
    assert len(warned) == (1 if warns else 0), warned
    if warns:
        assert "VANTEL_SIMD" in warned[0] and repr(value) in warned[0]


@pytest.mark.parametrize(
    "value, kept, warns",
    [("Off", False, False), ("false", False, False), ("NO", False, False), (" 0 ", False, False),
     ("On", True, False), ("yes", True, False), ("maybe", True, True)],
)
def test_wisdom_setting_spellings(tmp_path, value, kept, warns):
    _, warned = run(tmp_path, VANTEL_WISDOM=value)
    written = os.path.isdir(os.path.join(tmp_path, "vantel")) and os.listdir(os.path.join(tmp_path, "vantel"))
    assert bool(written) == kept, written
    assert len(warned) == (1 if warns else 0), warned
