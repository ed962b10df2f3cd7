from typing import Any, Literal, overload

import numpy as np
from numpy.typing import ArrayLike, NDArray

__all__ = ["psd_array_welch", "psd_array_multitaper", "tfr_array_morlet", "tfr_array_multitaper"]

def psd_array_welch(
    x: ArrayLike,
    sfreq: float,
    fmin: float = 0,
    fmax: float = ...,
    n_fft: int = 256,
    n_overlap: int = 0,
    n_per_seg: int | None = None,
    n_jobs: int | None = None,
    average: Literal["mean", "median", False] | None = "mean",
    window: str | tuple[Any, ...] | ArrayLike = "hamming",
    remove_dc: bool = True,
    *,
    output: Literal["power", "complex"] = "power",
    verbose: bool | str | int | None = None,
) -> tuple[NDArray[Any], NDArray[np.float64]]: ...
@overload
def psd_array_multitaper(
    x: ArrayLike,
    sfreq: float,
    fmin: float = 0.0,
    fmax: float = ...,
    bandwidth: float | None = None,
    adaptive: bool = False,
    low_bias: bool = True,
    normalization: Literal["length", "full"] = "length",
    remove_dc: bool = True,
    output: Literal["power"] = "power",
    n_jobs: int | None = None,
    *,
    max_iter: int = 150,
    verbose: bool | str | int | None = None,
) -> tuple[NDArray[np.float64], NDArray[np.float64]]: ...
@overload
def psd_array_multitaper(
    x: ArrayLike,
    sfreq: float,
    fmin: float = 0.0,
    fmax: float = ...,
    bandwidth: float | None = None,
    adaptive: bool = False,
    low_bias: bool = True,
    normalization: Literal["length", "full"] = "length",
    remove_dc: bool = True,
    *,
    output: Literal["complex"],
    n_jobs: int | None = None,
    max_iter: int = 150,
    verbose: bool | str | int | None = None,
) -> tuple[NDArray[np.complex128], NDArray[np.float64], NDArray[np.float64]]: ...

def tfr_array_morlet(
    data: ArrayLike,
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
) -> NDArray[Any]: ...
def tfr_array_multitaper(
    data: ArrayLike,
    sfreq: float,
    freqs: ArrayLike,
    n_cycles: float | ArrayLike = 7.0,
    zero_mean: bool = True,
    time_bandwidth: float = 4.0,
    use_fft: bool = True,
    decim: int | slice = 1,
    output: Literal["complex", "power", "phase", "avg_power", "itc", "avg_power_itc"] = "complex",
    n_jobs: int | None = None,
    *,
    return_weights: bool = False,
    verbose: bool | str | int | None = None,
) -> NDArray[Any] | tuple[NDArray[Any], NDArray[np.float64]]: ...
def check_lengths(wavelets: list[NDArray[np.complex128]], n_times: int, use_fft: bool) -> None: ...
