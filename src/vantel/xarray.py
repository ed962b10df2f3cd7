"""vantel.xarray: vantel's spectra of labelled arrays.

Importing this module registers an accessor ``.vantel`` on every
``xarray.DataArray``::

    import vantel.xarray
    psd = recording.vantel.welch(dim="time", nperseg=1024)
    coh = left.vantel.coherence(right, dim="time")

Each method takes the time dimension ``dim`` (the only one of a 1-D array, or
``"time"`` when there is one, by default) and the arguments of the function of
the same name in ``vantel``. ``fs`` comes from the coordinate of ``dim``:
numbers count seconds, ``datetime64`` and ``timedelta64`` values are converted,
and the rate is rounded to the precision the coordinate carries. A coordinate
that is not evenly spaced (to within its own resolution: a nanosecond, or the
last bits of epoch seconds) is refused, and so is an ``fs`` that disagrees
with it; a dimension without a coordinate takes ``fs`` as given (1.0 by
default). ``csd`` and ``coherence`` pair the two arrays' samples by their
time labels, as xarray's arithmetic does (an inner join).

The result is a DataArray: ``frequency`` (in Hz) replaces ``dim`` in place,
every other dimension and every coordinate that does not lie along ``dim``
is kept, and ``attrs["units"]`` follows from the input's (``"V"`` gives
``"V**2/Hz"`` for a density, ``"V**2"`` for a spectrum, ``"1"`` for a
coherence); a ``long_name`` is kept with the quantity named ("power
spectral density of ..."). With ``confidence``, ``welch`` returns ``(Pxx, (lower, upper))``.
A DataArray backed by dask stays lazy: its spectrum is computed by
``vantel.dask``'s function of the same name.

``spectrogram`` and ``multitaper`` are offered when ``vantel`` has them; a
spectrogram has ``frequency`` and ``time`` in place of ``dim``, the times being
the segments' centres on the original coordinate.
"""

from __future__ import annotations

import re



def _xarray():
    try:
        import xarray
    except ImportError as error:  # pragma: no cover - depends on the installation
        raise ImportError(f"vantel.xarray needs xarray ({error}): install the extra with pip install "
                          f"'vantel[xarray]'") from error
    return xarray


xr = _xarray()

import numpy as np

import vantel
from ._docstrings import filled

__all__ = ["sampling_rate"]

# Spacing that differs from the mean step by more than this fraction of it,
# or by more than the coordinate's own resolution (see _resolution), is
# irregular.
_REGULAR_RTOL = 1e-6
# A name for the spectrogram's time axis while the input's time dimension still exists.
_SEGMENT_TIME = "__vantel_segment_time__"


def _seconds(values, name) -> np.ndarray:
    """The coordinate's values as float seconds (from its first, for datetimes)."""
    zone = getattr(getattr(values, "dtype", None), "tz", None)  # pandas' timezone-aware times
    if zone is not None:
        raise ValueError(f"the coordinate {name!r} holds timezone-aware times ({zone}): make them naive first, "
                         f"for example in UTC with pandas' .tz_convert(None)")
    values = np.asarray(values)
    if values.dtype.kind in "Mm":
        missing = np.flatnonzero(np.isnat(values))
        if missing.size:
            raise ValueError(f"the coordinate {name!r} holds NaT (a missing time) at index {missing[0]}"
                             f"{f' and {missing.size - 1} more' if missing.size > 1 else ''}: a time axis "
                             f"needs a time for every sample")
        origin = values[0] if values.dtype.kind == "M" else np.timedelta64(0, "ns")
        return (values - origin) / np.timedelta64(1, "s")
    if values.dtype.kind in "iuf":
        return values.astype(np.float64)
    raise ValueError(f"a time coordinate must hold numbers (seconds), datetime64 or timedelta64 values, not "
                     f"{values.dtype}")


