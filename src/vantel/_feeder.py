"""The block feeder every streaming estimator is fed through.

A streaming estimator (Welch, CrossWelch, Multitaper, Spectrogram) is two
things: this feeder, which cuts the stream into whole segments, and the
estimator's own part, which adds runs of whole segments to what it holds. The
feeder owns everything the estimators share:

- the layout the first block fixes (the fitted settings, the engine's dtype,
  the results' dtype, the channels' shape, where results put the frequency
  axis), and the check that every later block fits it;
- the cursor (``SegmentCursor``) and the samples held that are not yet in a
  whole segment, fewer than nperseg per input and channel;
- the lock that serialises an estimator's methods;
- the all-or-nothing update: the estimator's part computes what the block
  adds as new values, and the feeder and the estimator change only once
  everything has succeeded;
- the held part of a pickle, and its check against the settings.

An estimator plugs in by passing itself to ``feed``; it provides

- ``_fit(complex_samples, stacklevel)``: its settings fitted to the first
  block's kind of samples (with ``nperseg`` and ``step``);
- ``_in_place()``: a state the block's segments may go straight into (Welch's
  fast path, ``_engine.State.accumulate_joined``), or None;
- ``_add(layout, pending, views, cut)``: what the block's whole segments
  (``SegmentCursor.runs``) make, changing nothing;
- ``_commit(made)``: takes that in; it must not fail.
"""

from __future__ import annotations

import threading
from typing import NamedTuple

import numpy as np

from ._nan_policy import check_finite
from ._segment_cursor import SegmentCursor
from ._signals import prepare_blocks

# The dtypes the engine computes in, the only ones a layout can hold.
_ENGINE_DTYPES = tuple(np.dtype(t) for t in (np.float32, np.float64, np.complex64, np.complex128))


class _Layout(NamedTuple):
    """What the first block fixes for every later one."""

    fitted: object  # the estimator's settings, fitted to its kind of samples
    dtype: np.dtype  # the engine's
    out_dtype: np.dtype  # the results', as the estimator's function gives it
    outer: tuple  # the channels' shape
    axis: int  # where results put the frequency axis


def laid_out(blocks, axis, layout) -> bool:
    """Whether the blocks already are what the engine reads after the first
    block: aligned ndarrays of the engine's dtype (native), their samples on
    the last axis, the first block's channels, all as long. A few attribute
    checks, so that a stream of like blocks costs little more than its engine
    calls; other blocks (a masked array among them) go through
    prepare_blocks."""
    if type(axis) is not int or axis != -1:
        return False
    ndim, n = len(layout.outer) + 1, blocks[0].shape[-1] if type(blocks[0]) is np.ndarray and blocks[0].ndim else -1
    for b in blocks:
        if type(b) is not np.ndarray or b.ndim != ndim or b.dtype != layout.dtype or \
                b.shape[:-1] != layout.outer or b.shape[-1] != n or not b.flags.aligned:
            return False
    return True


def _count(value) -> bool:
    return isinstance(value, (int, np.integer)) and not isinstance(value, bool) and value >= 0


