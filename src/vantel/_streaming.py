"""vantel.Welch and vantel.CrossWelch: Welch estimates fed block by block.

An estimator keeps only what it must: the engine's states (the sums and the
segment count, or for a median every segment's periodogram) and the samples
that are not yet in a whole segment, fewer than nperseg per channel. Each
update adds the segments that its samples complete, so a signal fed in blocks
of any sizes gives what one call of ``vantel.welch`` / ``vantel.csd`` gives on
the whole signal.

The blocks are cut on whole segments by a BlockFeeder (``_feeder``), which
also holds the samples between blocks, the lock and the all-or-nothing
update; this file is what the estimators of engine states add to it. An
estimator of one state of sums (Welch with 'mean', 'max' or 'min',
CrossWelch with 'mean', Multitaper) adds a block's segments straight into
that state, in one engine call that changes it all at once or not at all;
the others, and a detrend function's updates (Python, which may raise part
way), put them into new states that replace the estimator's only once
everything has succeeded.
"""

from __future__ import annotations

import math

import numpy as np

from . import _engine
from ._confidence import confidence_of, welch_interval
from ._feeder import BlockFeeder
from ._nan_policy import kept_counts, nan_policy_of, warn_unkept
from ._segment_cursor import SegmentCursor
from ._coherence import coherence_of
from ._signals import shaped_spectra
from ._welch_arguments import WelchArguments
from ._docstrings import filled

__all__ = ["Welch", "CrossWelch"]

# A signal length no nperseg reaches: streaming never shortens the segments.
_ENDLESS = 1 << 62

# The constructor's arguments, in their order, with their defaults.
_DEFAULTS = dict(fs=1.0, window="hann", nperseg=None, noverlap=None, nfft=None, detrend="constant",
                 return_onesided=True, scaling="density", average="mean")


def _same(a, b):
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return np.shape(a) == np.shape(b) and bool(np.all(np.asarray(a) == np.asarray(b)))
    return type(a) is type(b) and a == b


