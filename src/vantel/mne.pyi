from typing import Any, Literal

import numpy as np
from numpy.typing import ArrayLike, NDArray

__all__ = ["tfr_array_morlet"]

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
def check_lengths(wavelets: list[NDArray[np.complex128]], n_times: int, use_fft: bool) -> None: ...