def _resolution(values) -> float:
    """The finest step, in seconds, that the coordinate's representation can
    tell apart: a unit of a datetime64 or timedelta64; for floats, a few
    units in the last place of its largest value (epoch seconds near 1.7e9
    carry about 2e-7 s, which is 1 % of a step at 48 kHz). Steps that differ
    by no more are as even as the coordinate can make them."""
    values = np.asarray(values)
    if values.dtype.kind in "Mm":
        unit, count = np.datetime_data(values.dtype)
        return float(np.timedelta64(count, unit) / np.timedelta64(1, "s"))
    if values.dtype.kind == "f":
        largest = float(np.max(np.abs(values[[0, -1]])))
        return 4 * float(np.spacing(np.asarray(largest, values.dtype)))
    return 0.0


def _regular_rate(coordinate):
    """(rate, uncertainty) of an evenly spaced time coordinate, in samples per
    second; ValueError for one that is irregular, does not increase, or has
    fewer than two samples."""
    name = getattr(coordinate, "name", "time")
    seconds = _seconds(coordinate, name)
    if seconds.size < 2:
        raise ValueError(f"the coordinate {name!r} has {seconds.size} sample: the sampling rate cannot be derived "
                         f"from it, give fs")
    span = seconds[-1] - seconds[0]
    step = span / (seconds.size - 1)
    steps = np.diff(seconds)
    if not (np.isfinite(step) and step > 0 and np.all(steps > 0)):
        raise ValueError(f"the coordinate {name!r} does not increase: a time axis must, sample by sample")
    resolution = _resolution(coordinate)
    if np.max(np.abs(steps - step)) > max(_REGULAR_RTOL * step, resolution):
        raise ValueError(f"the coordinate {name!r} is irregular: its steps range from {steps.min():g} s to "
                         f"{steps.max():g} s; resample it onto an even grid first")
    rate = (seconds.size - 1) / span
    return rate, rate * resolution / span


def sampling_rate(coordinate) -> float:
    """Samples per second of an evenly spaced time coordinate, rounded to the
    precision the coordinate carries (a coordinate of i * 0.005 s gives
    200.0, not 200.00000000000003); ValueError for one that is irregular,
    does not increase, or has fewer than two samples.

    See Also
    --------
    DataArray.vantel : The spectra of a DataArray, at the rate of its time
        coordinate.

    Examples
    --------
    >>> import numpy as np
    >>> import xarray as xr
    >>> from vantel.xarray import sampling_rate
    >>> x = xr.DataArray(np.zeros(5), dims="time", coords={"time": np.arange(5) * 0.005})
    >>> sampling_rate(x.time)
    200.0

    Times count from any origin; an unevenly spaced coordinate is refused:

    >>> start = np.datetime64("2024-05-01T12:00:00")
    >>> x = xr.DataArray(np.zeros(10), dims="time", coords={"time": start + np.arange(10) * np.timedelta64(4, "ms")})
    >>> sampling_rate(x.time)
    250.0
    >>> sampling_rate(xr.DataArray(np.zeros(3), dims="time", coords={"time": [0.0, 0.1, 0.3]}).time)
    Traceback (most recent call last):
        ...
    ValueError: the coordinate 'time' is irregular: its steps range from 0.1 s to 0.2 s; ...
    """
    rate, uncertainty = _regular_rate(coordinate)
    if uncertainty <= 0:
        return rate
    # Rounded to the decade above the uncertainty: what the coordinate cannot tell goes.
    return float(np.round(rate, -int(np.ceil(np.log10(uncertainty)))))


def _power_units(x_units, y_units, scaling):
    """The units of a spectrum of signals in x_units and y_units; None when
    either has none."""
    if x_units is None or y_units is None:
        return None

    def factor(units):
        units = str(units).strip()
        return units if re.fullmatch(r"[A-Za-z_µ°Ω][\w°Ω]*", units) else f"({units})"

    dimensionless = ("", "1", "dimensionless")
    if x_units in dimensionless and y_units in dimensionless:
        power = "1"
    elif x_units == y_units:
        power = f"{factor(x_units)}**2"
    else:
        power = f"{factor(x_units)}*{factor(y_units)}"
    if scaling != "density":
        return power
    return "1/Hz" if power == "1" else f"{power}/Hz"


