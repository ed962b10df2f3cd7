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
"""

from vantel import _welch
from vantel._segment_cursor import SegmentCursor


class MultitaperStream:
    """Sums of segment estimates: of each row of the blocks (`cross` False),
    or of the two rows x and y and their cross spectrum (`cross` True)."""

    def __init__(self, settings, rate, onesided, cross=False):
        self.arguments = settings.multitaper_arguments(rate, onesided)
        self.nperseg, self.noverlap = settings.nperseg, settings.noverlap
        self.cross = cross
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
            segments = _welch.segments_in(run.shape[-1], self.nperseg, self.noverlap)
            estimates = self._estimates(run)
            self.sums = [segments * e for e in estimates] if self.sums is None else [
                total + segments * e for total, e in zip(self.sums, estimates)]
            self.count += segments
        self.samples += block.shape[-1]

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
        if self.count == 0:
            raise ValueError("no whole segment")
        means = [total / self.count for total in self.sums]
        if not self.cross:
            return self.frequency, means[0]
        return self.frequency, means[0][0], means[0][1], means[1]
