"""What an estimate does with NaN and infinite samples.

'propagate' (the default, as SciPy) lets them spread into the spectra of their
channel; 'raise' refuses them, naming where the first one is, before anything
is computed.
"""

from __future__ import annotations

import numpy as np

NAN_POLICIES = ("propagate", "raise")


def nan_policy_of(nan_policy) -> str:
    if not isinstance(nan_policy, str) or nan_policy not in NAN_POLICIES + ("omit",):
        raise ValueError(f"nan_policy={nan_policy!r} must be 'propagate', 'omit' or 'raise'")
    if nan_policy == "omit":
        raise ValueError("nan_policy='omit' is not available yet: use 'propagate' or 'raise'")
    return nan_policy


def check_finite(views, nan_policy: str, names=("x", "y"), offset: int = 0, first_channel: tuple = ()) -> None:
    """For 'raise': ValueError naming the input, the channel (its index in the
    channels' shape `outer`, plus `first_channel`, the index of the views'
    first channel in a larger array) and the sample index (plus `offset`, the
    samples before these) of the earliest non-finite sample, the lowest
    channel first among equally early ones. views have their samples last."""
    if nan_policy != "raise":
        return
    for name, v in zip(names, views):
        if v.dtype.kind not in "fc" or np.isfinite(v).all():
            continue  # integers are always finite
        bad = ~np.isfinite(v)
        flat = bad.reshape(-1, v.shape[-1])
        hit = flat.any(axis=-1)
        first = np.where(hit, flat.argmax(axis=-1), v.shape[-1])
        row = int(np.argmin(first))
        channel = np.unravel_index(row, v.shape[:-1]) if v.ndim > 1 else ()
        sample = int(first[row])
        value = v[channel + (sample,)]
        where = f"channel {tuple(int(c) + o for c, o in zip(channel, first_channel or (0,) * len(channel)))}, " \
            if v.ndim > 1 else ""
        raise ValueError(f"{name} holds a non-finite value ({value}) at {where}sample {offset + sample} "
                         f"(nan_policy='raise')")