def _units(name, x, y, kwargs):
    ux = x.attrs.get("units")
    uy = ux if y is None else y.attrs.get("units")
    if name == "coherence":
        return "1"
    if name == "multitaper":
        return _power_units(ux, uy, "density")
    mode = kwargs.get("mode", "psd")
    if name == "spectrogram" and mode in ("angle", "phase"):
        return "rad"
    if name == "spectrogram" and mode in ("complex", "magnitude"):
        if ux is None:
            return None
        return ux if kwargs.get("scaling", "density") != "density" else f"{ux}/Hz**0.5"
    return _power_units(ux, uy, kwargs.get("scaling", "density"))


def _is_lazy(a) -> bool:
    return hasattr(a, "dask") and hasattr(a, "compute")


def _time_dim(x, dim):
    if dim is None:
        if x.ndim == 1:
            return x.dims[0]
        if "time" in x.dims:
            return "time"
        raise ValueError(f"which dimension is time? give dim, one of {x.dims}")
    if dim not in x.dims:
        raise ValueError(f"dim={dim!r} is not a dimension of the array, whose dimensions are {x.dims}")
    return dim


def _spectrum(name, x, y, dim, kwargs):
    if not isinstance(x, xr.DataArray) or (y is not None and not isinstance(y, xr.DataArray)):
        raise TypeError(f".vantel.{name} takes DataArrays")
    dim = _time_dim(x, dim)
    if y is not None and dim not in y.dims:
        raise ValueError(f"the second array has no dimension {dim!r}")
    if "frequency" in x.dims or (y is not None and "frequency" in y.dims):
        raise ValueError("the input already has a dimension 'frequency', which the result's frequencies would take")
    kwargs = dict(kwargs)
    if "axis" in kwargs:
        raise TypeError("the time axis is given by dim, not axis")
    rate = None
    for a in (x,) if y is None else (x, y):
        if dim in a.coords:
            derived = sampling_rate(a.coords[dim])  # refuses an irregular coordinate, fs given or not
            if rate is not None and not np.isclose(derived, rate, rtol=_REGULAR_RTOL):
                raise ValueError(f"the two arrays are sampled at different rates along {dim!r}: {rate:g} and "
                                 f"{derived:g} per second")
            rate = derived if rate is None else rate
    if rate is not None and "fs" in kwargs and not _agrees(kwargs["fs"], rate):
        raise ValueError(f"fs={kwargs['fs']!r} disagrees with the coordinate {dim!r}, which is sampled at "
                         f"{rate!r} per second: leave fs out to take the coordinate's rate")
    kwargs.setdefault("fs", rate if rate is not None else 1.0)
    if y is not None:
        x, y = _paired(x, y, dim)

    inputs = [x] if y is None else [x, y]
    spectrogram = name == "spectrogram"
    outputs = ["frequency", _SEGMENT_TIME] if spectrogram else ["frequency"]
    with_interval = kwargs.get("confidence") is not None
    axes = {}

    def compute(*arrays):
        lazy = any(_is_lazy(a) for a in arrays)
        if lazy:
            from . import dask as lazy_vantel

            function = getattr(lazy_vantel, name, None)
            if function is None:
                raise TypeError(f"vantel.dask has no {name}: call .compute() on the array first, or .load() it")
        else:
            function = getattr(vantel, name)
        result = function(*arrays, axis=-1, **kwargs)
        if spectrogram:
            axes["frequency"], axes["time"], values = result
            return values
        axes["frequency"] = result[0]
        if with_interval:
            return result[1], *result[2]
        return result[1]

    result = xr.apply_ufunc(compute, *inputs, input_core_dims=[[dim]] * len(inputs),
                            output_core_dims=[outputs] * (3 if with_interval else 1), dask="allowed",
                            exclude_dims={dim} if y is not None else set())
    results = result if with_interval else (result,)
    units = _units(name, x, y, kwargs)
    labelled = []
    for r in results:
        r = r.assign_coords(frequency=("frequency", axes["frequency"], {"units": "Hz"}))
        if spectrogram:
            r = r.rename({_SEGMENT_TIME: "time"}).assign_coords(time=("time", _segment_times(x, dim, axes["time"])))
        r = r.transpose(*[d for d in _order(x.dims, dim, spectrogram) if d in r.dims], ...)
        r.attrs = {} if units is None else {"units": units}
        long_name = _long_name(name, x, y, kwargs)
        if long_name is not None:
            r.attrs["long_name"] = long_name
        labelled.append(r)
    if with_interval:
        return labelled[0], (labelled[1], labelled[2])
    return labelled[0]


