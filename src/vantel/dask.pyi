# Types of vantel.dask's public functions: the spectra come back as lazy dask
# arrays, and average has no "median" (a reduction over chunks cannot give one).
from typing import Literal, overload

import numpy as np
from dask.array import Array
from numpy.typing import ArrayLike, NDArray

from . import _Window

__all__ = ["welch", "csd", "coherence"]

_Detrend = Literal["constant", "linear"] | Literal[False]
_Average = Literal["mean", "max", "min"]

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
) -> tuple[NDArray[np.float64], Array]: ...
