"""vantel.Multitaper: the segmented multitaper estimate fed block by block.

``vantel.multitaper(x, nperseg=...)`` averages the multitaper estimates of a
signal's segments with the tapers' fixed weights. The engine computes that
average as a state of sums over segments (the weighted-taper-average sink):
the same mergeable, picklable state as Welch's, with the K tapers as its
window and their concentration ratios as their weights. So Multitaper is a
Welch-like estimator (``_Stream``) whose states are made here; the block
feeder, merging and pickling are Welch's own.

Thomson's adaptive weights are not streamed: they are found per segment by
an iteration the engine's state does not hold.
"""

from __future__ import annotations

import dataclasses
import warnings
from dataclasses import dataclass

import numpy as np

from ._custom_detrend import accumulate_detrended
from ._multitaper import _int, _k_of, _nan_policy_of, _nw_of, _positive_int
from ._streaming import _Stream, _TwoSignals
from ._tapers import tapers as dpss_tapers
from ._segmenting import Segmenting
from ._states import new_state
from ._checks import detrend_of, fs_of, threads_of, _within_fftw
from ._docstrings import filled

__all__ = ["Multitaper", "CrossMultitaper"]

# The constructor's arguments, in their order, with their defaults.
_DEFAULTS = dict(fs=1.0, nperseg=None, NW=4.0, K=None, low_bias=True, nfft=None, detrend="constant",
                 return_onesided=True, noverlap=None)


@dataclass(frozen=True, eq=False)
class MultitaperSettings(Segmenting):
    """The checked settings of a streamed multitaper estimate: what
    ``_Stream`` asks of its fitted arguments (``WelchArguments``' fields and
    methods of the same names)."""

    fs: float
    nperseg: int
    noverlap: int
    nfft: int
    detrend: object  # "none", "constant", "linear" or a callable
    threads: int
    return_onesided: bool
    NW: float
    low_bias: bool
    window: np.ndarray  # the tapers, (K, nperseg)
    ratios: np.ndarray  # their concentration ratios: the fixed weights
    average: str = "mean"
    onesided: bool | None = None  # fitted: one side for real samples
    freqs: np.ndarray | None = None  # fitted

    @classmethod
    def check(cls, *, fs, nperseg, NW, K, low_bias, nfft, detrend, return_onesided, noverlap, threads):
        if nperseg is None:
            raise ValueError("Multitaper needs nperseg: a stream has no whole signal to take as one segment")
        nperseg = _within_fftw("nperseg", _positive_int(nperseg, "nperseg"))
        noverlap = 0 if noverlap is None else _int(noverlap, "noverlap")
        if not 0 <= noverlap < nperseg:
            raise ValueError(f"noverlap={noverlap} must be at least 0 and less than nperseg={nperseg}")
        NW = _nw_of(NW, nperseg)
        K = _k_of(K, NW, nperseg)
        nfft = nperseg if nfft is None else _within_fftw("nfft", _positive_int(nfft, "nfft"))
        if nfft < nperseg:
            raise ValueError(f"nfft={nfft} must be at least the taper length {nperseg}")
        tapers, ratios = dpss_tapers(nperseg, NW, K, bool(low_bias))
        return cls(fs_of(fs), nperseg, noverlap, nfft, detrend_of(detrend), threads_of(threads),
                   bool(return_onesided), NW, bool(low_bias), np.ascontiguousarray(tapers, dtype=np.float64),
                   np.ascontiguousarray(ratios, dtype=np.float64))

    def fit(self, n, complex_samples: bool, *, stacklevel: int, warn_complex: bool = True):
        """These settings for real or complex samples (n: unused, the
        stream's length is not known); stacklevel as WelchArguments.fit's."""
        onesided = self.return_onesided
        if complex_samples and onesided:
            if warn_complex:
                warnings.warn("Input data is complex, switching to return_onesided=False", stacklevel=stacklevel + 1)
            onesided = False
        freqs = np.fft.rfftfreq(self.nfft, 1 / self.fs) if onesided else np.fft.fftfreq(self.nfft, 1 / self.fs)
        return dataclasses.replace(self, onesided=onesided, freqs=freqs)

    def new_state(self, kind: str, channels: int, complex_samples: bool, *, omit_nonfinite: bool = False):
        """A fresh engine state of the weighted taper average (a detrend
        function's state takes the detrended segments back to back)."""
        return new_state(kind=kind, average="mean", detrend=self.detrend, scaling="density", nperseg=self.nperseg,
                         noverlap=self.noverlap, nfft=self.nfft, fs=self.fs, onesided=self.onesided,
                         complex_samples=complex_samples, window=self.window, channels=channels,
                         taper_weights=self.ratios, omit_nonfinite=omit_nonfinite)

    def accumulate(self, state, signals, length: int = -1) -> None:
        if callable(self.detrend):
            n = signals[0].shape[-1] if length < 0 else length
            accumulate_detrended(state, signals, self.segments_in(n), self)
        else:
            state.accumulate(*signals, length=length, threads=self.threads)


