"""Where a signal fed in blocks stands against its segments.

Segments of nperseg samples begin every `step` samples (a step longer than
nperseg leaves gaps between them). Between two blocks, the stream either holds
the samples from the beginning of the next segment on (fewer than nperseg) or,
in a gap, counts the samples to pass over before the next segment begins. A
block then, in order:

- passes over the rest of a gap,
- completes the segments that began among the held samples: its first samples
  are joined to the held ones, a copy of less than a segment,
- holds whole segments of its own, read where they are,
- and leaves samples to hold, or a gap to pass over, for the next block.

So a signal fed in blocks of any sizes holds the segments that the whole
signal holds, each once.
"""

from __future__ import annotations

import functools
from typing import NamedTuple

import numpy as np


class Cut(NamedTuple):
    """What a block of samples does, as positions in the block."""

    passed: int  # samples at its beginning that are passed over (a gap)
    joined: int  # samples after those that complete the held samples' segments (0: none completes)
    inside: int | None  # where its own whole segments begin (None: it holds none)
    keep: int  # in the held samples followed by the block's unpassed ones: where the samples to hold begin
    after: SegmentCursor  # where the stream stands after the block


class SegmentCursor(NamedTuple):
    """Where a stream stands: `held` samples held from the beginning of the
    next segment, or `skip` samples to pass over before it begins (one of
    them is 0)."""

    nperseg: int
    step: int
    held: int = 0
    skip: int = 0

    # A stream of like blocks meets the same few (cursor, n) again and again.
    @functools.lru_cache(maxsize=1024)
    def cut(self, n: int) -> Cut:
        """What a block of n samples does."""
        nperseg, step = self.nperseg, self.step
        if n < self.skip:  # the block ends in a gap
            return Cut(n, 0, None, 0, SegmentCursor(nperseg, step, self.held, self.skip - n))
        passed, fresh = self.skip, n - self.skip
        # The segments that begin among the held samples; the first of those
        # that begin in the block begins `inside` samples after the passed ones.
        held = self.held
        begun = -(-held // step)
        inside = begun * step - held
        joined = 0
        if held and held + fresh >= nperseg:
            joined = min(fresh, (begun - 1) * step + nperseg - held)
        # The next segment begins at `following`, counted from the first held
        # sample: after the whole segments in `total` samples, counted by the
        # engine's rule (vantel._engine.segments_in), here in Python's
        # arithmetic, as a block's cut runs once an update.
        total = held + fresh
        following = ((total - nperseg) // step + 1) * step if total >= nperseg else 0
        after = SegmentCursor(nperseg, step, max(total - following, 0), max(following - total, 0))
        own = passed + inside if fresh - inside >= nperseg else None
        return Cut(passed, joined, own, min(following, total), after)

    def split(self, held: list, block: list) -> tuple[list, list, SegmentCursor]:
        """(runs, held, cursor) after a block: `held` and `block` are lists of
        arrays, one per input, their samples along the last axis. Each run is
        such a list whose whole segments the block completes, each segment in
        one run only; the new held arrays are copies."""
        cut = self.cut(block[0].shape[-1])
        return self.runs(held, block, cut), self.kept(held, block, cut), cut.after

    @staticmethod
    def runs(held: list, block: list, cut: Cut) -> list:
        """The runs of split: the held samples joined to the block's first
        ones (a copy of less than a segment), then the block's own segments."""
        runs = []
        if cut.joined:
            runs.append([np.concatenate([h, b[..., cut.passed:cut.passed + cut.joined]], axis=-1)
                         for h, b in zip(held, block)])
        if cut.inside is not None:
            runs.append([b[..., cut.inside:] for b in block])
        return runs

    def kept(self, held: list, block: list, cut: Cut) -> list:
        """The samples to hold after the block (cut is this cursor's cut of
        it), as copies."""
        from_held, from_block = min(cut.keep, self.held), cut.passed + max(cut.keep - self.held, 0)
        if from_held == self.held:  # none of the held samples stays (a block of a segment or more)
            return [b[..., from_block:].copy() for b in block]
        return [np.concatenate([h[..., from_held:], b[..., from_block:]], axis=-1) for h, b in zip(held, block)]
