"""vantel.Welch and vantel.CrossWelch: Welch estimates fed block by block.

An estimator keeps only what it must: the engine's states (the sums and the
segment count, or for a median every segment's periodogram) and the samples
that are not yet in a whole segment, fewer than nperseg per channel. Each
update adds the segments that its samples complete, so a signal fed in blocks
of any sizes gives what one call of ``vantel.welch`` / ``vantel.csd`` gives on
the whole signal.

An update either adds all of its segments or none: its work goes into new
values that replace the estimator's only once everything has succeeded. A lock
serialises the estimator's methods, so that two threads feeding one estimator
lose and double nothing; the interpreter lock is released while the engine
runs.
"""

from __future__ import annotations

import math
import threading

import numpy as np

from . import _welch
from ._welch_arguments import (
    average_of,
    axis_of,
    coherence_of,
    compute_dtype,
    detrend_of,
    engine_array,
    plan_of,
    shaped_spectrum,
    spectrum_axis,
    threads_of,
)

__all__ = ["Welch", "CrossWelch"]

# A signal length no nperseg reaches: streaming never shortens the segments.
_ENDLESS = 1 << 62

# The constructor's arguments, in their order, with their defaults.
_DEFAULTS = dict(fs=1.0, window="hann", nperseg=256, noverlap=None, nfft=None, detrend="constant",
                 return_onesided=True, scaling="density", average="mean")


def _detrended_segments(signal, plan):
    """The whole segments of `signal` (samples last), each passed to the
    detrend function as a 1-D array of its own, laid back to back. Calling
    Python per segment is the slow part, as it is for SciPy."""
    step = plan.nperseg - plan.noverlap
    count = (signal.shape[-1] - plan.nperseg) // step + 1 if signal.shape[-1] >= plan.nperseg else 0
    out = np.empty(signal.shape[:-1] + (count * plan.nperseg,), signal.dtype)
    for index in np.ndindex(signal.shape[:-1]):
        for k in range(count):
            segment = np.array(signal[index + (slice(k * step, k * step + plan.nperseg),)])
            detrended = np.asarray(plan.detrend(segment))
            if detrended.shape != (plan.nperseg,):
                raise ValueError(f"detrend must return an array of shape ({plan.nperseg},), not {detrended.shape}")
            out[index + (slice(k * plan.nperseg, (k + 1) * plan.nperseg),)] = detrended
    return out


def _same(a, b):
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return np.shape(a) == np.shape(b) and bool(np.all(np.asarray(a) == np.asarray(b)))
    return type(a) is type(b) and a == b


