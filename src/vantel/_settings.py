"""The environment variables vantel reads, and a warning about values it does
not understand.

The engine reads them itself, in C++, when it first needs them: VANTEL_SIMD
names the instruction set of the engine's per-segment work, VANTEL_WISDOM
turns the kept FFT plans off. Both are taken in any case and without
surrounding blanks; a value that is not one of the spellings below is
ignored as if unset (the processor's best level; plans kept), and said once
per process, so that a typo does not silently change nothing."""

from __future__ import annotations

import os
import warnings

SIMD_LEVELS = ("baseline", "avx2", "avx512")
SIMD_AUTOMATIC = ("", "auto", "best")
WISDOM_OFF = ("off", "0", "false", "no")
WISDOM_ON = ("", "on", "1", "true", "yes")

_warned = False


def not_understood(environ=os.environ) -> list[str]:
    """A sentence for each setting whose value is not understood."""
    found = []
    simd = environ.get("VANTEL_SIMD")
    if simd is not None and simd.strip().lower() not in SIMD_LEVELS + SIMD_AUTOMATIC:
        found.append(f"VANTEL_SIMD={simd!r} is not one of {', '.join(SIMD_LEVELS)} or auto: the processor's best "
                     f"level is used")
    wisdom = environ.get("VANTEL_WISDOM")
    if wisdom is not None and wisdom.strip().lower() not in WISDOM_OFF + WISDOM_ON:
        found.append(f"VANTEL_WISDOM={wisdom!r} is neither off (0, false, no) nor on (1, true, yes): measured FFT "
                     f"plans are kept")
    return found


def warn_once() -> None:
    global _warned
    if _warned:
        return
    _warned = True
    for sentence in not_understood():
        warnings.warn(sentence, RuntimeWarning, stacklevel=3)
