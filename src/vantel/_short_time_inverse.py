"""vantel.istft: SciPy's inverse short-time transform on the engine's
overlap-add, and the overlap-add that ShortTimeFFT.istft shares with it.

The arguments, messages, the NOLA warning, shapes and dtypes are those of
``scipy.signal.istft``. The flow: arguments checked once -> the transform
viewed as (channels, bins, columns) in place, whatever its axes' order -> the
engine inverts every column, windows it and adds it into the output, and
divides by the summed squared window -> the time axis moved back.
"""

from __future__ import annotations

import math
import warnings

import numpy as np

from . import _engine
from ._checks import threads_of, _within_fftw
from ._docstrings import filled

__all__ = ["istft", "nfft_and_overlap", "overlap_add"]


def overlap_add(columns, *, nperseg, step, nfft, real, window, weights=(), factor=(), roll=0, first=0, last=None,
                offset=0, length, threads):
    """Columns first .. last - 1 of `columns` (outer + (bins, columns),
    complex64 or complex128, any strides) inverted, windowed and added into
    a new array outer + (length,) of their precision: column k from sample
    k * step - offset. With `weights`, each sample is divided by its columns'
    summed weights (where above 1e-10). Returns (samples, how many sums were
    not above)."""
    outer, (rows, count) = columns.shape[:-2], columns.shape[-2:]
    channels = math.prod(outer)
    z = columns.reshape((channels, rows, count))
    dtype = np.finfo(z.dtype).dtype if real else z.dtype
    out = np.empty((channels, length), dtype)
    tiny = _engine.overlap_add(z, out, nperseg=nperseg, step=step, nfft=nfft, complex_samples=not real, roll=roll,
                              window=window, weights=weights, factor=factor, first=first,
                              last=count if last is None else last, offset=offset, threads=threads)
    return out.reshape(outer + (length,)), tiny


def nfft_and_overlap(nperseg: int, nfft, noverlap, default_nfft: int) -> tuple[int, int]:
    """(nfft, noverlap) checked against nperseg as SciPy's short-time
    functions check them, in their order and words; then nfft against the
    longest transform FFTW takes, before anything of its length is made."""
    if nfft is None:
        nfft = default_nfft
    elif nfft < nperseg:
        raise ValueError("nfft must be greater than or equal to nperseg.")
    else:
        nfft = int(nfft)
    _within_fftw("nfft", nfft)
    noverlap = nperseg // 2 if noverlap is None else int(noverlap)
    if noverlap >= nperseg:
        raise ValueError("noverlap must be less than nperseg.")
    return nfft, noverlap


def _scipy_istft():
    # SciPy's own function, even when a caller has put ours into scipy.signal.
    from scipy.signal._spectral_py import istft

    return istft


