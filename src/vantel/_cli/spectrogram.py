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
    pooled one, and of their times; the means at the end."""

    def __init__(self, channels, bins, segments, factor):
        self.factor = factor
        columns = -(-segments // factor)
        self.power = np.zeros((channels, bins, columns))
        self.time = np.zeros(columns)
        self.counts = np.zeros(columns, np.int64)

    def add(self, first, t, sxx):
        """Columns first, first + 1, ... of the whole spectrogram: times t
        and powers sxx[channel, bin, k]."""
        if len(t) == 0:
            return
        pooled = (first + np.arange(len(t))) // self.factor
        starts = np.flatnonzero(np.r_[True, pooled[1:] != pooled[:-1]])
        targets = pooled[starts]
        self.power[..., targets] += np.add.reduceat(sxx, starts, axis=-1)
        self.time[targets] += np.add.reduceat(t, starts)
        self.counts[targets] += np.diff(np.r_[starts, len(t)])

    def means(self):
        """(time, power) of the pooled columns that received any."""
        kept = self.counts > 0
        counts = self.counts[kept]
        if kept.all():  # in place: a second copy of every channel's columns would double the peak
            self.power /= counts
            return self.time / counts, self.power
        return self.time[kept] / counts, self.power[..., kept] / counts


def estimate_spectrogram(recording, span, settings, columns, show_progress, center=None):
    import vantel

    onesided = not recording.is_complex
    stream = estimator(vantel.Spectrogram, settings.spectrogram_arguments(recording.rate, onesided))
    bins = settings.nfft // 2 + 1 if onesided else settings.nfft
    channels = len(span.selection)
    segments = settings.segments_in(span.count)
    pooled = PooledColumns(channels, bins, segments, pooling_factor(segments, columns))
    # The columns of one update take bins / step times the samples' memory
    # (far more with a long --nfft): updates of at most about a block of
    # columns keep that bounded too.
    step = settings.nperseg - settings.noverlap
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