class _Stream:
    """What the estimators of mergeable engine states share (Welch and
    CrossWelch, Multitaper): stacks of states, fed runs of whole segments by
    a BlockFeeder."""

    _inputs = 1
    _defaults = _DEFAULTS  # the constructor's arguments and their defaults

    def __init__(self, arguments, threads, nan_policy="propagate"):
        self._arguments = dict(arguments)  # as given: compared by merge, shown by repr, pickled
        self._nan_policy = nan_policy_of(nan_policy)
        # Every argument is checked now, before any sample arrives; fitted
        # again at the first block, when the samples' kind is known.
        self._checked = self._check(self._arguments, threads)
        self._feeder = BlockFeeder(self._inputs, self._nan_policy)
        self._clear()

    @staticmethod
    def _check(arguments, threads):
        """The settings checked, as far as they go without a sample."""
        return WelchArguments.check(**arguments, threads=threads).fit(_ENDLESS, False, stacklevel=1)

    @property
    def _lock(self):
        return self._feeder.lock

    def _clear(self):
        self._feeder.clear()
        self._stacks = None  # per estimated part, its engine states, oldest first
        # The state an update may add to in place (in_place): the one state
        # of sums of a one-part estimator without a detrend function, made by
        # this estimator and shared with nothing (not one taken over by
        # merge, nor handed out by __getstate__, which copy.copy shares).
        # None: an update makes a new state.
        self._writable = None

    def _parts(self):
        """[(kind, indices of the inputs it reads)] for the engine's states."""
        raise NotImplementedError

    # --- feeding: what BlockFeeder asks of an estimator -------------------------

    def _update(self, blocks, axis):
        # Warnings point at the caller of update: two frames up.
        self._feeder.feed(self, blocks, axis, stacklevel=3)
        return self

    def _fit(self, complex_samples, stacklevel, warn_complex=True):
        """These settings fitted to a kind of samples (BlockFeeder)."""
        return self._checked.fit(_ENDLESS, complex_samples, stacklevel=stacklevel + 1, warn_complex=warn_complex)

    def _in_place(self):
        """The state a block's segments may go straight into (BlockFeeder)."""
        return self._writable

    def _commit(self, made):
        """Takes what add made (BlockFeeder)."""
        self._stacks, self._writable = made

    def _add(self, layout, pending, views, cut):
        """(stacks, writable) after the whole segments a block completes, as
        new values (BlockFeeder): the segments go into new states, merged
        into the stacks; nothing is changed. `writable` is the state a next
        update may add to in place, or None."""
        parts = self._parts()
        stacks = self._stacks if self._stacks is not None else [[] for _ in parts]
        if not cut.joined and cut.inside is None:
            return stacks, None
        if callable(layout.fitted.detrend):
            # A detrend function is Python, which may raise part way: its
            # segments never go into a state in place.
            runs = SegmentCursor.runs(pending, views, cut)
            fresh = [self._state_of(layout, kind, [[run[i] for i in reads] for run in runs]) for kind, reads in parts]
            return [self._consolidated(stack + [state]) for stack, state in zip(stacks, fresh)], None
        n = views[0].shape[-1]
        fresh = []
        for kind, reads in parts:
            state = self._new_state(layout, kind)
            state.accumulate_joined([pending[i] for i in reads], [views[i] for i in reads], head_start=cut.passed,
                                    head_stop=cut.passed + cut.joined, tail=n if cut.inside is None else cut.inside,
                                    threads=layout.fitted.threads)
            fresh.append(state)
        stacks = [self._consolidated(stack + [state]) for stack, state in zip(stacks, fresh)]
        # One part's state of sums, made here (fresh or merged), is this
        # estimator's own. A median's stack only ever grows by new states,
        # which it merges by size (see _consolidated); several parts would
        # change one by one, not all at once.
        sums = self._checked.average != "median"
        return stacks, stacks[0][-1] if sums and len(parts) == 1 else None

    def _new_state(self, layout, kind):
        """An engine state of this estimator's settings, policy and channels."""
        return layout.fitted.new_state(kind, math.prod(layout.outer), layout.dtype.kind == "c",
                                       omit_nonfinite=self._nan_policy == "omit")

    def _state_of(self, layout, kind, runs):
        """A new engine state of the whole segments of each run."""
        fitted = layout.fitted
        state = self._new_state(layout, kind)
        for run in runs:
            fitted.accumulate(state, run)
        return state

    def _consolidated(self, stack, whole=False):
        """The stack of states with neighbours merged, oldest first. Merging
        sums costs one spectrum per channel, so sums merge into one state at
        once. A median state holds every periodogram and merging copies them:
        neighbours merge only once the older holds no more segments than the
        newer, so that each periodogram is copied about log2(updates) times in
        all instead of once per update."""
        stack = list(stack)
        sums = self._checked.average != "median"
        while len(stack) > 1 and (whole or sums or stack[-2].segments <= stack[-1].segments):
            stack[-2:] = [stack[-2].merge(stack[-1])]
        return stack

    # --- results ---------------------------------------------------------------

    def _segments(self):
        """Whole segments fed so far (kept or not)."""
        return sum(state.segments for state in self._stacks[0]) if self._stacks is not None else 0

    def _count(self):
        """Segments averaged: with 'omit', per channel (an array of the
        channels' shape, the first part's counts: for a CrossWelch those
        where both x and y are finite); else one int."""
        if self._nan_policy != "omit":
            return self._segments()
        layout = self._feeder.layout
        if layout is None:
            return np.zeros((), dtype=np.int64)
        return kept_counts([state.kept for state in self._stacks[0]], layout.outer)

    def _finished(self, stacklevel=3):
        """[(Pxx, Pyy, Pxy)] of each part, in the results' shape and dtype,
        with the frequency axis where welch/csd put it. `stacklevel` points a
        warning at the caller of the public method (3: its caller's caller)."""
        with self._lock:
            layout = self._feeder.layout
            if layout is not None and math.prod(layout.outer) == 0:
                # No channel: the empty result vantel.welch gives such a signal.
                empty = np.moveaxis(np.empty(layout.outer + (self._feeder.samples,)), -1, layout.axis)
                return empty, [(empty, empty, empty)] * len(self._parts())
            if self._segments() == 0:
                raise ValueError(self._feeder.missing(self._checked.nperseg, self._checked.step))
            # Merged for good: the same segments in one state per part.
            self._stacks = [self._consolidated(stack, whole=True) for stack in self._stacks]
            finished = [stack[0].finish(threads=self._checked.threads) for stack in self._stacks]
            if self._nan_policy == "omit":
                # Each part's channels that kept nothing, counted once (the
                # auto spectra of a CrossWelch keep more than its cross spectrum).
                empty = np.zeros(layout.outer, dtype=bool)
                for stack in self._stacks:
                    empty |= kept_counts([stack[0].kept], layout.outer) == 0
                warn_unkept(np.where(empty, 0, 1), stacklevel=stacklevel)
        return layout.fitted.freqs, [shaped_spectra(f, layout.outer, layout.axis, layout.out_dtype) for f in finished]

    @property
    def count(self):
        """Segments averaged so far: an int, or with ``nan_policy='omit'`` an
        int64 array of the channels' shape holding the segments each channel
        kept (channels keep different segments; () for a single signal, and
        before the first block)."""
        with self._lock:
            return self._count()

    @property
    def samples(self):
        """Samples taken so far, per channel."""
        with self._lock:
            return self._feeder.samples

    def reset(self):
        """Forgets every sample: as freshly constructed. Returns self.

        See Also
        --------
        merge : Pools the segments of another estimator.

        Examples
        --------
        >>> import numpy as np
        >>> import vantel
        >>> stream = vantel.Welch(nperseg=256).update(np.ones(1000))
        >>> stream
        Welch(nperseg=256): 6 segments from 1000 samples
        >>> stream.reset()
        Welch(nperseg=256): 0 segments from 0 samples
        """
        with self._lock:
            self._feeder.unchanging(self)
            self._clear()
        return self

    # --- merging ---------------------------------------------------------------

    def merge(self, other):
        """Pools the segments of `other`, an estimator with the same settings
        and channel shape, as if each had seen its own recording: no segment is
        formed across the two. The samples `other` holds that are not yet in a
        whole segment are not carried over. Returns self.

        Estimators of parts of one recording, fed on several threads or
        processes (estimators pickle with everything they hold), pool into
        one estimate.

        See Also
        --------
        reset : Forgets every sample.

        Examples
        --------
        Two halves of a signal estimated apart and pooled: with as many
        segments in each, the pooled spectrum is the mean of theirs.

        >>> import numpy as np
        >>> import vantel
        >>> x = np.random.default_rng(0).standard_normal(8192)
        >>> first = vantel.Welch(nperseg=256).update(x[:4096])
        >>> second = vantel.Welch(nperseg=256).update(x[4096:])
        >>> mean = (first.result()[1] + second.result()[1]) / 2
        >>> first.count, second.count
        (31, 31)
        >>> pooled = first.merge(second)
        >>> pooled.count, bool(np.allclose(pooled.result()[1], mean))
        (62, True)
        """
        if type(other) is not type(self):
            raise TypeError(f"cannot merge a {type(other).__name__} into a {type(self).__name__}")
        if other is self:
            raise ValueError("an estimator cannot be merged with itself")
        first, second = sorted((self, other), key=id)  # one order of locking: no deadlock
        with first._lock, second._lock:
            self._feeder.unchanging(self)
            self._check_mergeable(other)
            if other._segments() == 0:
                return self
            if self._feeder.layout is None:
                self._feeder.start(other._feeder.layout)
                self._stacks = [[] for _ in self._parts()]
            self._stacks = [self._consolidated(mine + theirs) for mine, theirs in zip(self._stacks, other._stacks)]
            # The stacks may now hold other's states: neither adds to them in place.
            self._writable = other._writable = None
        return self

    def _settings(self):
        """The settings as checked: fs=1 and fs=1.0, or a window by its name
        and by its values, are the same settings."""
        c = self._checked
        return dict(fs=c.fs, window=c.window, nperseg=c.nperseg, noverlap=c.noverlap, nfft=c.nfft, detrend=c.detrend,
                    return_onesided=bool(c.return_onesided), scaling=c.scaling, average=c.average)

    def _check_mergeable(self, other):
        if self._nan_policy != other._nan_policy:
            raise ValueError(f"cannot merge estimators with different nan_policy: {self._nan_policy!r} and "
                             f"{other._nan_policy!r}")
        mine, theirs = self._settings(), other._settings()
        # The window last: another nperseg also gives other window values.
        for name in sorted(mine, key=lambda name: name == "window"):
            if not _same(mine[name], theirs[name]):
                a, b = self._arguments[name], other._arguments[name]
                raise ValueError(f"cannot merge estimators with different {name}: {a!r} and {b!r}")
        mine, theirs = self._feeder.layout, other._feeder.layout
        if mine is not None and theirs is not None:
            if mine.dtype != theirs.dtype:
                raise ValueError(f"cannot merge estimators with different sample types: {mine.dtype} and "
                                 f"{theirs.dtype}")
            if mine.outer != theirs.outer:
                raise ValueError(f"cannot merge estimators with different channel shapes: {mine.outer} and "
                                 f"{theirs.outer}")

    # --- pickling --------------------------------------------------------------

    def __getstate__(self):
        with self._lock:
            self._writable = None  # the states leave: copy.copy would share them
            feeder = self._feeder
            dtype, out_dtype, outer, axis = (None,) * 4 if feeder.layout is None else feeder.layout[1:]
            return dict(arguments=self._arguments, threads=self._checked.threads, nan_policy=self._nan_policy,
                        dtype=dtype, out_dtype=out_dtype, outer=outer, axis=axis, stacks=self._stacks,
                        pending=feeder.pending, skip=feeder.skip, samples=feeder.samples)

    def __setstate__(self, saved):
        _Stream.__init__(self, saved["arguments"], saved["threads"], saved.get("nan_policy", "propagate"))
        if saved["stacks"] is not None:
            dtype = saved["dtype"]
            fitted = self._fit(isinstance(dtype, np.dtype) and dtype.kind == "c", stacklevel=1, warn_complex=False)
            self._feeder.restore(fitted, dtype, saved["out_dtype"], saved["outer"], saved["axis"], saved["pending"],
                                 saved["skip"], saved["samples"], type(self).__name__)
            self._stacks = saved["stacks"]
            self._check_saved()

    def _check_saved(self):
        """Refuses saved states that these settings did not make: each part's
        engine states must have the settings and channels a fresh state of
        the part has (the held samples are the feeder's to check)."""
        layout = self._feeder.layout
        channels = math.prod(layout.outer)
        stacks = self._stacks
        if not isinstance(stacks, list) or len(stacks) != len(self._parts()) or \
                not all(isinstance(stack, list) for stack in stacks):
            raise ValueError(f"the saved state holds {len(stacks) if isinstance(stacks, list) else stacks!r} parts, "
                             f"not the {len(self._parts())} of a {type(self).__name__}")
        for (kind, _), stack in zip(self._parts(), stacks):
            want = self._new_state(layout, kind).settings
            for state in stack:
                got = state.settings if isinstance(state, _engine.State) else None
                if got is None or state.channels != channels or any(not _same(got[k], want[k]) for k in want):
                    raise ValueError(f"the saved state was made with other settings or channels than this "
                                     f"{type(self).__name__}'s ({kind}: {channels} channels)")

    def __repr__(self):
        settings = ", ".join(f"{k}={v!r}" for k, v in self._arguments.items() if not _same(v, self._defaults[k]))
        return f"{type(self).__name__}({settings}): {self._segments()} segments from {self.samples} samples"


