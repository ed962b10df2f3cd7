"""The estimate's settings, and the default segment lengths that give a useful
spectrum, or spectrogram, of a recording of any length."""

import math
from dataclasses import dataclass

from vantel._cli.errors import UsageError
from vantel._engine import MAX_TRANSFORM_LENGTH
from vantel._segmenting import Segmenting

MOST_SAMPLES = MAX_TRANSFORM_LENGTH  # the longest segment and FFT the estimator takes
SEGMENTS_PER_LENGTH = 128  # at half overlap, 2 * 128 - 1 = 255 segments or more
SHORTEST = 256
LONGEST = 65536
# A spectrogram wants many short segments rather than few long ones: time
# resolution, with a few hundred bins or more on its frequency axis.
SPECTROGRAM_SEGMENTS_PER_LENGTH = 1024  # at half overlap, 2047 columns or more before pooling
SPECTROGRAM_LONGEST = 2048
DEFAULT_NW = 4.0


def default_nperseg(samples, per_length=SEGMENTS_PER_LENGTH, longest=LONGEST):
    """The largest power of two at most samples / 128, kept within [256, 65536]
    (for a spectrogram: samples / 1024, within [256, 2048]).

    Segments too long leave few to average (a noisy estimate); too short, a
    coarse resolution. A power of two near 1/128 of the length averages a few
    hundred segments at the default half overlap, whatever the length. Short
    recordings keep 256-sample segments and average fewer; long ones stop at
    65536 (rate / 65536 resolution) and average more."""
    target = samples // per_length
    power = 1 << (target.bit_length() - 1) if target >= 1 else 1
    return min(max(power, SHORTEST), longest)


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
class Settings(Segmenting):
    nperseg: int
    noverlap: int
    nfft: int
    window: object  # a name or a (name, parameters...) tuple for scipy.signal.get_window
    detrend: object  # "constant", "linear" or False
    scaling: str
    average: object  # None for a spectrogram, which averages nothing
    threads: object  # None or a positive int
    chosen_by: str  # how nperseg was chosen, for the report
    method: str = "welch"  # or "multitaper"
    nw: object = None  # the tapers' time-half-bandwidth product, for multitaper
    nan_policy: str = "propagate"

    def estimator_arguments(self, rate, onesided):
        """Welch's and CrossWelch's arguments."""
        return dict(fs=rate, window=self.window, nperseg=self.nperseg, noverlap=self.noverlap, nfft=self.nfft,
                    detrend=self.detrend, return_onesided=onesided, scaling=self.scaling, average=self.average,
                    threads=self.threads, **self.nan_arguments())

    def spectrogram_arguments(self, rate, onesided):
        return dict(fs=rate, window=self.window, nperseg=self.nperseg, noverlap=self.noverlap, nfft=self.nfft,
                    detrend=self.detrend, return_onesided=onesided, scaling=self.scaling, mode="psd",
                    threads=self.threads, **self.nan_arguments())

    def multitaper_arguments(self, rate, onesided):
        return dict(fs=rate, NW=self.nw, nperseg=self.nperseg, noverlap=self.noverlap, nfft=self.nfft,
                    detrend=self.detrend, return_onesided=onesided, threads=self.threads, **self.nan_arguments())

    def nan_arguments(self):
        """The library's nan_policy, for the policies its estimators apply.
        'raise' is the command's own check as it reads (``gaps``), which names
        the channel and sample in the file rather than in the block; and
        'propagate' is every estimator's default."""
        return {} if self.nan_policy in ("propagate", "raise") else {"nan_policy": self.nan_policy}

    def saved(self, rate):
        """The settings as stored beside the numbers in an .npz file."""
        values = dict(rate=rate, method=self.method, nperseg=self.nperseg, noverlap=self.noverlap, nfft=self.nfft,
                      detrend=str(self.detrend or "none"), scaling=self.scaling, nan_policy=self.nan_policy)
        if self.method == "multitaper":
            values["nw"] = self.nw
        else:
            values["window"] = window_text(self.window)
        if self.average is not None:
            values["average"] = self.average
        return values


def window_text(window):
    return window if isinstance(window, str) else ",".join(f"{p:g}" if not isinstance(p, str) else p for p in window)


def taper_text(settings):
    """How each segment is tapered, for reports and titles."""
    if settings.method == "multitaper":
        return f"DPSS tapers (NW {settings.nw:g})"
    return f"{window_text(settings.window)} window"