@filled(cites=("GRIFFIN_LIM",))
def istft(Zxx, fs=1.0, window="hann", nperseg=None, noverlap=None, nfft=None, input_onesided=True, boundary=True,
          time_axis=-1, freq_axis=-2, scaling="spectrum", *, threads=None):
    """Perform the inverse Short Time Fourier transform.

    The same as ``scipy.signal.istft`` (arguments, results, dtypes, the
    warning when the window fails the NOLA condition, and errors), on FFTW
    and on several cores: each segment is inverted, windowed and added into
    the output where it lies, and every output sample is written once.
    Transforms of extended precision (complex256) and complex windows run
    SciPy's function.

    Parameters
    ----------
    Zxx : array_like
        STFT of the signal to be reconstructed.
    fs : float, optional
        Sampling frequency of the time series. Defaults to 1.0.
    window : str or tuple or array_like, optional
        The window used for the STFT: a string or tuple for
        ``scipy.signal.get_window``, or an array of nperseg values. Defaults
        to a Hann window.
    nperseg : int, optional
        Samples per segment; by default the length the frequency axis implies
        (``2 * (len - 1)`` for a one-sided transform).
    noverlap : int, optional
        Samples by which segments overlap; ``nperseg // 2`` if None.
    nfft : int, optional
        FFT length used for the STFT; by default as SciPy derives it.
    input_onesided : bool, optional
        Whether the frequency axis holds a one-sided (real signal) transform,
        inverted to real samples. Defaults to True.
    boundary : bool, optional
        Whether the STFT extended the signal at both ends (its ``boundary``
        other than None): the extension is removed. Defaults to True.
    time_axis : int, optional
        Axis of the segments. Defaults to the last.
    freq_axis : int, optional
        Axis of the frequencies. Defaults to the second last.
    scaling : {'spectrum', 'psd'}
        The scaling the STFT was made with. Defaults to 'spectrum'.
    {THREADS}

    Returns
    -------
    t : ndarray
        Array of output data times.
    x : ndarray
        iSTFT of Zxx.

    See Also
    --------
    stft : The forward transform.
    ShortTimeFFT.istft : The inverse of SciPy's short-time class.
    scipy.signal.istft : The function this one computes.

    Notes
    -----
    The signal is the least-squares estimate of Griffin and Lim [1]_: the
    overlap-added windowed inverses divided by the summed squared windows.
    It is exact when those sums never vanish (the NOLA condition).

    {REFERENCES}

    Examples
    --------
    The transform of two channels of noise, and back:

    >>> import numpy as np
    >>> import scipy.signal
    >>> import vantel
    >>> rng = np.random.default_rng(0)
    >>> x = rng.standard_normal((2, 1000))
    >>> f, t, zxx = vantel.stft(x, fs=100.0, nperseg=64)
    >>> zxx.shape
    (2, 33, 33)
    >>> t_out, y = vantel.istft(zxx, fs=100.0, nperseg=64)
    >>> y.shape, float(t_out[1])
    ((2, 1024), 0.01)
    >>> bool(np.allclose(y[:, :1000], x))
    True

    SciPy's function gives the same samples:

    >>> bool(np.allclose(y, scipy.signal.istft(zxx, fs=100.0, nperseg=64)[1]))
    True

    Segments of a Hann window that do not overlap leave every segment's first
    sample with no weight: that cannot be inverted, and is warned about.

    >>> import warnings
    >>> with warnings.catch_warnings(record=True) as caught:
    ...     warnings.simplefilter("always")
    ...     _ = vantel.istft(zxx, nperseg=64, noverlap=0)
    >>> [str(w.message) for w in caught]
    ['NOLA condition failed, STFT may not be invertible.']
    """
    Zxx = np.asarray(Zxx)
    given = (window, nperseg, noverlap, nfft, input_onesided, boundary, time_axis, freq_axis, scaling)
    if not np.iscomplexobj(Zxx):
        Zxx = Zxx + 0j  # SciPy's promotion (it adds 0j always; a complex input needs no copy)
    if Zxx.dtype not in (np.complex64, np.complex128) or (
            not isinstance(window, (str, tuple)) and np.iscomplexobj(window)):
        return _scipy_istft()(Zxx, fs, *given)
    threads = threads_of(threads)
    freq_axis, time_axis = int(freq_axis), int(time_axis)
    if Zxx.ndim < 2:
        raise ValueError("Input stft must be at least 2d!")
    if freq_axis == time_axis:
        raise ValueError("Must specify differing time and frequency axes!")
    nseg = Zxx.shape[time_axis]
    n_default = 2 * (Zxx.shape[freq_axis] - 1) if input_onesided else Zxx.shape[freq_axis]
    if nperseg is None:
        nperseg = n_default
    else:
        nperseg = int(nperseg)
        if nperseg < 1:
            raise ValueError("nperseg must be a positive integer")
    nfft, noverlap = nfft_and_overlap(nperseg, nfft, noverlap,
                                      nperseg if input_onesided and nperseg == n_default + 1 else n_default)
    if nseg == 0 or nfft < nperseg:
        # No segments, or a frequency axis too short for nperseg (the nfft it
        # implies is shorter, even empty): SciPy's own function gives its
        # empty result, its broadcast or its error.
        return _scipy_istft()(Zxx, fs, *given)
    step = nperseg - noverlap
    if time_axis != Zxx.ndim - 1 or freq_axis != Zxx.ndim - 2:
        freq_axis %= Zxx.ndim
        time_axis %= Zxx.ndim
        outer = [a for a in range(Zxx.ndim) if a not in (freq_axis, time_axis)]
        Zxx = np.transpose(Zxx, outer + [freq_axis, time_axis])
    if isinstance(window, str) or type(window) is tuple:
        from scipy.signal import get_window

        win = get_window(window, nperseg)
    else:
        win = np.asarray(window)
        if len(win.shape) != 1:
            raise ValueError("window must be 1-D")
        if win.shape[0] != nperseg:
            raise ValueError(f"window must have length of {nperseg}")
    real = np.float32 if Zxx.dtype == np.complex64 else np.float64
    win = win.astype(real) if np.result_type(win, real) != real else win
    out_dtype = Zxx.dtype
    if Zxx.dtype == np.complex64:
        # Single-precision transforms are inverted in double precision and the result rounded: as
        # accurate as SciPy's ShortTimeFFT.istft, which SciPy's tests compare with this.
        Zxx = Zxx.astype(np.complex128)
    if scaling == "spectrum":
        gain = float(win.sum())
    elif scaling == "psd":
        gain = float(np.sqrt(fs * sum(win**2)))
    else:
        raise ValueError(f"Parameter {scaling=} not in ['spectrum', 'psd']!")
    # The norm's weights squared in the output's precision, as SciPy's are.
    weights = (win * win).astype(np.float64)
    win = win.astype(np.float64)
    full = nperseg + (nseg - 1) * step
    if full < 0:
        np.zeros(full)  # SciPy's output of a negative length, and its error
    # SciPy removes the extension by slicing [nperseg // 2 : -(nperseg // 2)].
    kept = range(full)[nperseg // 2:-(nperseg // 2)] if boundary else range(full)
    x, tiny = overlap_add(Zxx, nperseg=nperseg, step=step, nfft=nfft, real=input_onesided,
                          window=win * (gain / nfft), weights=weights, offset=kept.start, length=len(kept),
                          threads=threads)
    x = x.astype(np.finfo(out_dtype).dtype if input_onesided else out_dtype, copy=False)
    if tiny:
        warnings.warn("NOLA condition failed, STFT may not be invertible."
                      + (" Possibly due to missing boundary" if not boundary else ""), stacklevel=2)
    if x.ndim > 1 and time_axis != Zxx.ndim - 1:
        if freq_axis < time_axis:
            time_axis -= 1
        x = np.moveaxis(x, -1, time_axis)
    # Whole numbers as floats are exact: SciPy's values, without its int64 pass.
    time = np.arange(x.shape[0], dtype=np.float64) / float(fs)
    return time, x