@filled(cites=("WELCH",))
class Welch(_Stream):
    """A Welch power spectral density estimate fed block by block.

    The arguments are those of :func:`vantel.welch` and mean what they mean
    there, but for ``nperseg``, which never falls back to a shorter segment
    (the length of the signal is not known in advance): when not given, the
    length of a window given as values, else 256.

    ``update(block, axis=-1)`` adds the samples of a block (any number, 0
    included; N-dimensional blocks are channels along every other axis, which
    must match the first block's). With ``nan_policy='raise'`` a block
    holding a NaN or an infinity is refused with a ValueError naming its
    channel and its sample index counted from the first sample fed; with
    ``'omit'`` the segments holding one are left out of their channel's
    estimate, as :func:`vantel.welch` leaves them out, and ``count`` is the
    segments each channel kept (an array of the channels' shape). The
    first block's dtype decides the sample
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

    See Also
    --------
    welch : The estimate of a whole signal in one call.
    CrossWelch : The cross spectrum and coherence of two signals fed block
        by block.
    Multitaper : The segmented multitaper estimate fed block by block.
    Spectrogram : Each segment's spectrum, returned as the blocks come.

    {REFERENCES}

    Examples
    --------
    Welch's method [1]_ on two channels of 20,000 samples fed in 9 blocks
    gives what one call of :func:`vantel.welch` gives on the whole signal:

    >>> import numpy as np
    >>> import vantel
    >>> x = np.random.default_rng(0).standard_normal((2, 20_000))
    >>> stream = vantel.Welch(fs=100.0, nperseg=512)
    >>> for block in np.array_split(x, 9, axis=-1):
    ...     _ = stream.update(block)
    >>> stream
    Welch(fs=100.0, nperseg=512): 77 segments from 20000 samples
    >>> f, pxx = stream.result()
    >>> pxx.shape
    (2, 257)
    >>> bool(np.allclose(pxx, vantel.welch(x, fs=100.0, nperseg=512)[1]))
    True
    """

    def __init__(self, fs=1.0, window="hann", nperseg=None, noverlap=None, nfft=None, detrend="constant",
                 return_onesided=True, scaling="density", average="mean", *, threads=None, nan_policy="propagate"):
        # _Stream named, not super(): CrossWelch, which is no Welch, is made by this constructor too.
        _Stream.__init__(self, dict(fs=fs, window=window, nperseg=nperseg, noverlap=noverlap, nfft=nfft,
                                    detrend=detrend, return_onesided=return_onesided, scaling=scaling,
                                    average=average), threads, nan_policy)

    def _parts(self):
        return [("psd", (0,))]

    def update(self, block, axis=-1):
        """Adds the samples of `block` along `axis`; returns the estimator.

        The segments the samples complete go into the estimate; the samples
        after the last of them are held for the next update.

        See Also
        --------
        result : The spectrum of everything fed so far.

        Examples
        --------
        1000 samples hold 6 segments of 256 with half overlap; 100 more
        complete a seventh:

        >>> import numpy as np
        >>> import vantel
        >>> stream = vantel.Welch(nperseg=256)
        >>> stream.update(np.zeros(1000)).count
        6
        >>> stream.update(np.zeros(100)).count, stream.samples
        (7, 1100)
        """
        return self._update((block,), axis)

    def result(self, *, confidence=None):
        """(f, Pxx): the frequencies and the spectrum of everything fed so far.
        With a ``confidence`` level, (f, Pxx, (lower, upper)) as
        :func:`vantel.welch` gives them, on the segments counted so far
        (segments of merged estimators count as overlapping their
        neighbours as they would in one recording, which errs on the wide
        side).

        See Also
        --------
        vantel.welch : The same spectrum and interval of a whole signal.

        References
        ----------
        .. [1] D. B. Percival and A. T. Walden, "Spectral Analysis for
           Physical Applications: Multitaper and Conventional Univariate
           Techniques", Cambridge University Press, 1993.

        Examples
        --------
        The spectrum and its 95 % confidence interval, whose degrees of
        freedom are Percival and Walden's [1]_:

        >>> import numpy as np
        >>> import vantel
        >>> x = np.random.default_rng(0).standard_normal(5000)
        >>> stream = vantel.Welch(fs=10.0, nperseg=256).update(x)
        >>> f, pxx, (lower, upper) = stream.result(confidence=0.95)
        >>> f.shape, bool(np.all((lower < pxx) & (pxx < upper)))
        ((129,), True)
        >>> whole = vantel.welch(x, fs=10.0, nperseg=256, confidence=0.95)
        >>> bool(np.allclose(upper, whole[2][1]))
        True
        """
        level = confidence_of(confidence, self._arguments["average"])
        freqs, ((pxx, _, _),) = self._finished()
        if level is None:
            return freqs, pxx
        layout = self._feeder.layout
        return freqs, pxx, welch_interval(pxx, layout.fitted, self.count, layout.dtype.kind != "c", level,
                                          layout.axis)