@filled(cites=("THOMSON", "PERCIVAL_WALDEN"))
class Multitaper(_Stream):
    """A segmented multitaper power spectral density estimate fed block by
    block.

    The arguments are those of :func:`vantel.multitaper` and mean what they
    mean there, with the tapers' fixed weights (Thomson's adaptive weights
    are not streamed). ``nperseg`` is required: the length of the stream is
    not known in advance, so it cannot be one segment.

    ``update(block, axis=-1)`` adds the samples of a block (any number, 0
    included; N-dimensional blocks are channels along every other axis,
    which must match the first block's, of the first block's kind, real or
    complex). ``result()`` returns ``(f, Pxx)`` at any moment after the first
    whole segment, equal to ``vantel.multitaper(x, nperseg=...)`` on
    everything fed so far. An update that raises leaves the estimator as it
    was. ``nan_policy`` is as for :class:`vantel.Welch`: 'omit' leaves out
    the segments holding a NaN or an infinity (or a masked sample), and
    ``count`` is then the segments each channel kept.

    The estimator holds one spectrum per channel and fewer than nperseg
    samples per channel, whatever has been fed. ``merge(other)`` pools the
    segments of another estimator with the same settings, and estimators
    pickle with everything they hold, as :class:`vantel.Welch` does.

    See Also
    --------
    multitaper : The multitaper estimate of a whole signal in one call.
    Welch : Welch's estimate fed block by block.

    {REFERENCES}

    Examples
    --------
    Thomson's estimate [1]_ [2]_ of 10 segments of 1000 samples, fed in 7
    blocks, is the one call's:

    >>> import numpy as np
    >>> import vantel
    >>> x = np.random.default_rng(0).standard_normal(10_000)
    >>> stream = vantel.Multitaper(fs=100.0, nperseg=1000, NW=3)
    >>> for block in np.array_split(x, 7):
    ...     _ = stream.update(block)
    >>> f, pxx = stream.result()
    >>> f_whole, pxx_whole = vantel.multitaper(x, fs=100.0, nperseg=1000, NW=3)
    >>> bool(np.allclose(pxx, pxx_whole)), stream.count
    (True, 10)
    """

    _defaults = _DEFAULTS

    def __init__(self, fs=1.0, *, nperseg, NW=4.0, K=None, low_bias=True, nfft=None, detrend="constant",
                 return_onesided=True, noverlap=None, threads=None, nan_policy="propagate"):
        super().__init__(dict(fs=fs, nperseg=nperseg, NW=NW, K=K, low_bias=low_bias, nfft=nfft, detrend=detrend,
                              return_onesided=return_onesided, noverlap=noverlap), threads, nan_policy)
        detrend = self._checked.detrend
        # 'omit' where the engine can leave segments out: not a detrend function.
        _nan_policy_of(self._nan_policy, nperseg, False, detrend)

    @staticmethod
    def _check(arguments, threads):
        return MultitaperSettings.check(**arguments, threads=threads)

    def _fit(self, complex_samples, stacklevel, warn_complex=True):
        return self._checked.fit(None, complex_samples, stacklevel=stacklevel + 1, warn_complex=warn_complex)

    def _settings(self):
        c = self._checked
        return dict(fs=c.fs, nperseg=c.nperseg, NW=c.NW, K=len(c.ratios), low_bias=c.low_bias,
                    nfft=c.nfft, detrend=c.detrend, return_onesided=c.return_onesided, noverlap=c.noverlap)

    def _parts(self):
        return [("psd", (0,))]

    def update(self, block, axis=-1):
        """Adds the samples of `block` along `axis`; returns the estimator.

        See Also
        --------
        result : The spectrum of everything fed so far.

        Examples
        --------
        >>> import numpy as np
        >>> import vantel
        >>> stream = vantel.Multitaper(nperseg=200, NW=2.5)
        >>> stream.update(np.zeros(500)).count, stream.samples
        (2, 500)
        >>> stream.update(np.zeros(100)).count
        3
        """
        return self._update((block,), axis)

    def result(self):
        """(f, Pxx): the frequencies and the spectrum of everything fed so far.

        See Also
        --------
        vantel.multitaper : The same spectrum of a whole signal.

        Examples
        --------
        Channels along the first axis; the spectrum is the one call's:

        >>> import numpy as np
        >>> import vantel
        >>> x = np.random.default_rng(0).standard_normal((3, 2000))
        >>> stream = vantel.Multitaper(fs=50.0, nperseg=400, NW=3).update(x)
        >>> f, pxx = stream.result()
        >>> f.shape, pxx.shape
        ((201,), (3, 201))
        >>> bool(np.allclose(pxx, vantel.multitaper(x, fs=50.0, nperseg=400, NW=3)[1]))
        True
        """
        freqs, ((pxx, _, _),) = self._finished()
        return freqs, pxx


class CrossMultitaper(_TwoSignals, Multitaper):
    """The segmented multitaper spectra of two signals fed block by block:
    ``result()`` the cross spectrum as ``vantel.multitaper_csd`` gives it,
    ``psd_x()`` and ``psd_y()`` the auto spectra, all three from one pass
    and, with 'omit', from the segments where both x and y are finite."""

    def _parts(self):
        return [("coherence", (0, 1))]  # Pxx, Pyy and Pxy in one pass

    def _spectra(self):
        freqs, ((pxx, pyy, pxy),) = self._finished(stacklevel=4)
        return freqs, pxx, pyy, pxy