class BlockFeeder:
    """The layout, cursor, held samples and lock of one streaming estimator."""

    def __init__(self, inputs: int, nan_policy: str, names=("x", "y")):
        self.inputs = inputs
        self.nan_policy = nan_policy
        self.names = names  # the inputs, as nan_policy='raise' names them
        # Re-entrant: a detrend function runs with the lock held, and may read
        # its own estimator (count, samples); what would change the estimator
        # under the running update is refused (unchanging).
        self.lock = threading.RLock()
        self.feeding = False
        self.clear()

    def clear(self):
        self.layout = None  # fixed by the first block
        self.pending = None  # samples not yet in a whole segment, per input
        self.cursor = None  # where the signal stands against its segments
        self.samples = 0

    def start(self, layout):
        """Takes `layout` with no sample held: an estimator that takes over
        another's segments before its own first block (merge)."""
        self.layout = layout
        self.pending = [np.empty(layout.outer + (0,), layout.dtype) for _ in range(self.inputs)]
        self.cursor = SegmentCursor(layout.fitted.nperseg, layout.fitted.step)

    # --- feeding ---------------------------------------------------------------

    def feed(self, estimator, blocks, axis, stacklevel: int):
        """Adds the blocks' samples (one block per input) along `axis`;
        returns what the estimator's add made (None on the fast path).
        `stacklevel` points a warning of the first block's fit at the caller
        of update, as warnings.warn's seen from the caller of feed."""
        with self.lock:
            # The common case in few steps: like blocks, into the estimator's
            # own state. (_in_place() is None while an update runs a detrend
            # function: a change it asks for goes the long way, and is refused.)
            target = estimator._in_place()
            if target is not None and laid_out(blocks, axis, self.layout):
                if self.nan_policy == "raise":
                    check_finite(blocks, "raise", names=self.names, offset=self.samples)
                self._add_in_place(estimator, target, blocks)
                return None
        signals = prepare_blocks(blocks, axis)
        with self.lock:
            check_finite(signals.views, self.nan_policy, names=self.names, offset=self.samples)
            layout = self.layout
            if layout is None:
                fitted = estimator._fit(signals.complex_samples, stacklevel=stacklevel + 1)
                layout = _Layout(fitted, signals.dtype, signals.out_dtype, signals.outer, signals.axis)
            else:
                self._check_block(signals)
            views = signals.engine_views(layout.dtype)
            self.unchanging(estimator)
            target = estimator._in_place()
            if target is not None:
                self._add_in_place(estimator, target, views)
                return None
            if self.layout is None:
                pending, cursor = [np.empty(layout.outer + (0,), layout.dtype) for _ in views], \
                    SegmentCursor(layout.fitted.nperseg, layout.fitted.step)
            else:
                pending, cursor = self.pending, self.cursor
            cut = cursor.cut(views[0].shape[-1])
            held = cursor.kept(pending, views, cut)  # copies, made before anything changes
            self.feeding = True
            try:
                made = estimator._add(layout, pending, views, cut)
            finally:
                self.feeding = False
            # Everything succeeded: now the estimator changes, all at once.
            self.layout, self.pending, self.cursor = layout, held, cut.after
            self.samples += signals.n
            estimator._commit(made)
        return made

    def _add_in_place(self, estimator, target, views):
        """The update of an estimator whose one state of sums is its own:
        the segments go straight into it, in one engine call that adds all of
        them or none, and nothing after it can fail. The state reads every
        input, in order."""
        cursor, pending = self.cursor, self.pending
        n = views[0].shape[-1]
        cut = cursor.cut(n)
        held = cursor.kept(pending, views, cut)  # copies, made before anything changes
        if cut.joined or cut.inside is not None:
            target.accumulate_joined(pending, views, head_start=cut.passed, head_stop=cut.passed + cut.joined,
                                     tail=n if cut.inside is None else cut.inside,
                                     threads=self.layout.fitted.threads)
        self.pending, self.cursor = held, cut.after
        self.samples += n

    def unchanging(self, estimator):
        """Refuses a change asked for from within an update (by its detrend
        function), with the lock held: the update would overwrite it."""
        if self.feeding:
            raise RuntimeError(f"a {type(estimator).__name__} cannot be changed (update, merge, reset) by its own "
                               f"detrend function while it is being fed")

    def _check_block(self, signals):
        first = self.layout
        for v in signals.views:
            if (v.dtype.kind == "c") != (first.dtype.kind == "c"):
                kind = "complex" if v.dtype.kind == "c" else "real"
                raise TypeError(f"a block of {kind} {v.dtype} samples cannot follow blocks of "
                                f"{'complex' if first.dtype.kind == 'c' else 'real'} samples: every block must be "
                                f"of the first block's kind")
        if signals.outer != first.outer:
            raise ValueError(f"a block's channels have the shape {signals.outer}, but the first block's had "
                             f"{first.outer}: every dimension but the samples' must match")

    def missing(self, nperseg: int, step: int) -> str:
        """Why there is no result yet: how many samples the first segment needs."""
        cursor = self.cursor or SegmentCursor(nperseg, step)
        return (f"no whole segment yet: {cursor.nperseg - cursor.held + cursor.skip} more samples are needed "
                f"for the first segment of nperseg={cursor.nperseg}")

    # --- pickling --------------------------------------------------------------

    @property
    def skip(self) -> int:
        return self.cursor.skip if self.cursor else 0

    def restore(self, fitted, dtype, out_dtype, outer, axis, pending, skip, samples, owner: str):
        """Takes the held part of a pickle, refusing what these settings
        (`fitted`) could not have made: a layout of other than the engine's
        dtypes or of no channels' shape, pending samples of other inputs,
        channels, dtype, or nperseg or more of them, and held samples or a gap
        other than those the samples fed leave."""
        def refuse(what):
            raise ValueError(f"the saved {what} do not fit a {owner} of nperseg={fitted.nperseg}")

        if not isinstance(dtype, np.dtype) or dtype not in _ENGINE_DTYPES or \
                not isinstance(out_dtype, np.dtype) or out_dtype.kind != "c":
            refuse(f"sample types, {dtype!r} and {out_dtype!r},")
        if not isinstance(outer, tuple) or not all(type(c) is int and c >= 0 for c in outer) or \
                type(axis) is not int or not 0 <= axis <= len(outer):
            refuse(f"channels {outer!r} and axis {axis!r}")
        if not isinstance(pending, list) or len(pending) != self.inputs:
            raise ValueError(f"the saved state holds {len(pending) if isinstance(pending, list) else pending!r} "
                             f"pending inputs, not the {self.inputs} of a {owner}")
        for block in pending:
            if not isinstance(block, np.ndarray) or block.dtype != dtype or block.shape[:-1] != outer or \
                    block.shape[-1] >= fitted.nperseg:
                shown = f"{block.dtype} of shape {block.shape}" if isinstance(block, np.ndarray) else repr(block)
                raise ValueError(f"the saved pending samples, {shown}, do not fit the channels {outer} and "
                                 f"nperseg={fitted.nperseg}")
        if not (_count(samples) and _count(skip)):
            refuse(f"counts, samples={samples!r} and skip={skip!r},")
        samples, skip = int(samples), int(skip)
        # Where a stream stands is a function of the samples fed: those it
        # holds and the gap it passes over are what they leave.
        after = SegmentCursor(fitted.nperseg, fitted.step).cut(samples).after
        if (pending[0].shape[-1], skip) != (after.held, after.skip):
            refuse(f"{pending[0].shape[-1]} pending samples and skip={skip}, after {samples} samples,")
        self.layout = _Layout(fitted, dtype, out_dtype, outer, axis)
        self.pending, self.samples = pending, samples
        self.cursor = after
