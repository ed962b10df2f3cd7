"""vantel.ShortTimeFFT: SciPy's class, its transforms on the engine.

A subclass of ``scipy.signal.ShortTimeFFT``: the constructor, the factories
(``from_window``, ``from_dual``, ...), the properties and the bookkeeping of
slices and times (p_min, p_max, t, f, extent, ...) are SciPy's own. The
segments' transforms, which are where the time goes, run on the engine's
"every segment's row" sink whenever the engine computes what SciPy's method
would; otherwise SciPy's method runs (see ``stft_detrend``).
"""

from __future__ import annotations

import numpy as np
import scipy.signal

from ._short_time import ShortTime
from ._short_time_inverse import overlap_add
from ._checks import threads_of
from ._signals import prepare
from ._docstrings import filled

__all__ = ["ShortTimeFFT"]


@filled(cites=("HARRIS", "GRIFFIN_LIM"))
class ShortTimeFFT(scipy.signal.ShortTimeFFT):
    """``scipy.signal.ShortTimeFFT`` with ``stft``, ``stft_detrend`` and
    ``spectrogram`` computed on FFTW, on several cores.

    The constructor takes SciPy's arguments and, keyword-only, ``threads``
    (None: every core this process may use). The engine computes a transform
    when the window is real, ``padding`` is 'zeros' and the detrend is None,
    'constant' or 'linear'; a phase shift is a phase ramp across each
    slice's frequencies, applied as the engine writes them (a spectrogram's
    power does not depend on it). Any other case (a complex window, padding
    'edge', 'even' or 'odd', a detrend function, a cross-spectrogram's
    second signal given apart) runs SciPy's method, with SciPy's result. ``istft`` inverts,
    windows (with the dual window) and overlap-adds on the engine too, in
    double precision, unless the dual window is complex or a slice before the
    first would be needed, when SciPy's method runs. Results are complex128
    (float64 for a spectrogram or a one-sided inverse), as SciPy's.

    See Also
    --------
    stft, istft, spectrogram : SciPy's older short-time functions, on FFTW.
    Spectrogram : Short-time columns of a signal fed block by block.
    scipy.signal.ShortTimeFFT : The class this one extends.

    Notes
    -----
    Each slice is tapered by the window [1]_ before its transform; the
    inverse is the least-squares estimate of Griffin and Lim [2]_, through
    the dual window.

    {REFERENCES}

    Examples
    --------
    A Hann window of 128 samples, slices 32 apart, at 1000 Hz; the factories
    of SciPy's class make this one too:

    >>> import numpy as np
    >>> import scipy.signal
    >>> import vantel
    >>> rng = np.random.default_rng(0)
    >>> x = rng.standard_normal(2000)
    >>> win = scipy.signal.windows.hann(128, sym=False)
    >>> SFT = vantel.ShortTimeFFT(win, hop=32, fs=1000.0, scale_to="magnitude", threads=2)
    >>> Sx = SFT.stft(x)
    >>> Sx.shape, SFT.f_pts, SFT.p_num(x.size)
    ((65, 66), 65, 66)
    >>> reference = scipy.signal.ShortTimeFFT(win, hop=32, fs=1000.0, scale_to="magnitude")
    >>> bool(np.allclose(Sx, reference.stft(x)))
    True
    >>> bool(np.allclose(SFT.istft(Sx, k1=x.size), x))
    True
    >>> from_window = vantel.ShortTimeFFT.from_window("hann", 1000.0, nperseg=128, noverlap=96)
    >>> type(from_window).__name__, from_window.hop
    ('ShortTimeFFT', 32)
    """

    def __init__(self, win, hop, fs, *, fft_mode="onesided", mfft=None, dual_win=None, scale_to=None, phase_shift=0,
                 threads=None):
        self._threads = threads_of(threads)
        super().__init__(win, hop, fs, fft_mode=fft_mode, mfft=mfft, dual_win=dual_win, scale_to=scale_to,
                         phase_shift=phase_shift)

    def _engine_takes(self, detr, padding) -> bool:
        return (padding == "zeros" and not np.iscomplexobj(self.win)
                and (detr is None or (isinstance(detr, str) and detr in ("constant", "linear"))))

    def stft_detrend(self, x, detr, p0=None, p1=None, *, k_offset=0, padding="zeros", axis=-1):
        """SciPy's ``stft_detrend``; on the engine unless the window is
        complex, the padding is not 'zeros' or `detr` is a function, when
        SciPy's method runs.

        See Also
        --------
        spectrogram : The slices' power, detrended the same way.
        scipy.signal.ShortTimeFFT.stft_detrend : The method this one computes.

        Examples
        --------
        A slow ramp under a 125 Hz tone: removing each slice's line leaves
        the zero-frequency bin with almost nothing.

        >>> import numpy as np
        >>> import scipy.signal
        >>> import vantel
        >>> fs = 1000.0
        >>> t = np.arange(1000) / fs
        >>> x = 5.0 * t + np.sin(2 * np.pi * 125.0 * t)
        >>> win = scipy.signal.windows.hann(128, sym=False)
        >>> SFT = vantel.ShortTimeFFT(win, hop=64, fs=fs, scale_to="magnitude")
        >>> Sx = SFT.stft_detrend(x, "linear", p0=2, p1=10)
        >>> Sx.shape
        (65, 8)
        >>> bool(np.abs(Sx[0]).max() < 1e-3), round(float(np.abs(Sx[16]).mean()), 3)
        (True, 0.5)
        >>> reference = scipy.signal.ShortTimeFFT(win, hop=64, fs=fs, scale_to="magnitude")
        >>> bool(np.allclose(Sx, reference.stft_detrend(x, "linear", p0=2, p1=10)))
        True
        """
        if not self._engine_takes(detr, padding):
            return super().stft_detrend(x, detr, p0, p1, k_offset=k_offset, padding=padding, axis=axis)
        return self._rows(x, detr, p0, p1, k_offset, axis, "complex")

    def spectrogram(self, x, y=None, detr=None, *, p0=None, p1=None, k_offset=0, padding="zeros", axis=-1):
        """SciPy's ``spectrogram``; its power on the engine unless the window
        is complex, the padding is not 'zeros' or `detr` is a function. A
        cross-spectrogram (`y` another signal) is SciPy's product of the two
        transforms.

        See Also
        --------
        stft_detrend : The slices' complex transforms.
        vantel.spectrogram : SciPy's older spectrogram function, on FFTW.
        scipy.signal.ShortTimeFFT.spectrogram : The method this one computes.

        Examples
        --------
        Two channels of a 125 Hz tone in noise, the power of each slice
        scaled as a density:

        >>> import numpy as np
        >>> import scipy.signal
        >>> import vantel
        >>> rng = np.random.default_rng(0)
        >>> fs = 1000.0
        >>> t = np.arange(2000) / fs
        >>> x = np.sin(2 * np.pi * 125.0 * t) + 0.1 * rng.standard_normal((2, t.size))
        >>> win = scipy.signal.windows.hann(128, sym=False)
        >>> SFT = vantel.ShortTimeFFT(win, hop=64, fs=fs, scale_to="psd")
        >>> Sxx = SFT.spectrogram(x, detr="constant")
        >>> Sxx.shape, Sxx.dtype
        ((2, 65, 33), dtype('float64'))
        >>> float(SFT.f[np.argmax(Sxx[0, :, 10])])
        125.0
        >>> reference = scipy.signal.ShortTimeFFT(win, hop=64, fs=fs, scale_to="psd")
        >>> bool(np.allclose(Sxx, reference.spectrogram(x, detr="constant")))
        True
        """
        if (y is None or y is x) and self._engine_takes(detr, padding):
            return self._rows(x, detr, p0, p1, k_offset, axis, "power")
        return super().spectrogram(x, y, detr, p0=p0, p1=p1, k_offset=k_offset, padding=padding, axis=axis)

    def istft(self, S, k0=0, k1=None, *, f_axis=-2, t_axis=-1):
        """SciPy's ``istft``: the signal from samples k0 to k1 - 1 of the
        slices in S, each inverted, multiplied by the dual window and added
        where it lies; on the engine unless the dual window is complex.

        See Also
        --------
        vantel.istft : SciPy's older inverse function, on FFTW.
        scipy.signal.ShortTimeFFT.istft : The method this one computes.

        Examples
        --------
        The transform of noise and back, whole or in part:

        >>> import numpy as np
        >>> import scipy.signal
        >>> import vantel
        >>> rng = np.random.default_rng(0)
        >>> x = rng.standard_normal(1000)
        >>> win = scipy.signal.windows.hann(64, sym=False)
        >>> SFT = vantel.ShortTimeFFT(win, hop=16, fs=100.0)
        >>> Sx = SFT.stft(x)
        >>> y = SFT.istft(Sx, k1=x.size)
        >>> y.shape, bool(np.allclose(y, x))
        ((1000,), True)
        >>> bool(np.allclose(SFT.istft(Sx, k0=100, k1=200), x[100:200]))
        True
        >>> reference = scipy.signal.ShortTimeFFT(win, hop=16, fs=100.0)
        >>> bool(np.allclose(y, reference.istft(Sx, k1=x.size)))
        True
        """
        if f_axis == t_axis:
            raise ValueError(f"{f_axis=} may not be equal to {t_axis=}!")
        if S.shape[f_axis] != self.f_pts:
            raise ValueError(f"{S.shape[f_axis]=} must be equal to {self.f_pts=} ({S.shape=})!")
        n_min = self.m_num - self.m_num_mid
        if not (S.shape[t_axis] >= (q_num := self.p_num(n_min))):
            raise ValueError(f"{S.shape[t_axis]=} needs to have at least {q_num} slices ({S.shape=})!")
        if t_axis != S.ndim - 1 or f_axis != S.ndim - 2:
            t_axis = S.ndim + t_axis if t_axis < 0 else t_axis
            f_axis = S.ndim + f_axis if f_axis < 0 else f_axis
            S = np.moveaxis(S, (f_axis, t_axis), (-2, -1))
        q_max = S.shape[-1] + self.p_min
        k_max = (q_max - 1) * self.hop + self.m_num - self.m_num_mid
        k1 = k_max if k1 is None else k1
        if not (self.k_min <= k0 < k1 <= k_max):
            raise ValueError(f"({self.k_min=}) <= ({k0=}) < ({k1=}) <= ({k_max=}) is false!")
        if not (num_pts := k1 - k0) >= n_min:
            raise ValueError(f"({k1=}) - ({k0=}) = {num_pts} has to be at least the half the window length "
                             f"{n_min}!")
        q0 = k0 // self.hop + self.p_min if k0 >= 0 else k0 // self.hop
        q1 = min(self.p_max(k1), q_max)
        if np.iscomplexobj(self.dual_win) or q0 < self.p_min or np.asarray(S).dtype == np.clongdouble:
            # SciPy's method, on the slices already moved last (its axes said so).
            return super().istft(S, k0, k1, f_axis=S.ndim - 2, t_axis=S.ndim - 1) if S.ndim > 2 else \
                super().istft(S, k0, k1)
        S = np.asarray(S, dtype=np.complex128)
        factor = ()
        if self.fft_mode == "centered":
            S = np.fft.ifftshift(S, axes=-2)
        elif self.fft_mode == "onesided2X":
            factor = np.ones(self.f_pts)
            factor[1:-1 if self.mfft % 2 == 0 else None] = 1 / (np.sqrt(2) if self.scaling == "psd" else 2)
        # SciPy's roll of each inverse by the phase shift.
        roll = 0 if self.phase_shift is None else (self.phase_shift + self.m_num_mid) % self.m_num
        # Slice q (column q - p_min) begins at sample q * hop - m_num_mid; the result at k0.
        x, _ = overlap_add(S, nperseg=self.m_num, step=self.hop, nfft=self.mfft, real=self.onesided_fft,
                           window=np.asarray(self.dual_win, dtype=np.float64) / self.mfft, factor=factor, roll=roll,
                           first=q0 - self.p_min, last=q1 - self.p_min,
                           offset=k0 + self.m_num_mid - self.p_min * self.hop, length=k1 - k0,
                           threads=self._threads)
        if x.ndim > 1:
            x = np.moveaxis(x, -1, f_axis if f_axis < x.ndim else t_axis)
        return x

    def _rows(self, x, detr, p0, p1, k_offset, axis, rows):
        """Slices p0 .. p1 - 1 of x as SciPy's stft_detrend (complex rows) or
        spectrogram (power rows) computes them, with SciPy's checks."""
        x = np.asarray(x)
        if self.onesided_fft and np.iscomplexobj(x):
            raise ValueError(f"Complex-valued `x` not allowed for {self.fft_mode=}'! "
                             "Set property `fft_mode` to 'twosided' or 'centered'.")
        n = x.shape[axis]
        if not (n >= (m2p := self.m_num - self.m_num_mid)):
            e_str = f"{len(x)=}" if x.ndim == 1 else f"of {axis=} of {x.shape}"
            raise ValueError(f"{e_str} must be >= ceil(m_num/2) = {m2p}!")
        p0, p1 = self.p_range(n, p0, p1)
        signals = prepare(x, None, axis)
        dtype = np.dtype(np.complex128 if signals.complex_samples else np.float64)
        (view,) = signals.engine_views(dtype)
        onesided = self.fft_mode in ("onesided", "onesided2X")
        factor = np.ones(self.f_pts)
        if self.fft_mode == "onesided2X":
            # SciPy doubles the folded bins' power (psd) or magnitude.
            fac = np.sqrt(2) if self.scaling == "psd" else 2.0
            factor[1:-1 if self.mfft % 2 == 0 else None] = fac * fac if rows == "power" else fac
        # Slices hop apart: noverlap is m_num - hop (negative for gaps between them).
        settings = ShortTime(np.ascontiguousarray(self.win, dtype=np.float64), self.m_num, self.m_num - self.hop,
                             self.mfft, onesided, self.f, detr or "none", rows, factor, self._threads,
                             self._rotation(len(factor)) if rows == "complex" else None)
        count = p1 - p0
        out = settings.new_rows(signals.outer, count, view.dtype)
        _slices(settings, view, out, p0 * self.hop - self.m_num_mid + k_offset, count)
        if self.fft_mode == "centered":
            out = np.fft.fftshift(out, axes=-2)
        if x.ndim > 1:
            return np.moveaxis(out, -2, axis if axis >= 0 else axis - 1)
        return out

    def _rotation(self, frequencies: int):
        """SciPy rolls each zero-padded slice left by p_s samples before its
        transform; the transform of the roll is bin b's value times
        exp(2j pi b p_s / mfft) (bins in FFT order). None without a shift."""
        if self.phase_shift is None:
            return None
        shift = (self.phase_shift + self.m_num_mid) % self.m_num
        if shift == 0:
            return None
        # b * shift reduced modulo mfft in integers: the angle stays exact for long transforms.
        turns = (np.arange(frequencies, dtype=np.int64) * shift) % self.mfft
        rotation = np.exp(2j * np.pi * turns / self.mfft)
        # Quarter turns exactly (np.exp(1j * pi) is -1 + 1.2e-16j): SciPy's roll
        # moves samples and leaves a zero exactly zero, and so do these.
        quarter = (4 * turns) % self.mfft == 0
        rotation[quarter] = np.array([1, 1j, -1, -1j])[(4 * turns[quarter]) // self.mfft]
        return rotation


def _slices(settings: ShortTime, view, out, start: int, count: int) -> None:
    """The `count` slices hop apart from sample `start` (negative: before
    the signal) of view, zeros outside it, into out: the slices that begin
    before the signal from a small zero-padded copy of its head, the others
    in place."""
    hop = settings.step
    head = min(count, -(start // hop)) if start < 0 else 0
    if head:
        end = start + (head - 1) * hop + settings.nperseg
        padded = np.concatenate([np.zeros(view.shape[:-1] + (-start,), view.dtype), view[..., :max(0, end)]],
                                axis=-1)
        settings.fill(padded, out, head, 0)
    first = start + head * hop
    if head < count:
        if first >= view.shape[-1]:
            out[..., head:] = 0  # slices wholly past the end see only zeros
        else:
            settings.fill(view[..., first:], out, count - head, head)
