"""vantel: fast Welch power spectral density estimates on FFTW.

SciPy's functions, many times faster, on all cores: change the import::

    from vantel import welch, csd, coherence

and to feed a long recording block by block::

    from vantel import Welch, CrossWelch

and how the spectrum changes over time::

    from vantel import spectrogram, stft, istft, Spectrogram, ShortTimeFFT

Thomson's multitaper estimates on DPSS tapers::

    from vantel import multitaper, multitaper_csd, multitaper_coherence, Multitaper

the continuous wavelet transform SciPy removed in 1.15 (and MNE's Morlet
transform in ``vantel.mne``)::

    from vantel import cwt, ricker, morlet2

``vantel.clear_caches()`` gives back the memory of the cached FFT plans and
windows.

The Brelix estimator lives in the extension module ``vantel.brelix``::

    from vantel.brelix import Brelix

This package module stays light on purpose: importing ``vantel`` does not load
NumPy, SciPy or the extensions; ``welch``, ``csd`` and ``coherence`` are
imported on first use.
"""

__version__ = "0.1.0"
# Public names and the modules that define them, imported on first use.
_LAZY = {
    "welch": "_spectral",
    "csd": "_spectral",
    "coherence": "_spectral",
    "Welch": "_streaming",
    "CrossWelch": "_streaming",
    "clear_caches": "_caches",
    "spectrogram": "_short_time",
    "stft": "_short_time",
    "istft": "_short_time",
    "Spectrogram": "_short_time_stream",
    "ShortTimeFFT": "_short_time_fft",
    "multitaper": "_multitaper",
    "multitaper_csd": "_multitaper",
    "multitaper_coherence": "_multitaper",
    "Multitaper": "_multitaper_stream",
    "cwt": "_wavelets",
    "ricker": "_wavelets",
    "morlet2": "_wavelets",
}
__all__ = ["__version__", *_LAZY]

from ._settings import warn_once as _warn_about_settings  # noqa: E402  (os and warnings only: light)

_warn_about_settings()


def __getattr__(name):
    if name in _LAZY:
        import importlib

        value = getattr(importlib.import_module(f".{_LAZY[name]}", __name__), name)
        globals()[name] = value
        return value
    raise AttributeError(f"module 'vantel' has no attribute {name!r}")


def __dir__():
    return sorted(list(globals()) + list(_LAZY))
