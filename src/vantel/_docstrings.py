"""Text that several of vantel's docstrings share: the papers they cite, and
what a module's docstrings say alike (a parameter's description, the data
an example builds). Each piece is written once and put into a docstring by
``filled``, where a line of it ends in the piece's name in braces; the
references a docstring cites make its References section::

    @filled(_EXAMPLES, cites=("WELCH", "HARRIS"))
    def csd(...):
        '''...
        {REFERENCES}

        Examples
        --------
        {EEG}
        ...
        '''

A piece's first line takes the place of the name; its further lines keep
their own indentation, under that of the line that named it (a reference's
continuation stays under its label). help() shows the whole text.
"""

from __future__ import annotations

import re

# The papers cited by more than one docstring, each as a reference list
# holds it after its label.
REFERENCES = dict(
    WELCH='''\
P. D. Welch, "The use of the fast Fourier transform for the
   estimation of power spectra: A method based on time averaging over
   short, modified periodograms", IEEE Transactions on Audio and
   Electroacoustics, vol. 15, no. 2, pp. 70-73, 1967.''',
    HARRIS='''\
F. J. Harris, "On the use of windows for harmonic analysis with the
   discrete Fourier transform", Proceedings of the IEEE, vol. 66, no. 1,
   pp. 51-83, 1978.''',
    GRIFFIN_LIM='''\
D. W. Griffin and J. S. Lim, "Signal estimation from modified
   short-time Fourier transform", IEEE Transactions on Acoustics, Speech,
   and Signal Processing, vol. 32, no. 2, pp. 236-243, 1984.''',
    THOMSON='''\
D. J. Thomson, "Spectrum estimation and harmonic analysis",
   Proceedings of the IEEE, vol. 70, no. 9, pp. 1055-1096, 1982.''',
    PERCIVAL_WALDEN='''\
D. B. Percival and A. T. Walden, "Spectral Analysis for Physical
   Applications: Multitaper and Conventional Univariate Techniques",
   Cambridge University Press, 1993.''',
    TORRENCE_COMPO='''\
C. Torrence and G. P. Compo, "A practical guide to wavelet
   analysis", Bulletin of the American Meteorological Society, vol. 79,
   no. 1, pp. 61-78, 1998.''',
)

# What several spectral functions' docstrings say alike; every docstring
# filled can name it. First the parameters and results, as a Parameters or
# Returns section holds them.
TEXT = dict(
    FREQUENCIES='''\
f : ndarray
    Array of sample frequencies.''',
    SERIES='''\
x : array_like
    Time series of measurement values.''',
    NFFT='''\
nfft : int, optional
    Length of the FFT (zero padding); nperseg if None.''',
    THREADS='''\
threads : int or None, keyword-only
    Threads to compute on: None for every core this process may use.''',
    HALF_OVERLAP='''\
noverlap : int, optional
    Number of points to overlap between segments; ``nperseg // 2`` if None.''',
    DETREND='''\
detrend : str or function or False, optional
    ``'constant'`` (default) or ``'linear'``, removed from each segment;
    a function is called on each segment (a 1-D array) and returns the
    detrended segment; False for none.''',
    FS='''\
fs : float, optional
    Sampling frequency of the `x` time series. Defaults to 1.0.''',
    AXIS='''\
axis : int, optional
    Axis of the samples; the last by default.''',
    SEGMENT_MIDDLES='''\
t : ndarray
    Array of segment times (each segment's middle).''',
    SEGMENT_TIMES='''\
t : ndarray
    Array of segment times.''',
    DASK_SERIES='''\
x : dask.array.Array or array_like
    Time series of measurement values; any chunking whose sizes are known.''',
    # The Notes of the cross spectra and coherences of dask arrays and of
    # DataArrays.
    CSD_NOTES='''\
Notes
-----
Welch's method [1]_ applied to the products of two signals' segment
transforms.''',
    COHERENCE_NOTES='''\
Notes
-----
``|Pxy|**2 / (Pxx Pyy)``, each spectrum by Welch's method [1]_.''',
    # Two channels that share a 100 Hz sine under independent noises, for
    # the examples of a coherence.
    COHERENT_PAIR='''\
>>> rng = np.random.default_rng(0)
>>> fs = 1024.0
>>> tone = np.sin(2 * np.pi * 100.0 * np.arange(8192) / fs)
>>> x = tone + rng.standard_normal(tone.size)
>>> y = tone + rng.standard_normal(tone.size)''',
)

# A line that ends in a piece's name: (indentation, what precedes the name, name).
_NAMED = re.compile(r"^([ \t]*)(.*?)\{([A-Z][A-Z0-9_]*)\}$", re.MULTILINE)


def fill(doc, pieces):
    """`doc` with each piece of `pieces` in place of its name, and the names
    in the pieces filled in turn; a name that is not in `pieces` raises
    KeyError (a misspelt name must not reach help())."""

    def piece(match):
        indent, before, name = match.groups()
        first, *rest = fill(pieces[name], pieces).split("\n")
        return "\n".join([indent + before + first] + [indent + line if line else "" for line in rest])

    return _NAMED.sub(piece, doc)


def filled(*tables, cites=()):
    """A decorator that fills its function's or class's docstring from TEXT
    and `tables` (dicts of name: text, a later one's names before an earlier
    one's). With `cites` (names of REFERENCES), ``{REFERENCES}`` is the
    section that lists them, numbered from 1 in that order; a docstring's
    own references may follow it. Under ``python -OO`` there is no
    docstring to fill."""
    pieces = dict(TEXT)
    for table in tables:
        pieces.update(table)
    if cites:
        pieces["REFERENCES"] = "\n".join(["References", "----------"] + [
            f".. [{number}] {pieces.get(name, REFERENCES[name])}" for number, name in enumerate(cites, 1)])

    def decorate(obj):
        if obj.__doc__ is not None:
            obj.__doc__ = fill(obj.__doc__, pieces)
        return obj

    return decorate
