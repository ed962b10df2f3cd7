"""vantel.cwt, vantel.ricker and vantel.morlet2: the continuous wavelet
transform SciPy removed in 1.15, as SciPy 1.14 documented it, on the engine.

For each width, the wavelet of ``min(10 * width, len(data))`` points is
conjugated, reversed and convolved with the data in 'same' mode. Here that
is FFT convolution in one engine call per batch of widths: one forward
transform of the data, then per width one product with the filter's
spectrum and one inverse transform (``_filter_bank``).
"""

from __future__ import annotations

import warnings

import numpy as np

from . import _filter_bank
from ._checks import threads_of
from ._signals import engine_array
from ._docstrings import filled

__all__ = ["cwt", "ricker", "morlet2"]

_ENGINE_DTYPES = {np.dtype(np.float32), np.dtype(np.float64), np.dtype(np.complex64), np.dtype(np.complex128)}


@filled(cites=("TORRENCE_COMPO",))
def ricker(points, a):
    """Return a Ricker wavelet, also known as the "Mexican hat wavelet".

    It models the function ``A * (1 - (x/a)**2) * exp(-0.5*(x/a)**2)``,
    where ``A = 2/(sqrt(3*a)*(pi**0.25))``, as ``scipy.signal.ricker`` did
    (removed in SciPy 1.15).

    Parameters
    ----------
    points : int
        Number of points in `vector`. Will be centered around 0.
    a : scalar
        Width parameter of the wavelet.

    Returns
    -------
    vector : (N,) ndarray
        Array of length `points` in shape of ricker curve.

    See Also
    --------
    cwt : The continuous wavelet transform with this wavelet.
    morlet2 : The complex Morlet wavelet.

    Notes
    -----
    The second derivative of a Gaussian, negated: the wavelet "DOG, m = 2"
    of Torrence and Compo [1]_, normalised to unit energy.

    {REFERENCES}

    Examples
    --------
    >>> import numpy as np
    >>> import vantel
    >>> vec = vantel.ricker(100, 4.0)
    >>> len(vec)
    100
    >>> round(float(np.sum(vec**2)), 6)
    1.0
    >>> vantel.ricker(7, 1.0).round(3)
    array([-0.077, -0.352,  0.   ,  0.867,  0.   , -0.352, -0.077])
    """
    A = 2 / (np.sqrt(3 * a) * (np.pi**0.25))
    wsq = a**2
    vec = np.arange(0, points) - (points - 1.0) / 2
    xsq = vec**2
    mod = 1 - xsq / wsq
    gauss = np.exp(-xsq / (2 * wsq))
    return A * mod * gauss


@filled(cites=("TORRENCE_COMPO",))
def morlet2(M, s, w=5.0):
    """Complex Morlet wavelet, designed to work with `cwt`.

    Returns the complete version of morlet wavelet, normalised according to
    `s`::

        exp(1j*w*x/s) * exp(-0.5*(x/s)**2) * pi**(-0.25) * sqrt(1/s)

    as ``scipy.signal.morlet2`` did (removed in SciPy 1.15).

    Parameters
    ----------
    M : int
        Length of the wavelet.
    s : float
        Width parameter of the wavelet.
    w : float, optional
        Omega0. Default is 5.

    Returns
    -------
    morlet : (M,) ndarray

    Notes
    -----
    The fundamental frequency of this wavelet in Hz is ``f = w*fs / (2*s*np.pi)``
    where ``fs`` is the sampling rate and `s` the width parameter; so the
    width for a frequency ``f`` is ``s = w*fs / (2*f*np.pi)``.

    See Also
    --------
    cwt : The continuous wavelet transform with this wavelet.
    ricker : The Ricker (Mexican hat) wavelet.
    vantel.mne.tfr_array_morlet : MNE's Morlet transform of epochs.

    {REFERENCES}

    Examples
    --------
    The Morlet wavelet of Torrence and Compo [1]_, of unit energy:

    >>> import numpy as np
    >>> import vantel
    >>> wavelet = vantel.morlet2(100, 10.0, w=6.0)
    >>> wavelet.shape, wavelet.dtype
    ((100,), dtype('complex128'))
    >>> round(float(np.sum(np.abs(wavelet) ** 2)), 6)
    1.0
    """
    x = np.arange(0, M) - (M - 1.0) / 2
    x = x / s
    wavelet = np.exp(1j * w * x) * np.exp(-0.5 * x**2) * np.pi ** (-0.25)
    return np.sqrt(1 / s) * wavelet


