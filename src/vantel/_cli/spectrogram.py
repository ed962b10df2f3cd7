"""The spectrogram of a recording read block by block through
``vantel.Spectrogram``, its columns pooled as they come.

A recording of hours holds millions of segments, and a picture has room for
a few thousand columns: adjacent columns are pooled (their mean power, the
mean of their times) into at most --columns, so that what is kept is bounded
by the picture, whatever the recording's length. The pooling is fixed before
reading, from the number of segments the span holds: `factor` columns each,
the last pooled column taking what is left.
"""

from dataclasses import dataclass

import numpy as np

from vantel._cli.analysis import centred, checked_blocks, estimator, progress_bar, too_short
from vantel._cli.sources import BLOCK_BYTES


@dataclass
class Spectrogram:
    frequency: np.ndarray
    time: np.ndarray  # seconds from the start of the file, of each pooled column
    power: np.ndarray  # (channels, bins, columns)
    segments: int
    samples: int
    factor: int  # segments pooled per column (the last may have fewer)


def pooling_factor(segments, columns):
    """Segments per pooled column for at most `columns` columns (0: all)."""
    if columns == 0 or segments <= columns:
        return 1
    return -(-segments // columns)


class PooledColumns:
    """Sums of the columns of a spectrogram, `factor` adjacent columns to a
    pooled one, and of their times; the means at the end.

    With `omit`, the columns of segments left out (NaN, a channel's own) are
    left out of their pooled column's mean too: each channel's pooled column
    is the mean of the segments it kept, NaN only when it kept none."""

    def __init__(self, channels, bins, segments, factor, omit=False):
        self.factor = factor
        columns = -(-segments // factor)
        self.power = np.zeros((channels, bins, columns))
        self.time = np.zeros(columns)
        self.counts = np.zeros(columns, np.int64)
        # Segments kept per channel and pooled column, under omit only.
        self.kept = np.zeros((channels, columns), np.int64) if omit else None

    def add(self, first, t, sxx):
        """Columns first, first + 1, ... of the whole spectrogram: times t
        and powers sxx[channel, bin, k]."""
        if len(t) == 0:
            return
        pooled = (first + np.arange(len(t))) // self.factor
        starts = np.flatnonzero(np.r_[True, pooled[1:] != pooled[:-1]])
        targets = pooled[starts]
        if self.kept is not None:
            left_out = np.isnan(sxx).any(axis=-2)  # (channels, columns of this update)
            self.kept[:, targets] += np.add.reduceat((~left_out).astype(np.int64), starts, axis=-1)
            sxx = np.where(left_out[:, None, :], 0.0, sxx)
        self.power[..., targets] += np.add.reduceat(sxx, starts, axis=-1)
        self.time[targets] += np.add.reduceat(t, starts)
        self.counts[targets] += np.diff(np.r_[starts, len(t)])

    def means(self):
        """(time, power) of the pooled columns that received any."""
        kept = self.counts > 0
        counts = self.counts[kept] if self.kept is None else self.kept[:, None, kept]
        if self.kept is not None:
            # A channel's pooled column of no kept segment: NaN, as its segments were.
            counts = np.where(counts > 0, counts, np.nan)
        if kept.all():  # in place: a second copy of every channel's columns would double the peak
            self.power /= counts
            return self.time / self.counts, self.power
        return self.time[kept] / self.counts[kept], self.power[..., kept] / counts


def estimate_spectrogram(recording, span, settings, columns, show_progress, center=None):
    import vantel

    onesided = not recording.is_complex
    stream = estimator(vantel.Spectrogram, settings.spectrogram_arguments(recording.rate, onesided))
    bins = settings.nfft // 2 + 1 if onesided else settings.nfft
    channels = len(span.selection)
    segments = settings.segments_in(span.count)
    pooled = PooledColumns(channels, bins, segments, pooling_factor(segments, columns),
                           omit=settings.nan_policy == "omit")
    # The columns of one update take bins / step times the samples' memory
    # (far more with a long --nfft): updates of at most about a block of
    # columns keep that bounded too.
    step = settings.step
    piece = step * max(1, BLOCK_BYTES // (16 * channels * bins))
    offset = span.start / recording.rate  # times from the start of the file
    with progress_bar(span.count, "reading", show_progress) as bar:
        for block in checked_blocks(recording, span, settings, recording.block_frames()):
            for start in range(0, block.shape[-1], piece):
                first = stream.segments
                t, sxx = stream.update(block[:, start:start + piece])
                pooled.add(first, t + offset, sxx)
            bar.update(block.shape[-1])
    if stream.segments == 0:
        raise too_short(stream.samples)
    time, power = pooled.means()
    frequency, (power,) = centred(stream.f, [power], recording.is_complex, center, axis=-2)
    return Spectrogram(frequency, time, power, stream.segments, stream.samples, pooled.factor)


CSV_MOST_BYTES = 1 << 30  # text of a --out .csv: beyond it, a table no reader of CSV takes in
CSV_NUMBER_BYTES = 24  # a number written with 17 digits, its sign, exponent and comma


def check_out_size(path, span, settings, columns, is_complex):
    """A spectrogram's CSV has a row per column and bin: refused before
    reading when its text would pass CSV_MOST_BYTES, with the size."""
    from vantel._cli import outputs
    from vantel._cli.errors import UsageError

    if path != outputs.STDOUT and not path.lower().endswith(".csv"):
        return
    segments = settings.segments_in(span.count)
    kept = -(-segments // pooling_factor(segments, columns))
    bins = settings.nfft if is_complex else settings.nfft // 2 + 1
    size = kept * bins * (2 + len(span.selection)) * CSV_NUMBER_BYTES
    if size > CSV_MOST_BYTES:
        raise UsageError(f"--out {path}: {kept:,} columns of {bins:,} bins make {kept * bins:,} rows, about "
                         f"{size / 2**30:,.1f} GiB of text, more than {CSV_MOST_BYTES / 2**30:g} GiB; keep fewer "
                         "with --columns, use shorter segments, or write .npz or .npy")