def _agrees(fs, rate) -> bool:
    """Whether a given fs is the coordinate's rate, to the coordinate's
    regularity (a number that is no rate disagrees, for fs's own check)."""
    try:
        return bool(np.isclose(float(fs), rate, rtol=_REGULAR_RTOL, atol=0))
    except (TypeError, ValueError):
        return True


def _paired(x, y, dim):
    """x and y with their samples paired by time label, as xarray's arithmetic
    pairs them (an inner join on every shared indexed dimension); by
    position when either has no coordinate along dim."""
    if dim not in x.indexes or dim not in y.indexes:
        return x, y
    if x.indexes[dim].equals(y.indexes[dim]):
        return x, y
    x, y = xr.align(x, y, join="inner")
    if x.sizes[dim] == 0:
        raise ValueError(f"the two arrays share no time along {dim!r}: their samples cannot be paired")
    return x, y


# What each estimator computes, for the result's long_name.
_QUANTITIES = {
    "welch": {"density": "power spectral density", "spectrum": "power spectrum"},
    "csd": {"density": "cross spectral density", "spectrum": "cross spectrum"},
    "coherence": "magnitude-squared coherence",
    "multitaper": "multitaper power spectral density",
    "spectrogram": "spectrogram",
}


def _long_name(name, x, y, kwargs):
    """'<quantity> of <the input's long_name>' (and the other's, for a pair),
    or None when no input has a long_name."""
    names = [a.attrs.get("long_name") for a in ((x,) if y is None else (x, y))]
    if all(n is None for n in names):
        return None
    quantity = _QUANTITIES[name]
    if isinstance(quantity, dict):
        quantity = quantity.get(kwargs.get("scaling", "density"), quantity["density"])
    if name == "spectrogram" and kwargs.get("mode", "psd") != "psd":
        quantity = f"spectrogram ({kwargs['mode']})"
    labels = [n if n is not None else (a.name if a.name is not None else "the other array")
              for n, a in zip(names, (x,) if y is None else (x, y))]
    return f"{quantity} of {' and '.join(str(label) for label in labels)}"


def _order(dims, dim, spectrogram):
    """The input's dimensions with the result's in place of dim."""
    order = []
    for d in dims:
        order += (["frequency", "time"] if spectrogram else ["frequency"]) if d == dim else [d]
    return order


def _segment_times(x, dim, t):
    """The segments' centres t (seconds from the first sample) on the input's
    time coordinate, or t itself when dim has none."""
    if dim not in x.coords:
        return t
    first = x.coords[dim].values[0]
    kind = np.asarray(first).dtype.kind
    if kind in "Mm":
        return first + np.round(np.asarray(t) * 1e9).astype("timedelta64[ns]")
    return first + np.asarray(t)


# What the accessor's examples share: the recording they analyse, three
# channels of EEG with a 10 Hz rhythm (its imports for the methods, whose
# examples compare with SciPy), and Welch's paper wrapped for the methods'
# deeper indentation.
_EEG = '''\
>>> rng = np.random.default_rng(0)
>>> fs = 250.0
>>> t = np.arange(2500) / fs
>>> eeg = xr.DataArray(np.sin(2 * np.pi * 10.0 * t) + rng.standard_normal((3, t.size)),
...                    dims=("channel", "time"), coords={"channel": ["Fz", "Cz", "Pz"], "time": t},
...                    attrs={"units": "V", "long_name": "EEG"})'''
_EXAMPLE = dict(
    EEG=_EEG,
    EEG_IMPORTED='''\
>>> import numpy as np
>>> import scipy.signal
>>> import xarray as xr
>>> import vantel.xarray
''' + _EEG,
    WELCH='''\
P. D. Welch, "The use of the fast Fourier transform for the
   estimation of power spectra: A method based on time averaging
   over short, modified periodograms", IEEE Transactions on Audio
   and Electroacoustics, vol. 15, no. 2, pp. 70-73, 1967.''',
)


