"""The estimate's settings, and the default segment length that gives a useful
estimate for a recording of any length."""

import math
from dataclasses import dataclass

from vantel._cli.errors import UsageError

MOST_SAMPLES = 2**31 - 1  # the longest segment and FFT the estimator takes
SEGMENTS_PER_LENGTH = 128  # at half overlap, 2 * 128 - 1 = 255 segments or more
SHORTEST = 256
LONGEST = 65536


def default_nperseg(samples):
    """The largest power of two at most samples / 128, kept within [256, 65536].

    Segments too long leave few to average (a noisy estimate); too short, a
    coarse resolution. A power of two near 1/128 of the length averages a few
    hundred segments at the default half overlap, whatever the length. Short
    recordings keep 256-sample segments and average fewer; long ones stop at
    65536 (rate / 65536 resolution) and average more."""
    target = samples // SEGMENTS_PER_LENGTH
    power = 1 << (target.bit_length() - 1) if target >= 1 else 1
    return min(max(power, SHORTEST), LONGEST)


def nperseg_for_resolution(rate, resolution, most):
    """Samples per segment for bins at most `resolution` apart: ceil(rate /
    resolution), without rounding 48000 / 10 up to 4801; a UsageError above
    `most`."""
    quotient = rate / resolution
    if not quotient <= most:  # inf included
        raise UsageError(f"--resolution {resolution:g} Hz at {rate:g} Hz needs segments of {quotient:.3g} samples, "
                         f"more than the {most:,} an estimate takes: give a coarser --resolution")
    nearest = round(quotient)
    if nearest >= 1 and abs(quotient - nearest) <= 1e-9 * quotient:
        return nearest
    return max(1, math.ceil(quotient))


@dataclass(frozen=True)
class Settings:
    nperseg: int
    noverlap: int
    nfft: int
    window: object  # a name or a (name, parameters...) tuple for scipy.signal.get_window
    detrend: object  # "constant", "linear" or False
    scaling: str
    average: str
    threads: object  # None or a positive int
    chosen_by: str  # how nperseg was chosen, for the report

    def estimator_arguments(self, rate, onesided):
        return dict(fs=rate, window=self.window, nperseg=self.nperseg, noverlap=self.noverlap, nfft=self.nfft,
                    detrend=self.detrend, return_onesided=onesided, scaling=self.scaling, average=self.average,
                    threads=self.threads)


def window_text(window):
    return window if isinstance(window, str) else ",".join(f"{p:g}" if not isinstance(p, str) else p for p in window)


def settings_from(args, rate, samples):
    """The estimate's settings for `samples` samples per channel at `rate`, or
    a UsageError naming the option to change."""
    if args.nperseg is not None:
        nperseg, chosen_by = args.nperseg, "--nperseg"
    elif args.resolution is not None:
        nperseg = nperseg_for_resolution(rate, args.resolution, MOST_SAMPLES)
        chosen_by = f"--resolution {args.resolution:g}"
    else:
        nperseg, chosen_by = default_nperseg(samples), "the default rule"
    if samples < nperseg:
        raise UsageError(f"{samples:,} samples to analyse are fewer than one segment of {nperseg:,} "
                         f"(from {chosen_by}): give a smaller --nperseg or a coarser --resolution, "
                         f"or analyse more of the recording")
    # int(), but not of a product that binary fractions leave just short of a
    # whole number: 100 x 0.29 is 28.999999999999996, and means 29.
    noverlap = int(nperseg * args.overlap + 1e-9)
    if noverlap >= nperseg:
        raise UsageError(f"--overlap {args.overlap:g} leaves no step between segments of {nperseg}: "
                         "give a smaller fraction")
    nfft = nperseg if args.nfft is None else args.nfft
    if nfft < nperseg:
        raise UsageError(f"--nfft {nfft} is shorter than a segment of {nperseg:,}: give at least {nperseg}")
    _check_window(args.window, nperseg)
    return Settings(nperseg=nperseg, noverlap=noverlap, nfft=nfft, window=args.window,
                    detrend=False if args.detrend == "none" else args.detrend, scaling=args.scaling,
                    average=args.average, threads=args.threads, chosen_by=chosen_by)


def _check_window(window, nperseg):
    import numpy as np
    import scipy.signal

    try:
        values = scipy.signal.get_window(window, nperseg)
    except (ValueError, TypeError) as error:
        reason = str(error).splitlines()[0] if str(error) else type(error).__name__
        raise UsageError(f"--window {window_text(window)}: {reason} (see scipy.signal.get_window for names)") from None
    if not np.all(np.isfinite(values)) or not np.any(values):
        raise UsageError(f"--window {window_text(window)}: gives no usable window of {nperseg} samples")
