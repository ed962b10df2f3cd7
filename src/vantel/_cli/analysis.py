"""The estimate: blocks of a recording fed to the streaming estimators (Welch's,
or the segmented multitaper's), with a progress bar on stderr. Nothing here
holds more than one block of samples."""

import sys
import time
import warnings
from dataclasses import dataclass

import numpy as np

from vantel._cli import gaps
from vantel._cli.errors import UsageError


@dataclass
class Span:
    """The part of a recording analysed: channels, first frame, frame count."""

    selection: list
    start: int
    count: int


@dataclass
class Spectra:
    frequency: np.ndarray
    psd: np.ndarray  # (channels, bins)
    segments: int
    samples: int


@dataclass
class Coherence:
    frequency: np.ndarray
    coherence: np.ndarray
    csd: np.ndarray
    psd_x: np.ndarray
    psd_y: np.ndarray
    segments: int
    samples: int


LOG_INTERVAL = 5.0  # seconds between progress lines when stderr is no terminal


def progress_bar(total, label, show):
    """A bar redrawn in place on a terminal; elsewhere (a log file, a pipe)
    a line every LOG_INTERVAL seconds, where a bar's carriage returns would
    join into one endless line."""
    if show and not sys.stderr.isatty():
        return ProgressLines(total, label)
    from tqdm import tqdm

    return tqdm(total=total, desc=label, unit="samples", unit_scale=True, file=sys.stderr, disable=not show,
                mininterval=0.25, smoothing=0.2, dynamic_ncols=True)


class ProgressLines:
    """tqdm's update() and context, writing whole lines: at the start, every
    `interval` seconds, and at the end."""

    FORMAT = "{l_bar}{n_fmt}/{total_fmt} samples [{elapsed}<{remaining}, {rate_fmt}]"

    def __init__(self, total, label, interval=LOG_INTERVAL, stream=None, clock=time.monotonic):
        self.total, self.label, self.interval, self.clock = total, label, interval, clock
        self.stream = stream or sys.stderr
        self.n = 0
        self.start = self.last = clock()
        self._write()

    def update(self, n):
        self.n += n
        if self.clock() - self.last >= self.interval:
            self._write()

    def _write(self):
        from tqdm import tqdm

        self.last = self.clock()
        elapsed = self.last - self.start
        line = tqdm.format_meter(self.n, self.total, elapsed, prefix=self.label, unit="samples", unit_scale=True,
                                 rate=self.n / elapsed if elapsed > 0 else None, bar_format=self.FORMAT)
        print(line, file=self.stream, flush=True)

    def __enter__(self):
        return self

    def __exit__(self, kind, error, traceback):
        if kind is None:
            self._write()
        return False


def estimator(cls, arguments):
    """The library's estimator, or a UsageError when it refuses the settings."""
    try:
        return cls(**arguments)
    except (ValueError, TypeError) as error:
        raise UsageError(f"the estimate cannot be made with these options: {error}") from None


def _welch_estimator(cls, settings, rate, is_complex):
    # Complex samples have no one-sided spectrum; asking for it would only
    # bring SciPy's warning before the switch.
    return estimator(cls, settings.estimator_arguments(rate, onesided=not is_complex))


def too_short(samples):
    # Only when the recording held fewer frames than its header promised.
    return UsageError(f"only {samples:,} samples could be read: fewer than one segment; give a smaller --nperseg")


def finish(estimator, frequency_and_values):
    try:
        with warnings.catch_warnings():
            # Channels that kept no segment (--nan-policy omit): the report
            # says so on each one's own line.
            warnings.filterwarnings("ignore", "[0-9]+ of [0-9]+ channels? kept no segment", RuntimeWarning)
            return frequency_and_values()
    except ValueError:
        raise too_short(estimator.samples) from None


def centred(frequency, arrays, is_complex, center, axis=-1):
    """Two-sided spectra from FFT order to increasing frequency around center."""
    if not is_complex:
        return frequency, arrays
    return np.fft.fftshift(frequency) + (center or 0.0), [np.fft.fftshift(a, axes=axis) for a in arrays]


def checked_blocks(recording, span, settings, size):
    """The span's blocks, each checked for non-finite samples as --nan-policy
    says."""
    first = span.start
    for block in recording.blocks(span.selection, span.start, span.count, size):
        gaps.check_block(block, settings.nan_policy, span.selection, first, recording.rate, recording.path)
        first += block.shape[-1]
        yield block


def estimate_psd(recording, span, settings, show_progress, center=None):
    if settings.method == "multitaper":
        import vantel

        stream = estimator(vantel.Multitaper, settings.multitaper_arguments(recording.rate, not recording.is_complex))
    else:
        import vantel

        stream = _welch_estimator(vantel.Welch, settings, recording.rate, recording.is_complex)
    with progress_bar(span.count, "reading", show_progress) as bar:
        for block in checked_blocks(recording, span, settings, recording.block_frames()):
            stream.update(block)
            bar.update(block.shape[-1])
    frequency, psd = finish(stream, stream.result)
    frequency, (psd,) = centred(frequency, [psd], recording.is_complex, center)
    return Spectra(frequency, np.atleast_2d(psd), stream.count, stream.samples)


class _Cross:
    """A cross estimator (vantel.CrossWelch or the multitaper's) fed (2, n)
    blocks of x and y."""

    def __init__(self, cross):
        self.cross = cross

    def update(self, pair):
        self.cross.update(pair[0], pair[1])

    @property
    def count(self):
        return self.cross.count

    @property
    def samples(self):
        return self.cross.samples

    def result(self):
        frequency, csd = self.cross.result()
        return frequency, self.cross.psd_x()[1], self.cross.psd_y()[1], csd


def estimate_coherence(sources, settings, show_progress, center=None):
    """sources: [(recording, span)] for x and y: one recording with two
    selected channels, or two recordings with one each (same rate, same count)."""
    is_complex = any(recording.is_complex for recording, _ in sources)
    sample_type = np.complex128 if is_complex else np.float64
    rate = sources[0][0].rate
    if settings.method == "multitaper":
        from vantel._multitaper_stream import CrossMultitaper

        cross = _Cross(estimator(CrossMultitaper, settings.multitaper_arguments(rate, not is_complex)))
    else:
        import vantel

        cross = _Cross(_welch_estimator(vantel.CrossWelch, settings, rate, is_complex))
    # Both recordings read in blocks of one size, so that x and y stay aligned.
    size = min(recording.block_frames() for recording, _ in sources)
    if len(sources) == 1:
        recording, span = sources[0]
        pairs = checked_blocks(recording, span, settings, size)
    else:
        (rx, sx), (ry, sy) = sources
        pairs = (np.concatenate([bx, by]) for bx, by in zip(checked_blocks(rx, sx, settings, size),
                                                             checked_blocks(ry, sy, settings, size)))
    with progress_bar(sources[0][1].count, "reading", show_progress) as bar:
        for pair in pairs:
            cross.update(np.asarray(pair, sample_type))
            bar.update(pair.shape[-1])
    frequency, psd_x, psd_y, csd = finish(cross, cross.result)
    from vantel._coherence import coherence_of

    coherence = coherence_of(psd_x, psd_y, csd)
    frequency, (coherence, csd, psd_x, psd_y) = centred(frequency, [coherence, csd, psd_x, psd_y], is_complex,
                                                        center)
    return Coherence(frequency, coherence, csd, psd_x, psd_y, cross.count, cross.samples)