def settings_from(args, rate, samples, layout_hint=""):
    """The estimate's settings for `samples` samples per channel at `rate`, or
    a UsageError naming the option to change (`layout_hint`, when the input's
    axes may have been read the wrong way round, instead of a shorter
    segment)."""
    if args.nperseg is not None:
        nperseg, chosen_by = args.nperseg, "--nperseg"
    elif args.resolution is not None:
        nperseg = nperseg_for_resolution(rate, args.resolution, MOST_SAMPLES)
        chosen_by = f"--resolution {args.resolution:g}"
    elif args.command == "spectrogram":
        nperseg = default_nperseg(samples, SPECTROGRAM_SEGMENTS_PER_LENGTH, SPECTROGRAM_LONGEST)
        chosen_by = "the default rule"
    else:
        nperseg, chosen_by = default_nperseg(samples), "the default rule"
    if samples < nperseg and layout_hint:
        raise UsageError(f"{samples:,} samples to analyse are fewer than one segment of {nperseg:,}: {layout_hint}")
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
    method = getattr(args, "method", "welch")
    average = getattr(args, "average", None)
    detrend = False if args.detrend == "none" else args.detrend
    if method == "multitaper":
        _check_multitaper(args, average)
        nw = DEFAULT_NW if args.nw is None else args.nw
        window = None
    else:
        if getattr(args, "nw", None) is not None:
            raise UsageError(f"--nw {args.nw:g} sets the tapers of --method multitaper; Welch's segments take "
                             "one --window")
        nw = None
        window = "hann" if args.window is None else args.window
        _check_window(window, nperseg)
    settings = Settings(nperseg=nperseg, noverlap=noverlap, nfft=nfft, window=window, detrend=detrend,
                        scaling=args.scaling, average=average, threads=args.threads, chosen_by=chosen_by,
                        method=method, nw=nw, nan_policy=args.nan_policy)
    if method == "multitaper":
        _check_tapers(settings)
    return settings


def _check_multitaper(args, average):
    """Options that mean nothing to a multitaper estimate, refused rather
    than ignored."""
    if args.window is not None:
        raise UsageError(f"--window {window_text(args.window)}: multitaper tapers each segment with DPSS tapers "
                         "set by --nw; leave --window out, or use --method welch")
    if average != "mean":
        raise UsageError(f"--average {average}: multitaper averages its segments' estimates (mean); "
                         "use --method welch for a median, max or min")
    if args.scaling != "density":
        raise UsageError(f"--scaling {args.scaling}: multitaper gives a density only; use --method welch "
                         "for a power spectrum")


def _check_tapers(settings):
    """The library's checks of the tapers (NW against the segment length),
    on one segment of zeros, before any reading."""
    import numpy as np

    import vantel

    try:
        vantel.multitaper(np.zeros(settings.nperseg), **settings.multitaper_arguments(1.0, True))
    except ValueError as error:
        raise UsageError(f"--nw {settings.nw:g} with segments of {settings.nperseg:,} samples: {error}") from None


# The parameters of SciPy's windows that need some, as --window takes them.
_PARAMETERS = {"kaiser": "BETA", "kaiser_bessel_derived": "BETA", "gaussian": "STD", "general_gaussian": "P,SIG",
               "dpss": "NW", "chebwin": "AT", "exponential": "TAU", "general_cosine": "A0,A1[,A2...]",
               "general_hamming": "ALPHA"}


def _check_window(window, nperseg):
    import numpy as np
    import scipy.signal

    try:
        with np.errstate(all="ignore"):  # a window that overflows is refused below, without NumPy's warning
            values = scipy.signal.get_window(window, nperseg)
    except (ValueError, TypeError) as error:
        reason = str(error).splitlines()[0] if str(error) else type(error).__name__
        if "must have parameters" in reason:  # SciPy speaks of its tuples; say the command's syntax
            name = window if isinstance(window, str) else window[0]
            raise UsageError(f"--window {name} needs its parameters after the name: --window {name},"
                             f"{_PARAMETERS.get(name, 'PARAM[,PARAM...]')}") from None
        raise UsageError(f"--window {window_text(window)}: {reason} (see scipy.signal.get_window for names)") from None
    if not np.all(np.isfinite(values)) or not np.any(values):
        raise UsageError(f"--window {window_text(window)}: gives no usable window of {nperseg} samples")