class _Stream:
    """What Welch (one input) and CrossWelch (two) share."""

    _inputs = 1

    def __init__(self, arguments, threads):
        self._arguments = dict(arguments)
        self._threads = threads_of(threads)
        average_of(arguments["average"])
        # Checks every argument now, before any sample arrives; the plan is
        # made again at the first block, when the samples' kind is known.
        self._plan_for(complex_input=False)
        self._lock = threading.Lock()
        self._clear()

    def _clear(self):
        self._plan = None  # fixed by the first block, with:
        self._dtype = None  # the engine's dtype
        self._out_dtype = None  # the results' dtype, as welch/csd give it
        self._outer = None  # the shape of the channels
        self._axis = None  # where the frequency axis goes in results
        self._stacks = None  # per estimated part, its engine states, oldest first
        self._pending = None  # samples not yet in a whole segment, per input
        self._skip = 0  # samples still to pass over before the next segment (gaps)
        self._samples = 0

    # --- what a subclass says --------------------------------------------------

    def _parts(self):
        """[(kind, indices of the inputs it reads)] for the engine's states."""
        raise NotImplementedError

    def _plan_for(self, complex_input, stacklevel=4):
        a = self._arguments
        return plan_of(n=_ENDLESS, complex_input=complex_input, fs=a["fs"], window=a["window"],
                       nperseg=a["nperseg"], noverlap=a["noverlap"], nfft=a["nfft"],
                       detrend=detrend_of(a["detrend"]), return_onesided=a["return_onesided"],
                       scaling=a["scaling"], average=a["average"], threads=self._threads, stacklevel=stacklevel,
                       warn_complex=self._warns_complex())

    def _warns_complex(self):
        return True

    # --- feeding ---------------------------------------------------------------

    def _update(self, blocks, axis):
        arrays = [np.asarray(b) for b in blocks]
        for a in arrays:
            if a.ndim == 0:
                raise ValueError("a block needs at least one axis: the samples")
        axes = [axis_of(axis, a.ndim) for a in arrays]
        views = [np.moveaxis(a, ax, -1) for a, ax in zip(arrays, axes)]
        n = views[0].shape[-1]
        if any(v.shape[-1] != n for v in views):
            raise ValueError(f"x and y blocks must hold as many samples each, not {[v.shape[-1] for v in views]}")
        try:
            outer = np.broadcast_shapes(*(v.shape[:-1] for v in views))
        except ValueError as e:
            raise ValueError("x and y blocks cannot be broadcast together") from e
        with self._lock:
            started = self._stacks is not None
            if started:
                self._check_block(views, outer)
                dtype, plan = self._dtype, self._plan
            else:
                dtype = compute_dtype(views)
                plan = self._plan_for(dtype.kind == "c", stacklevel=5)
            views = [engine_array(v, dtype) for v in views]
            views = [v if v.shape[:-1] == outer else np.broadcast_to(v, outer + (n,)) for v in views]
            stacks = self._stacks if started else [[] for _ in self._parts()]
            pending = self._pending if started else [np.empty(outer + (0,), dtype) for _ in views]
            stacks, pending, skip = self._add(views, stacks, pending, self._skip, plan, dtype, outer)
            # Everything succeeded: now the estimator changes, all at once.
            if not started:
                self._plan, self._dtype, self._outer = plan, dtype, outer
                self._out_dtype = np.result_type(*(a.dtype for a in arrays), np.complex64)
                self._axis = spectrum_axis(axis, axes[0], outer, self._inputs == 2)
            self._stacks, self._pending, self._skip = stacks, pending, skip
            self._samples += n
        return self

    def _check_block(self, views, outer):
        for v in views:
            if (v.dtype.kind == "c") != (self._dtype.kind == "c"):
                kind = "complex" if v.dtype.kind == "c" else "real"
                raise TypeError(f"a block of {kind} {v.dtype} samples cannot follow blocks of "
                                f"{'complex' if self._dtype.kind == 'c' else 'real'} samples: every block must be "
                                f"of the first block's kind")
        if outer != self._outer:
            raise ValueError(f"a block's channels have the shape {outer}, but the first block's had {self._outer}: "
                             "every dimension but the samples' must match")

    def _new_state(self, kind, plan, dtype, outer):
        # A detrend function is applied here, segment by segment, and the
        # engine then takes the detrended segments back to back as they are.
        custom = callable(plan.detrend)
        return _welch.State(kind=kind, average=plan.average, detrend="none" if custom else plan.detrend,
                            scaling=plan.scaling, nperseg=plan.nperseg, noverlap=0 if custom else plan.noverlap,
                            nfft=plan.nfft, fs=plan.fs, onesided=plan.onesided, complex_samples=dtype.kind == "c",
                            window=plan.window, channels=math.prod(outer))

    def _accumulate(self, state, signals, plan):
        """Adds the whole segments of `signals` (the samples last) to state."""
        if callable(plan.detrend):
            signals = [_detrended_segments(s, plan) for s in signals]
        state.accumulate(*signals, length=signals[0].shape[-1], threads=self._threads)

    def _add(self, views, stacks, pending, skip, plan, dtype, outer):
        """(stacks, pending, skip) after the samples of `views`, as new values;
        the arguments are left as they were."""
        n = views[0].shape[-1]
        passed = min(skip, n)
        views = [v[..., passed:] for v in views]
        skip -= passed
        m = n - passed
        if m == 0:
            return stacks, pending, skip
        step = plan.nperseg - plan.noverlap
        p = pending[0].shape[-1]
        # The segments that start among the pending samples need the first
        # samples of the block too: they are joined in a small array of their
        # own. `offset` is where in the block the next segment starts.
        heads, offset = None, 0
        if p > 0:
            last = (p - 1) // step * step  # the last segment start among them
            take = min(m, last + plan.nperseg - p)
            heads = [np.concatenate([q, v[..., :take]], axis=-1) for q, v in zip(pending, views)]
            done = (p + take - plan.nperseg) // step + 1 if p + take >= plan.nperseg else 0
            offset = done * step - p
        rest = [v[..., offset:] for v in views] if 0 <= offset < m else None
        fresh = []
        for kind, reads in self._parts():
            state = self._new_state(kind, plan, dtype, outer)
            for signals in (heads, rest):
                if signals is not None:
                    self._accumulate(state, [signals[i] for i in reads], plan)
            fresh.append(state)
        stacks = [self._consolidated(stack + [state]) for stack, state in zip(stacks, fresh)]
        # What is left for the next block.
        if offset < 0:  # the block ended before the pending segments did
            return stacks, [h[..., offset + p:] for h in heads], 0
        if rest is None:
            return stacks, [np.empty(outer + (0,), dtype) for _ in views], offset - m
        length = rest[0].shape[-1]
        following = ((length - plan.nperseg) // step + 1 if length >= plan.nperseg else 0) * step
        if following >= length:
            return stacks, [np.empty(outer + (0,), dtype) for _ in views], following - length
        return stacks, [r[..., following:].copy() for r in rest], 0

    def _consolidated(self, stack, whole=False):
        """The stack of states with neighbours merged, oldest first. Merging
        sums costs one spectrum per channel, so sums merge into one state at
        once. A median state holds every periodogram and merging copies them:
        neighbours merge only once the older holds no more segments than the
        newer, so that each periodogram is copied about log2(updates) times in
        all instead of once per update."""
        stack = list(stack)
        sums = self._arguments["average"] != "median"
        while len(stack) > 1 and (whole or sums or stack[-2].segments <= stack[-1].segments):
            stack[-2:] = [stack[-2].merge(stack[-1])]
        return stack

    # --- results ---------------------------------------------------------------

    def _count(self):
        return sum(state.segments for state in self._stacks[0]) if self._stacks is not None else 0

    def _finished(self):
        """[(Pxx, Pyy, Pxy)] of each part, in the results' shape and dtype,
        with the frequency axis where welch/csd put it."""
        with self._lock:
            if self._count() == 0:
                nperseg = self._plan.nperseg if self._plan is not None else self._plan_for(False).nperseg
                held = self._pending[0].shape[-1] if self._pending is not None else 0
                raise ValueError(f"no whole segment yet: {nperseg - held + self._skip} more samples are needed "
                                 f"for the first segment of nperseg={nperseg}")
            # Merged for good: the same segments in one state per part.
            self._stacks = [self._consolidated(stack, whole=True) for stack in self._stacks]
            finished = [stack[0].finish(threads=self._threads) for stack in self._stacks]
            plan, outer, axis, out_dtype = self._plan, self._outer, self._axis, self._out_dtype
        real_dtype = np.empty(0, out_dtype).real.dtype
        return plan.freqs, [tuple(shaped_spectrum(p, outer, axis, dt)
                                  for p, dt in zip(f, (real_dtype, real_dtype, out_dtype))) for f in finished]

    @property
    def count(self):
        """Segments averaged so far."""
        with self._lock:
            return self._count()

    @property
    def samples(self):
        """Samples taken so far, per channel."""
        with self._lock:
            return self._samples

    def reset(self):
        """Forgets every sample: as freshly constructed."""
        with self._lock:
            self._clear()
        return self

    # --- merging ---------------------------------------------------------------

    def merge(self, other):
        """Pools the segments of `other`, an estimator with the same settings
        and channel shape, as if each had seen its own recording: no segment is
        formed across the two. The samples `other` holds that are not yet in a
        whole segment are not carried over. Returns self."""
        if type(other) is not type(self):
            raise TypeError(f"cannot merge a {type(other).__name__} into a {type(self).__name__}")
        if other is self:
            raise ValueError("an estimator cannot be merged with itself")
        first, second = sorted((self, other), key=id)  # one order of locking: no deadlock
        with first._lock, second._lock:
            self._check_mergeable(other)
            if other._count() == 0:
                return self
            stacks = self._stacks if self._stacks is not None else [[] for _ in self._parts()]
            stacks = [self._consolidated(mine + theirs) for mine, theirs in zip(stacks, other._stacks)]
            if self._stacks is None:
                self._plan, self._dtype, self._outer = other._plan, other._dtype, other._outer
                self._out_dtype, self._axis = other._out_dtype, other._axis
                self._pending = [np.empty(self._outer + (0,), self._dtype) for _ in range(self._inputs)]
            self._stacks = stacks
        return self

    def _check_mergeable(self, other):
        for name in _DEFAULTS:
            a, b = self._arguments[name], other._arguments[name]
            if not _same(a, b):
                raise ValueError(f"cannot merge estimators with different {name}: {a!r} and {b!r}")
        if self._stacks is not None and other._stacks is not None:
            if self._dtype != other._dtype:
                raise ValueError(f"cannot merge estimators with different sample types: {self._dtype} and "
                                 f"{other._dtype}")
            if self._outer != other._outer:
                raise ValueError(f"cannot merge estimators with different channel shapes: {self._outer} and "
                                 f"{other._outer}")

    # --- pickling --------------------------------------------------------------

    def __getstate__(self):
        with self._lock:
            return dict(arguments=self._arguments, threads=self._threads, dtype=self._dtype,
                        out_dtype=self._out_dtype, outer=self._outer, axis=self._axis, stacks=self._stacks,
                        pending=self._pending, skip=self._skip, samples=self._samples)

    def __setstate__(self, saved):
        _Stream.__init__(self, saved["arguments"], saved["threads"])
        if saved["stacks"] is not None:
            self._dtype = saved["dtype"]
            self._plan = self._plan_for(self._dtype.kind == "c", stacklevel=3)
            self._out_dtype, self._outer, self._axis = saved["out_dtype"], saved["outer"], saved["axis"]
            self._stacks, self._pending = saved["stacks"], saved["pending"]
            self._skip, self._samples = saved["skip"], saved["samples"]

    def __repr__(self):
        settings = ", ".join(f"{k}={v!r}" for k, v in self._arguments.items() if not _same(v, _DEFAULTS[k]))
        return f"{type(self).__name__}({settings}): {self.count} segments from {self.samples} samples"


class Welch(_Stream):
    """A Welch power spectral density estimate fed block by block.

    The arguments are those of :func:`vantel.welch` and mean what they mean
    there, but for ``nperseg``, which has a default (256) because the length of
    the signal is not known in advance, and never falls back to a shorter
    segment.

    ``update(block, axis=-1)`` adds the samples of a block (any number, 0
    included; N-dimensional blocks are channels along every other axis, which
    must match the first block's). The first block's dtype decides the sample
    type; a later block of another kind (real after complex, or complex after
    real) raises TypeError. ``result()`` returns ``(f, Pxx)`` at any moment
    after the first whole segment, equal to ``vantel.welch`` on everything fed
    so far. An update that raises leaves the estimator as it was.

    Memory: with ``average`` 'mean', 'max' or 'min' the estimator holds one
    spectrum per channel and fewer than nperseg samples per channel, whatever
    has been fed; with 'median' it keeps every segment's periodogram, so its
    memory grows with the number of segments.

    ``merge(other)`` pools the segments of another estimator with the same
    settings (the samples it holds that are not yet in a whole segment are not
    carried over); estimators pickle with everything they hold, so an analysis
    can be checkpointed and resumed or sent to another process.
    """

    def __init__(self, fs=1.0, window="hann", nperseg=256, noverlap=None, nfft=None, detrend="constant",
                 return_onesided=True, scaling="density", average="mean", *, threads=None):
        super().__init__(dict(fs=fs, window=window, nperseg=nperseg, noverlap=noverlap, nfft=nfft, detrend=detrend,
                              return_onesided=return_onesided, scaling=scaling, average=average), threads)

    def _parts(self):
        return [("psd", (0,))]

    def update(self, block, axis=-1):
        """Adds the samples of `block` along `axis`; returns the estimator."""
        return self._update([block], axis)

    def result(self):
        """(f, Pxx): the frequencies and the spectrum of everything fed so far."""
        freqs, ((pxx, _, _),) = self._finished()
        return freqs, pxx


class CrossWelch(_Stream):
    """A Welch cross spectral density estimate of two signals fed block by
    block, with both auto spectra and the coherence.

    The arguments are those of :class:`Welch`. ``update(x_block, y_block,
    axis=-1)`` takes as many samples of each signal; their other dimensions
    broadcast together as in :func:`vantel.csd`. ``result()`` gives
    ``(f, Pxy)`` as ``vantel.csd`` would on everything fed so far,
    ``psd_x()`` and ``psd_y()`` the auto spectra, ``coherence()`` the
    magnitude squared coherence ``|Pxy|**2 / (Pxx Pyy)`` as
    ``vantel.coherence`` gives it (which needs ``average='mean'``). With
    ``average='mean'`` all three spectra come from one pass over the data.
    """

    _inputs = 2

    def __init__(self, fs=1.0, window="hann", nperseg=256, noverlap=None, nfft=None, detrend="constant",
                 return_onesided=True, scaling="density", average="mean", *, threads=None):
        super().__init__(dict(fs=fs, window=window, nperseg=nperseg, noverlap=noverlap, nfft=nfft, detrend=detrend,
                              return_onesided=return_onesided, scaling=scaling, average=average), threads)

    def _parts(self):
        if self._arguments["average"] == "mean":
            return [("coherence", (0, 1))]  # Pxx, Pyy and Pxy in one pass
        return [("csd", (0, 1)), ("psd", (0,)), ("psd", (1,))]

    def update(self, x_block, y_block, axis=-1):
        """Adds as many samples of x and of y along `axis`; returns the estimator."""
        return self._update([x_block, y_block], axis)

    def _spectra(self):
        freqs, finished = self._finished()
        if len(finished) == 1:
            pxx, pyy, pxy = finished[0]
        else:
            pxy, pxx, pyy = finished[0][2], finished[1][0], finished[2][0]
        return freqs, pxx, pyy, pxy

    def result(self):
        """(f, Pxy): the cross spectrum of everything fed so far."""
        freqs, _, _, pxy = self._spectra()
        return freqs, pxy

    def psd_x(self):
        """(f, Pxx): the auto spectrum of x."""
        freqs, pxx, _, _ = self._spectra()
        return freqs, pxx

    def psd_y(self):
        """(f, Pyy): the auto spectrum of y."""
        freqs, _, pyy, _ = self._spectra()
        return freqs, pyy

    def coherence(self):
        """(f, Cxy): the magnitude squared coherence |Pxy|**2 / (Pxx Pyy)."""
        if self._arguments["average"] != "mean":
            raise ValueError(f"coherence is estimated from mean spectra: this estimator averages by "
                             f"{self._arguments['average']!r}; construct it with average='mean'")
        freqs, pxx, pyy, pxy = self._spectra()
        return freqs, coherence_of(pxx, pyy, pxy)