# What the examples of an estimator of two signals feed it: x, and y that is
# x with as much noise again.
_EXAMPLE = dict(X_AND_Y='''\
>>> import numpy as np
>>> import vantel
>>> rng = np.random.default_rng(0)
>>> x = rng.standard_normal(4096)
>>> y = x + rng.standard_normal(4096)''')


def _auto_spectrum(own, other):
    """The docstring of psd_x or of psd_y, which mirror each other: `own`
    and `other` are "x" and "y" or the other way round."""
    return dict(_EXAMPLE, AUTO_SPECTRUM=f'''(f, P{own}{own}): the auto spectrum of {own}.

        See Also
        --------
        psd_{other} : The auto spectrum of {other}.
        result : The cross spectrum.

        Examples
        --------
        {{X_AND_Y}}
        >>> stream = vantel.CrossWelch(nperseg=256).update(x, y)
        >>> f, p{own}{own} = stream.psd_{own}()
        >>> bool(np.allclose(p{own}{own}, vantel.welch({own}, nperseg=256)[1]))
        True
        ''')


class _TwoSignals:
    """What an estimator of two signals adds to its stream: updates of both,
    and the cross spectrum and both auto spectra from its ``_spectra()``,
    (f, Pxx, Pyy, Pxy)."""

    _inputs = 2

    def update(self, x_block, y_block, axis=-1):
        """Adds as many samples of x and of y along `axis`; returns the estimator.

        See Also
        --------
        result : The cross spectrum of everything fed so far.

        Examples
        --------
        >>> import numpy as np
        >>> import vantel
        >>> stream = vantel.CrossWelch(nperseg=256)
        >>> stream.update(np.zeros(1000), np.ones(1000)).count
        6

        Channels broadcast: one x against three channels of y.

        >>> stream = vantel.CrossWelch(nperseg=256)
        >>> stream.update(np.zeros(1000), np.ones((3, 1000))).result()[1].shape
        (3, 129)
        """
        return self._update((x_block, y_block), axis)

    @filled(_EXAMPLE)
    def result(self):
        """(f, Pxy): the cross spectrum of everything fed so far.

        See Also
        --------
        psd_x, psd_y : The auto spectra.
        vantel.csd : The cross spectrum of whole signals.

        Examples
        --------
        {X_AND_Y}
        >>> stream = vantel.CrossWelch(nperseg=256)
        >>> for xb, yb in zip(np.array_split(x, 3), np.array_split(y, 3)):
        ...     _ = stream.update(xb, yb)
        >>> f, pxy = stream.result()
        >>> pxy.dtype, bool(np.allclose(pxy, vantel.csd(x, y, nperseg=256)[1]))
        (dtype('complex128'), True)
        """
        freqs, _, _, pxy = self._spectra()
        return freqs, pxy

    @filled(_auto_spectrum("x", "y"))
    def psd_x(self):
        """{AUTO_SPECTRUM}"""
        freqs, pxx, _, _ = self._spectra()
        return freqs, pxx

    @filled(_auto_spectrum("y", "x"))
    def psd_y(self):
        """{AUTO_SPECTRUM}"""
        freqs, _, pyy, _ = self._spectra()
        return freqs, pyy