@filled(cites=("TORRENCE_COMPO",))
def cwt(data, wavelet, widths, dtype=None, *, threads=1, **kwargs):
    """Continuous wavelet transform, as ``scipy.signal.cwt`` computed it
    (removed in SciPy 1.15), by FFT convolution on the engine.

    For each width, ``wavelet(min(10 * width, len(data)), width, **kwargs)``
    is conjugated, reversed and convolved with `data` in 'same' mode (the
    output centred on the full convolution).

    Parameters
    ----------
    data : (N,) ndarray
        Data on which to perform the transform.
    wavelet : function
        Wavelet function, which takes 2 arguments, the number of points of
        the returned vector and a width parameter (and `kwargs`). See
        `ricker` and `morlet2`.
    widths : (M,) sequence
        Widths to use for transform; each positive and finite.
    dtype : data-type, optional
        The desired data type of output. Defaults to ``float64`` if the
        output of `wavelet` is real and ``complex128`` if it is complex.
        float32 and complex64 are computed in single precision.
    threads : int or None, keyword-only
        Threads over the widths (None: every core). Default 1.
    kwargs
        Keyword arguments passed to wavelet function.

    Returns
    -------
    cwt : (M, N) ndarray
        Will have shape of (len(widths), len(data)).

    Raises
    ------
    ValueError
        If `data` is not 1-D, or `widths` is empty, not 1-D, or holds a value
        that is not positive and finite.

    See Also
    --------
    ricker, morlet2 : Wavelets to transform with.
    vantel.dask.cwt : The transform of a long signal in a dask array.
    vantel.mne.tfr_array_morlet : MNE's Morlet transform of epochs.

    Notes
    -----
    The transform of Torrence and Compo [1]_, computed as SciPy computed it:
    in 'same' mode, with the wavelet's own normalisation.

    {REFERENCES}

    Examples
    --------
    >>> import numpy as np
    >>> import vantel
    >>> t = np.linspace(-1, 1, 200, endpoint=False)
    >>> sig = np.cos(2 * np.pi * 7 * t) + np.real(np.exp(-7 * (t - 0.4) ** 2) * np.exp(1j * 2 * np.pi * 2 * (t - 0.4)))
    >>> widths = np.arange(1, 31)
    >>> cwtmatr = vantel.cwt(sig, vantel.ricker, widths)
    >>> cwtmatr.shape
    (30, 200)
    >>> vantel.cwt(sig, vantel.morlet2, widths, w=6.0, threads=2).dtype
    dtype('complex128')

    A Morlet scalogram of a 10 Hz burst at 5 s, with the width of each
    frequency from `morlet2`'s Notes: its power peaks at 10 Hz and 5 s.

    >>> fs = 100.0
    >>> t = np.arange(1000) / fs
    >>> burst = np.sin(2 * np.pi * 10.0 * t) * np.exp(-((t - 5.0) ** 2))
    >>> freqs = np.array([5.0, 10.0, 20.0])
    >>> widths = 6.0 * fs / (2 * np.pi * freqs)
    >>> power = np.abs(vantel.cwt(burst, vantel.morlet2, widths, w=6.0)) ** 2
    >>> row, column = np.unravel_index(np.argmax(power), power.shape)
    >>> float(freqs[row]), float(t[column])
    (10.0, 5.01)
    """
    data = np.asarray(data)
    if data.ndim != 1:
        raise ValueError(f"data must be one signal (1-D), got an array of shape {data.shape}")
    check_widths(widths)
    threads = threads_of(threads)
    dtype = output_dtype(wavelet, widths, dtype, kwargs)
    out = np.empty((len(widths), len(data)), dtype=dtype)
    if len(data) == 0:
        return out
    transform(engine_signal(data, dtype), wavelets_of(wavelet, widths, len(data), kwargs), out, threads)
    return out


def check_widths(widths):
    values = np.asarray(widths)
    if values.ndim != 1 or values.size == 0:
        raise ValueError(f"widths must be a non-empty 1-D sequence, got shape {values.shape}")
    if not np.isrealobj(values) or not np.all(np.isfinite(values)) or np.any(values <= 0):
        raise ValueError(f"widths must be positive and finite, got {widths!r}")


def output_dtype(wavelet, widths, dtype, kwargs):
    """SciPy's default: complex128 for a complex wavelet, float64 otherwise."""
    if dtype is None:
        dtype = np.complex128 if np.asarray(wavelet(1, widths[0], **kwargs)).dtype.char in "FDG" else np.float64
    return np.dtype(dtype)


def engine_signal(data, dtype):
    """The data in the engine's dtype: the output's precision (single for
    float32 and complex64, double otherwise), complex if the data are."""
    precision = np.float32 if dtype in (np.dtype(np.float32), np.dtype(np.complex64)) else np.float64
    return engine_array(np.asarray(data), np.result_type(precision, np.complex64) if np.iscomplexobj(data)
                        else precision)


def wavelets_of(wavelet, widths, n, kwargs):
    """Each width's filter: the wavelet of min(10 * width, n) points,
    conjugated and reversed (SciPy's arguments, values kept as given)."""
    for width in widths:
        points = np.min([10 * width, n])
        taps = np.asarray(wavelet(points, width, **kwargs))
        if taps.ndim != 1 or taps.size == 0:
            raise ValueError(f"the wavelet of width {width!r} must be a non-empty 1-D array, got shape {taps.shape}")
        yield np.conj(taps[::-1])


def transform(signal, filters, out, threads, start=0):
    """Convolutions of the signal with each filter into the rows of out, in
    batches of filters: columns from the signal's sample `start` on."""
    n = out.shape[1]
    x3 = signal[None, None, :]
    complex_out = out.dtype.kind == "c"
    direct = out.dtype in _ENGINE_DTYPES
    warned = False
    row = 0
    batch, held = [], 0
    pending = iter(filters)
    while True:
        h = next(pending, None)
        if h is not None:
            batch.append(h)
            held += len(h)
        nfft_guess = _filter_bank.fast_length(len(signal))
        if batch and (h is None or held >= _filter_bank.batch_taps(threads, nfft_guess)):
            complex_result = signal.dtype.kind == "c" or any(np.iscomplexobj(b) and b.imag.any() for b in batch)
            if complex_result and not complex_out and not warned:
                warnings.warn("Casting complex values to real discards the imaginary part", np.exceptions.ComplexWarning,
                              stacklevel=3)
                warned = True
            mode = "complex" if complex_out else "real"
            target = out[row:row + len(batch)]
            if not direct:
                work = np.complex128 if complex_out else np.float64
                target = np.empty((len(batch), n), work)
            _filter_bank.convolve(x3, batch, output=mode, start=start, columns=n, rows=target[None, None],
                                  threads=threads)
            if not direct:
                out[row:row + len(batch)] = target
            row += len(batch)
            batch, held = [], 0
        if h is None:
            return
