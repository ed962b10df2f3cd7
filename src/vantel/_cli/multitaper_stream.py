"""The segmented multitaper of a recording read block by block.

The library's ``vantel.multitaper`` with ``nperseg`` averages the multitaper
estimates of a signal's segments. Fed block by block, the blocks are cut on
whole segments by the streaming estimators' own cursor (``SegmentCursor``):
each run of whole segments goes to the library in one call, and its mean,
weighted by its count of segments, is added to a sum. The sum over the runs
divided by the count is the mean over every segment of the recording: the
estimate of the whole recording in one call, within rounding. Between blocks
only the samples of the next, unfinished segment are held.

Cross spectra sum Pxx, Pyy and Pxy the same way; the coherence is made from
the sums at the end, as from Welch's averaged spectra.

With nan_policy 'omit' each run's mean is over the segments each row kept,
so it is weighted by that row's count of kept segments instead; for cross
spectra a segment with a gap in x or in y is left out of all three, so that
the coherence is made from spectra of the same segments.
"""

import warnings

import numpy as np

from vantel import _engine
from vantel._segment_cursor import SegmentCursor


def kept_segments(run, nperseg, step):
    """Per row of a run, the segments whose samples are all finite: the
    count each row's mean of the run is over. A run is one block's whole
    segments, so the counts of non-finite samples before each index (one
    int64 per sample) stay small."""
    rows, n = run.shape
    before = np.zeros((rows, n + 1), dtype=np.int64)
    np.cumsum(~np.isfinite(run), axis=-1, out=before[:, 1:])
    starts = np.arange(0, n - nperseg + 1, step)
    return np.sum(before[:, starts + nperseg] == before[:, starts], axis=-1)


class MultitaperStream:
    """Sums of segment estimates: of each row of the blocks (`cross` False),
    or of the two rows x and y and their cross spectrum (`cross` True)."""

    def __init__(self, settings, rate, onesided, cross=False):
        self.arguments = settings.multitaper_arguments(rate, onesided)
        self.nperseg, self.noverlap = settings.nperseg, settings.noverlap
        self.cross = cross
        self.omit = self.arguments.get("nan_policy") == "omit"
        self.cursor = SegmentCursor(settings.nperseg, settings.nperseg - settings.noverlap)
        self.held = None
        self.sums = None  # [Pxx] or [Pxx and Pyy as two rows, Pxy], each summed over the segments
        self.frequency = None
        self.count = 0  # segments
        self.samples = 0  # per channel

    def update(self, block):
        """Adds a block of samples, (rows, n)."""
        if self.held is None:
            self.held = block[:, :0].copy()
        runs, (self.held,), self.cursor = self.cursor.split([self.held], [block])
        for (run,) in runs:
            if self.omit:
                run, segments = self._kept(run)
            else:
                segments = _engine.segments_in(run.shape[-1], self.nperseg, self.noverlap)
            with warnings.catch_warnings():
                # A row that kept nothing in this run may keep segments in the
                # next; the sums say at the end.
                warnings.simplefilter("ignore", RuntimeWarning)
                estimates = self._estimates(run)
            weighted = [self._weighted(e, segments) for e in estimates]
            self.sums = weighted if self.sums is None else [total + w for total, w in zip(self.sums, weighted)]
            self.count = self.count + segments
        self.samples += block.shape[-1]

    def _kept(self, run):
        """(run, kept): for cross spectra the run with each row's gaps marked
        in the other row too; kept, the segments each row keeps, (rows, 1)."""
        if self.cross:
            run = run.copy()
            run[:, ~np.isfinite(run).all(axis=0)] = np.nan
        kept = kept_segments(run, self.nperseg, self.nperseg - self.noverlap)
        return run, kept[:, None]

    def _weighted(self, estimate, segments):
        """A run's mean times its count of segments; nothing from a row that
        kept none (its mean is NaN)."""
        if not self.omit:
            return segments * estimate
        if estimate.ndim == 1:  # the cross spectrum: x's and y's segments are the same
            segments = segments[0]
        return np.where(segments > 0, estimate * segments, 0)

    def _estimates(self, run):
        import vantel

        self.frequency, powers = vantel.multitaper(run, **self.arguments)
        if not self.cross:
            return [powers]
        _, pxy = vantel.multitaper_csd(run[0], run[1], **self.arguments)
        return [powers, pxy]

    def result(self):
        """(frequency, Pxx) of rows, or (frequency, Pxx, Pyy, Pxy) of x and y;
        ValueError before the first whole segment."""
        if self.sums is None:
            raise ValueError("no whole segment")
        with np.errstate(invalid="ignore", divide="ignore"):  # a row that kept nothing: NaN
            count = self.count
            means = [self.sums[0] / count]
            if self.cross:
                means.append(self.sums[1] / (count[0] if self.omit else count))
        if not self.cross:
            return self.frequency, means[0]
        return self.frequency, means[0][0], means[0][1], means[1]