@filled(cites=("WELCH",))
class CrossWelch(_TwoSignals, _Stream):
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

    See Also
    --------
    csd, coherence : The estimates of whole signals in one call.
    Welch : The power spectral density of one signal fed block by block.

    {REFERENCES}

    Examples
    --------
    Two channels sharing a 100 Hz sine, with independent noises, fed in 5
    blocks; Welch's method [1]_ as one call of each function gives it:

    >>> import numpy as np
    >>> import vantel
    {COHERENT_PAIR}
    >>> stream = vantel.CrossWelch(fs=fs, nperseg=256)
    >>> for xb, yb in zip(np.array_split(x, 5), np.array_split(y, 5)):
    ...     _ = stream.update(xb, yb)
    >>> stream
    CrossWelch(fs=1024.0, nperseg=256): 63 segments from 8192 samples
    >>> f, cxy = stream.coherence()
    >>> round(float(cxy[f == 100.0][0]), 2)
    0.96
    >>> bool(np.allclose(cxy, vantel.coherence(x, y, fs=fs, nperseg=256)[1]))
    True
    >>> bool(np.allclose(stream.result()[1], vantel.csd(x, y, fs=fs, nperseg=256)[1]))
    True
    """

    __init__ = Welch.__init__  # the arguments of Welch

    def _parts(self):
        if self._arguments["average"] == "mean":
            return [("coherence", (0, 1))]  # Pxx, Pyy and Pxy in one pass
        return [("csd", (0, 1)), ("psd", (0,)), ("psd", (1,))]

    def _spectra(self):
        freqs, finished = self._finished(stacklevel=4)
        if len(finished) == 1:
            pxx, pyy, pxy = finished[0]
        else:
            pxy, pxx, pyy = finished[0][2], finished[1][0], finished[2][0]
        return freqs, pxx, pyy, pxy

    @filled(_EXAMPLE)
    def coherence(self):
        """(f, Cxy): the magnitude squared coherence |Pxy|**2 / (Pxx Pyy).

        See Also
        --------
        vantel.coherence : The coherence of whole signals.

        Examples
        --------
        {X_AND_Y}
        >>> stream = vantel.CrossWelch(nperseg=256).update(x, y)
        >>> f, cxy = stream.coherence()
        >>> round(float(cxy.mean()), 1)
        0.5
        >>> bool(np.allclose(cxy, vantel.coherence(x, y, nperseg=256)[1]))
        True
        """
        if self._arguments["average"] != "mean":
            raise ValueError(f"coherence is estimated from mean spectra: this estimator averages by "
                             f"{self._arguments['average']!r}; construct it with average='mean'")
        freqs, pxx, pyy, pxy = self._spectra()
        return freqs, coherence_of(pxx, pyy, pxy)
