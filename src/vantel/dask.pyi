# Types of vantel.dask's public functions: the spectra come back as lazy dask
# arrays, average has no "median" (a reduction over chunks cannot give one),
# and welch's detrend no function (spectrogram's and stft's may have one: each
# task calls it on its own segments).
from typing import Any, Callable, Literal, overload

import numpy as np
from dask.array import Array
from numpy.typing import ArrayLike, NDArray

from . import _NanPolicy, _Window

__all__ = ["welch", "csd", "coherence", "spectrogram", "stft"]

_Detrend = Literal["constant", "linear"] | Literal[False]
_Average = Literal["mean", "max", "min"]
_ShortTimeDetrend = _Detrend | Callable[[NDArray[Any]], NDArray[Any]]
_Mode = Literal["psd", "complex", "magnitude", "angle", "phase"]

@overload
def welch(
    x: Array | ArrayLike,
    fs: float = 1.0,
    window: _Window = "hann",
    nperseg: int | None = None,
    noverlap: int | None = None,
    nfft: int | None = None,
    detrend: _Detrend = "constant",
    return_onesided: bool = True,
    scaling: Literal["density", "spectrum"] = "density",
    axis: int = -1,
    average: _Average = "mean",
    *,
    threads: int | None = 1,
    confidence: None = None,
    nan_policy: _NanPolicy = "propagate",
) -> tuple[NDArray[np.float64], Array]: ...
@overload
def welch(
    x: Array | ArrayLike,
    fs: float = 1.0,
    window: _Window = "hann",
    nperseg: int | None = None,
    noverlap: int | None = None,
    nfft: int | None = None,
    detrend: _Detrend = "constant",
    return_onesided: bool = True,
    scaling: Literal["density", "spectrum"] = "density",
    axis: int = -1,
    average: _Average = "mean",
    *,
    threads: int | None = 1,
    confidence: float,
    nan_policy: _NanPolicy = "propagate",
) -> tuple[NDArray[np.float64], Array, tuple[Array, Array]]: ...
def csd(
    x: Array | ArrayLike,
    y: Array | ArrayLike,
    fs: float = 1.0,
    window: _Window = "hann",
    nperseg: int | None = None,
    noverlap: int | None = None,
    nfft: int | None = None,
    detrend: _Detrend = "constant",
    return_onesided: bool = True,
    scaling: Literal["density", "spectrum"] = "density",
    axis: int = -1,
    average: _Average = "mean",
    *,
    threads: int | None = 1,
    nan_policy: _NanPolicy = "propagate",
) -> tuple[NDArray[np.float64], Array]: ...
def coherence(
    x: Array | ArrayLike,
    y: Array | ArrayLike,
    fs: float = 1.0,
    window: _Window = "hann",
    nperseg: int | None = None,
    noverlap: int | None = None,
    nfft: int | None = None,
    detrend: _Detrend = "constant",
    axis: int = -1,
    *,
    threads: int | None = 1,
    nan_policy: _NanPolicy = "propagate",
) -> tuple[NDArray[np.float64], Array]: ...
def spectrogram(
    x: Array | ArrayLike,
    fs: float = 1.0,
    window: _Window = ("tukey", 0.25),
    nperseg: int | None = None,
    noverlap: int | None = None,
    nfft: int | None = None,
    detrend: _ShortTimeDetrend = "constant",
    return_onesided: bool = True,
    scaling: Literal["density", "spectrum"] = "density",
    axis: int = -1,
    mode: _Mode = "psd",
    *,
    threads: int | None = 1,
    nan_policy: _NanPolicy = "propagate",
) -> tuple[NDArray[np.float64], NDArray[np.float64], Array]: ...
def stft(
    x: Array | ArrayLike,
    fs: float = 1.0,
    window: _Window = "hann",
    nperseg: int = 256,
    noverlap: int | None = None,
    nfft: int | None = None,
    detrend: _ShortTimeDetrend = False,
    return_onesided: bool = True,
    boundary: Literal["even", "odd", "constant", "zeros"] | None = "zeros",
    padded: bool = True,
    axis: int = -1,
    scaling: Literal["spectrum", "psd"] = "spectrum",
    *,
    threads: int | None = 1,
) -> tuple[NDArray[np.float64], NDArray[np.float64], Array]: ...

# Wavelet transforms, chunked along time as the input.
__all__ += ["cwt", "tfr_array_morlet"]

def cwt(
    data: Array | ArrayLike,
    wavelet: Callable[..., ArrayLike],
    widths: ArrayLike,
    dtype: Any = None,
    *,
    threads: int | None = 1,
    **kwargs: Any,
) -> Array: ...
def tfr_array_morlet(
    data: Array | ArrayLike,
    sfreq: float,
    freqs: ArrayLike,
    n_cycles: float | ArrayLike = 7.0,
    zero_mean: bool = True,
    use_fft: bool = True,
    decim: int | slice = 1,
    output: Literal["complex", "power", "phase", "avg_power", "itc", "avg_power_itc"] = "complex",
    n_jobs: int | None = None,
    *,
    verbose: bool | str | int | None = None,
) -> Array: ...