@xr.register_dataarray_accessor("vantel")
@filled(_EXAMPLE)
class VantelAccessor:
    """``DataArray.vantel``: ``welch``, ``csd``, ``coherence`` (and
    ``spectrogram``, ``multitaper`` where vantel has them) along a time
    dimension. See the module's documentation.

    See Also
    --------
    vantel.welch, vantel.csd, vantel.coherence : The functions the methods call.
    vantel.multitaper, vantel.spectrogram : The same, on NumPy arrays.
    vantel.dask : The functions called for a DataArray backed by dask.
    vantel.xarray.sampling_rate : The rate taken from the time coordinate.

    Examples
    --------
    Importing ``vantel.xarray`` registers the accessor. Three channels of 10
    seconds at 250 Hz, a 10 Hz rhythm in each:

    >>> import numpy as np
    >>> import xarray as xr
    >>> import vantel.xarray
    {EEG}
    >>> psd = eeg.vantel.welch(nperseg=250)
    >>> psd.dims, psd.sizes["frequency"]
    (('channel', 'frequency'), 126)
    >>> psd.attrs
    {'units': 'V**2/Hz', 'long_name': 'power spectral density of EEG'}
    >>> float(psd.sel(channel="Cz").idxmax())
    10.0

    A DataArray backed by dask gives a lazy spectrum, computed on demand:

    >>> import dask.array as da
    >>> lazy = eeg.chunk({"time": 1000}).vantel.welch(nperseg=250)
    >>> isinstance(lazy.data, da.Array), bool(np.allclose(lazy.compute(), psd))
    (True, True)
    """

    def __init__(self, obj):
        self._obj = obj

    @filled(_EXAMPLE, cites=("WELCH",))
    def welch(self, dim=None, **kwargs):
        """``vantel.welch`` along `dim`: the power spectral density as a DataArray.

        See Also
        --------
        vantel.welch : The function this method calls.
        multitaper : Thomson's multitaper estimate, along `dim`.

        Notes
        -----
        Welch's method [1]_: the average of the periodograms of overlapping
        tapered segments.

        {REFERENCES}

        Examples
        --------
        {EEG_IMPORTED}
        >>> psd = eeg.vantel.welch(nperseg=250)
        >>> psd.dims, psd.frequency.attrs["units"], float(psd.frequency[1])
        (('channel', 'frequency'), 'Hz', 1.0)
        >>> bool(np.allclose(psd, scipy.signal.welch(eeg.values, fs=fs, nperseg=250)[1]))
        True

        The rate comes from the coordinate, numbers or times; with a
        confidence level the bounds come along:

        >>> start = np.datetime64("2024-05-01T12:00:00")
        >>> timed = eeg.assign_coords(time=start + np.arange(t.size) * np.timedelta64(4, "ms"))
        >>> psd, (lower, upper) = timed.vantel.welch(nperseg=250, confidence=0.95)
        >>> float(psd.frequency[-1]), bool(((lower < psd) & (psd < upper)).all())
        (125.0, True)
        """
        return _spectrum("welch", self._obj, None, dim, kwargs)

    @filled(_EXAMPLE, cites=("WELCH",))
    def csd(self, other, dim=None, **kwargs):
        """``vantel.csd`` of this array and `other` along `dim`; their other
        dimensions broadcast by name.

        See Also
        --------
        vantel.csd : The function this method calls.
        coherence : The normalised cross spectrum, along `dim`.

        {CSD_NOTES}

        {REFERENCES}

        Examples
        --------
        The samples are paired by their times: a later piece of one channel
        meets the same times of the others.

        {EEG_IMPORTED}
        >>> later = eeg.sel(channel="Cz").isel(time=slice(500, None))
        >>> pxy = eeg.vantel.csd(later, nperseg=250)
        >>> pxy.dims, pxy.dtype
        (('channel', 'frequency'), dtype('complex128'))
        >>> pxy.attrs["units"]
        'V**2/Hz'
        >>> expected = scipy.signal.csd(eeg.values[:, 500:], later.values, fs=fs, nperseg=250)[1]
        >>> bool(np.allclose(pxy, expected))
        True
        """
        return _spectrum("csd", self._obj, other, dim, kwargs)

    @filled(_EXAMPLE, cites=("WELCH",))
    def coherence(self, other, dim=None, **kwargs):
        """``vantel.coherence`` of this array and `other` along `dim`.

        See Also
        --------
        vantel.coherence : The function this method calls.
        csd : The cross spectrum, along `dim`.

        {COHERENCE_NOTES}

        {REFERENCES}

        Examples
        --------
        Each channel against one of them: a channel is coherent with itself,
        and the shared 10 Hz rhythm makes the others so at 10 Hz.

        {EEG_IMPORTED}
        >>> cxy = eeg.vantel.coherence(eeg.sel(channel="Cz"), nperseg=250)
        >>> cxy.attrs["units"], bool(np.allclose(cxy.sel(channel="Cz"), 1.0))
        ('1', True)
        >>> bool((cxy.sel(frequency=10.0) > 0.5).all())
        True
        >>> expected = scipy.signal.coherence(eeg.values, eeg.sel(channel="Cz").values, fs=fs, nperseg=250)[1]
        >>> bool(np.allclose(cxy, expected))
        True
        """
        return _spectrum("coherence", self._obj, other, dim, kwargs)

    @filled(_EXAMPLE, cites=("THOMSON",))
    def multitaper(self, dim=None, **kwargs):
        """``vantel.multitaper`` along `dim`, as a DataArray.

        See Also
        --------
        vantel.multitaper : The function this method calls.
        welch : Welch's estimate, along `dim`.

        Notes
        -----
        Thomson's multitaper estimate [1]_ on discrete prolate spheroidal
        tapers; see Percival and Walden [2]_ for its properties.

        {REFERENCES}
        .. [2] D. B. Percival and A. T. Walden, "Spectral Analysis for
           Physical Applications: Multitaper and Conventional Univariate
           Techniques", Cambridge University Press, 1993.

        Examples
        --------
        {EEG_IMPORTED}
        >>> psd = eeg.vantel.multitaper()
        >>> psd.dims, psd.sizes["frequency"]
        (('channel', 'frequency'), 1251)
        >>> psd.attrs
        {'units': 'V**2/Hz', 'long_name': 'multitaper power spectral density of EEG'}
        >>> float(psd.sel(channel="Pz").idxmax())
        10.0
        >>> bool(np.allclose(psd, vantel.multitaper(eeg.values, fs=fs)[1]))
        True
        """
        return _spectrum("multitaper", self._obj, None, dim, kwargs)

    @filled(_EXAMPLE)
    def spectrogram(self, dim=None, **kwargs):
        """``vantel.spectrogram`` along `dim`, as a DataArray: ``frequency``
        and ``time`` take the place of `dim`, the times being the segments'
        centres on its coordinate.

        See Also
        --------
        vantel.spectrogram : The function this method calls.
        welch : The average of the segments' periodograms, along `dim`.

        Notes
        -----
        Each column is the periodogram of one segment tapered by the window
        [1]_.

        References
        ----------
        .. [1] F. J. Harris, "On the use of windows for harmonic analysis
           with the discrete Fourier transform", Proceedings of the IEEE,
           vol. 66, no. 1, pp. 51-83, 1978.

        Examples
        --------
        Segments of one second on a time coordinate of datetimes:

        {EEG_IMPORTED}
        >>> start = np.datetime64("2024-05-01T12:00:00")
        >>> timed = eeg.assign_coords(time=start + np.arange(t.size) * np.timedelta64(4, "ms"))
        >>> spec = timed.vantel.spectrogram(nperseg=250, noverlap=0)
        >>> spec.dims, spec.shape
        (('channel', 'frequency', 'time'), (3, 126, 10))
        >>> str(spec.time.values[0]), spec.attrs["units"]
        ('2024-05-01T12:00:00.500000000', 'V**2/Hz')
        >>> expected = scipy.signal.spectrogram(eeg.values, fs=fs, nperseg=250, noverlap=0)[2]
        >>> bool(np.allclose(spec, expected))
        True
        """
        return _spectrum("spectrogram", self._obj, None, dim, kwargs)
