"""Periodic DPSS tapers, fast, and a bounded cache of them.

The tapers are ``scipy.signal.windows.dpss(n, NW, K, sym=False,
return_ratios=True)``: the K eigenvectors of largest eigenvalue of a symmetric
tridiagonal matrix of order M = n + 1 (the periodic taper is the symmetric one
of n + 1 samples without its last sample), and their concentration ratios.
SciPy spends its time in three places (n = 15000, NW = 60, K = 120: 0.4 s,
0.3 s and 0.2 s), each taken here more cheaply:

- Bisection (LAPACK ``stebz``) for all K eigenvalues to full precision. The
  matrix is persymmetric, so it splits into two tridiagonal problems of half
  the order, one for the symmetric tapers (k = 0, 2, ...) and one for the
  antisymmetric ones. In each, only the first three eigenvalues are bisected
  (loosely); the others lie on a smooth curve, so each is extrapolated from
  the three before it to within a few hundredths of their spacing, and
  Rayleigh quotient iteration finishes it and its vector. Where the
  extrapolation misses (near k = 2 NW the spacing turns) that one eigenvalue
  is bisected; one Sturm count at the end certifies that no eigenvalue was
  skipped.
- Inverse iteration (``stein``), which re-orthogonalises the vectors of
  eigenvalues it deems clustered (all K here: their spacing is a millionth of
  the matrix's norm), O(n K^2). Inverse iteration from a shift that close to
  one simple eigenvalue needs no re-orthogonalisation: about three
  tridiagonal solves (``gtsv``) per taper, O(n K).
- The ratios w^T A w (A the sinc matrix) from an FFT autocorrelation, two
  transforms per taper of a length chosen by next_fast_len that pocketfft
  happens to be slow at: here by Parseval one transform per taper, of a
  length 2^k times 1, 3, 5 or 15.

Whenever a certificate fails, or the eigenvalues are so close (long tapers
of small NW) that any solver's vectors differ from SciPy's by more than the
agreement kept, SciPy's ``dpss`` computes them itself: the result is SciPy's
either way, within 1e-10.
"""

from __future__ import annotations

import math

import numpy as np

from ._lru_cache import KeptValues

# Below this order SciPy's dpss takes well under a millisecond.
_SMALL = 64
# The largest eps * norm / spacing (the bound on a solver's error in the
# vectors) for which our tapers agree with SciPy's within 1e-10 of the spectra.
_CONDITION = 1e-9
# Bytes of tapers the cache keeps; the least recently used go first.
CACHE_BYTES = 64 << 20


def dpss(n: int, NW: float, K: int) -> tuple[np.ndarray, np.ndarray]:
    """(tapers of shape (K, n), concentration ratios of shape (K,)) equal to
    ``scipy.signal.windows.dpss(n, NW, K, sym=False, return_ratios=True)``
    within 1e-10, with its sign convention (which for tapers far beyond 2 NW,
    of ratio near 0, rests on the sign of a sum that is rounding noise, in
    SciPy's as here). The arguments are checked by the caller: n >= 1,
    0 < NW < n / 2, 1 <= K <= n."""
    M = n + 1  # the periodic taper is the symmetric one of n + 1 samples, truncated
    # One taper: no spacing to judge the conditioning by, and SciPy is quick.
    if M < _SMALL or K == 1:
        return _scipy_dpss(n, NW, K)
    windows = _half_problems(M, NW, K)
    if windows is None:
        return _scipy_dpss(n, NW, K)
    _sign_convention(windows)
    ratios = _ratios(windows, NW / M)
    return windows[:, :n], ratios


def _scipy_dpss(n, NW, K):
    from scipy.signal.windows import dpss as scipy_dpss

    windows, ratios = scipy_dpss(n, NW, K, sym=False, return_ratios=True)
    return np.atleast_2d(windows), np.atleast_1d(ratios)


def _half_problems(M, NW, K):
    """The K leading eigenvectors of order M as rows (unit norm), or None
    when a certificate fails."""
    idx = np.arange(M, dtype=np.float64)
    d = ((M - 1 - 2 * idx) / 2.0) ** 2 * math.cos(2 * math.pi * NW / M)
    e = idx[1:] * (M - idx[1:]) / 2.0
    norm = float(np.abs(d).max() + 2 * e.max())
    m = M // 2
    if M % 2:  # centre sample m
        even_d, even_e = d[m:].copy(), e[m:].copy()
        even_e[0] *= math.sqrt(2.0)  # symmetrised: the centre couples to both neighbours
        odd_d, odd_e = d[m + 1:], e[m + 1:]
    else:  # centre pair m - 1, m
        even_d, odd_d = d[m:].copy(), d[m:].copy()
        even_d[0] += e[m - 1]
        odd_d[0] -= e[m - 1]
        even_e = odd_e = e[m:]
    k_even, k_odd = (K + 1) // 2, K // 2
    halves = []
    for hd, he, count in ((even_d, even_e, k_even), (odd_d, odd_e, k_odd)):
        if count == 0:
            halves.append((np.empty(0), np.empty((0, len(hd)))))
            continue
        pairs = _leading_pairs(hd, he, count, norm)
        if pairs is None:
            return None
        halves.append(pairs)
    (lam_even, u_even), (lam_odd, u_odd) = halves
    # The parities interlace: even, odd, even, ... in decreasing eigenvalue.
    merged = np.empty(K)
    merged[0::2], merged[1::2] = lam_even, lam_odd
    if not np.all(np.diff(merged) < 0):
        return None
    # Any backward-stable solver's eigenvectors err by up to eps * norm over
    # the spacing of the eigenvalues: for long tapers of small NW (spacing a
    # billionth of the norm) that is more than the agreement with SciPy's to
    # be kept, and SciPy's own rounding is the reference, so SciPy computes.
    if K > 1 and np.finfo(float).eps * norm / np.min(-np.diff(merged)) > _CONDITION:
        return None
    windows = np.empty((K, M))
    if M % 2:
        windows[0::2, m + 1:] = u_even[:, 1:]
        windows[0::2, m] = math.sqrt(2.0) * u_even[:, 0]
        windows[0::2, :m] = u_even[:, :0:-1]
        windows[1::2, m + 1:] = u_odd
        windows[1::2, m] = 0.0
        windows[1::2, :m] = -u_odd[:, ::-1]
    else:
        windows[0::2, m:] = u_even
        windows[0::2, :m] = u_even[:, ::-1]
        windows[1::2, m:] = u_odd
        windows[1::2, :m] = -u_odd[:, ::-1]
    windows /= np.linalg.norm(windows, axis=1, keepdims=True)
    return windows


def _leading_pairs(d, e, count, norm):
    """The `count` largest eigenvalues of the tridiagonal (d, e), decreasing,
    and their unit eigenvectors as rows; None when not certain of them."""
    from scipy.linalg import eigvalsh_tridiagonal

    size = len(d)
    if count + 1 >= size:
        return None
    # The first few (and one more, for the spacing below them) by bisection;
    # each later one from a shift extrapolated from the three before it: the
    # eigenvalues lie on a smooth curve, and the shift lands within a few
    # hundredths of their spacing, close enough for Rayleigh quotient iteration.
    first = min(count, 3)
    # A loose tolerance: the iteration below refines them anyway.
    bisected = eigvalsh_tridiagonal(d, e, select="i", select_range=(size - first - 1, size - 1),
                                    tol=1e-9 * norm)[::-1]
    # Half the spacing within one parity is about the spacing of the whole
    # problem: when that already rules out agreeing with SciPy, stop here.
    # Eigenvalues that bisection cannot tell apart (no spacing at all) rule
    # it out too, without dividing by their zero spacing.
    spacing = 0.5 * np.min(-np.diff(bisected))
    if not spacing > np.finfo(float).eps * norm / _CONDITION:
        return None
    start = np.random.default_rng(20).standard_normal(size)  # fixed, so that every call gives the same tapers
    start /= np.linalg.norm(start)
    lam = np.empty(count)
    vectors = np.empty((count, size))
    for k in range(count):
        if k < first:
            shift = bisected[k]
            spacing = min(bisected[k] - bisected[k + 1], bisected[k - 1] - shift if k else math.inf)
        else:
            shift = 3 * lam[k - 1] - 3 * lam[k - 2] + lam[k - 3]
            spacing = min(lam[k - 1] - shift, lam[k - 2] - lam[k - 1])
        pair = _rayleigh_iteration(d, e, shift, start, norm, spacing) if spacing > 0 else None
        if k >= first and (pair is None or not abs(pair[0] - shift) < 0.25 * spacing):
            # The extrapolation missed (the spacing changes fastest near
            # k = 2 NW): bisect this one alone.
            shift = eigvalsh_tridiagonal(d, e, select="i", select_range=(size - 1 - k, size - 1 - k),
                                         tol=1e-9 * norm)[0]
            spacing = min(lam[k - 1] - shift, lam[k - 2] - lam[k - 1])
            pair = _rayleigh_iteration(d, e, shift, start, norm, spacing)
        if pair is None or not abs(pair[0] - shift) < 0.25 * spacing:
            return None
        if k and not lam[k - 1] - pair[0] > 1e-11 * norm:
            return None
        lam[k], vectors[k] = pair
    if count > first:
        # Certificate: the found eigenvalues are distinct, and no other one
        # lies above the last of them less a quarter of its spacing. Bisection
        # with a tolerance as wide as the interval only counts (two Sturm
        # sequences).
        floor = lam[-1] - 0.25 * (lam[-2] - lam[-1])
        above = eigvalsh_tridiagonal(d, e, select="v", select_range=(floor, 2 * norm), tol=4 * norm)
        if len(above) != count:
            return None
    return lam, vectors


def _rayleigh_iteration(d, e, shift, start, norm, spacing):
    """(eigenvalue, unit eigenvector) by inverse iteration from `shift`, the
    shift then updated to the Rayleigh quotient; None when the residual stays
    large. A Rayleigh quotient errs by about spacing * angle**2, so when two
    successive ones agree to 1e-10 of the spacing (or to rounding), the last
    solve, made with the earlier of them, left an angle of at most about
    (1e-10)**1.5: at rounding level."""
    from scipy.linalg.lapack import dgtsv

    v = start
    settled = max(1e-10 * spacing, 4 * np.finfo(float).eps * norm)
    previous = shift
    for step in range(8):
        _, _, _, y, info = dgtsv(e, d - shift, e, v, overwrite_d=1)
        if info != 0:  # an exactly singular shift: nudge it
            _, _, _, y, info = dgtsv(e, d - (shift + 1e-12 * norm), e, v, overwrite_d=1)
            if info != 0:
                return None
        v = y / np.linalg.norm(y)
        shift = _rayleigh(d, e, v)
        # The first shift is no Rayleigh quotient: its agreement proves nothing.
        if step >= 1 and abs(previous - shift) <= settled:
            break
        previous = shift
    r = d * v - shift * v
    r[:-1] += e * v[1:]
    r[1:] += e * v[:-1]
    return (shift, v) if np.linalg.norm(r) <= 1e-12 * norm else None


def _rayleigh(d, e, v):
    return float(d @ (v * v) + 2.0 * (e @ (v[:-1] * v[1:])))


def _sign_convention(windows):
    """SciPy's signs (Percival and Walden): symmetric tapers with a positive
    sum, antisymmetric ones starting with a positive lobe, taken as the first
    sample above the numerical noise."""
    M = windows.shape[1]
    flip = windows[0::2].sum(axis=1) < 0
    windows[0::2][flip] *= -1
    odd = windows[1::2]
    if len(odd):
        above = odd * odd > max(1e-7, 1.0 / M)
        first = np.argmax(above, axis=1)
        lead = odd[np.arange(len(odd)), first]
        odd[lead < 0] *= -1


def _ratios(windows, W):
    """Concentration ratios w^T A w of the unit tapers w (rows), A the sinc
    matrix A[i, j] = sin(2 pi W (i - j)) / (pi (i - j)): by Parseval, the
    autocorrelation of w against the sinc lags is (1/L) sum |FFT_L w|^2 FFT_L s
    for a circular length L >= 2M - 1, one transform per taper (SciPy's
    autocorrelation takes two, and complex products of both)."""
    import scipy.fft

    K, M = windows.shape
    L = _transform_length(2 * M - 1)
    lags = np.zeros(L)
    t = np.arange(M, dtype=np.float64)
    lags[:M] = 2 * W * np.sinc(2 * W * t)
    lags[L - M + 1:] = lags[1:M][::-1]
    kernel = scipy.fft.rfft(lags).real  # real: the lags are symmetric
    # Each bin stands for itself and its mirror image, but for 0 and L/2.
    kernel[1:(L + 1) // 2] *= 2
    kernel /= L
    ratios = np.empty(K)
    block = max(1, (16 << 20) // (16 * len(kernel)))  # bounded scratch
    for first in range(0, K, block):
        spectra = scipy.fft.rfft(windows[first:first + block], n=L, axis=1)
        power = spectra.real**2 + spectra.imag**2
        ratios[first:first + block] = power @ kernel
    return ratios


def _transform_length(minimum):
    """The least c * 2**k >= minimum for c in 1, 3, 5, 15: pocketfft's real
    transforms of such lengths take a third of the time of some smaller
    lengths that next_fast_len offers (30375 = 3**5 5**3 against 30720)."""
    best = None
    for c in (1, 3, 5, 15):
        k = max(0, math.ceil(math.log2(minimum / c)))
        while c << k < minimum:
            k += 1
        best = c << k if best is None else min(best, c << k)
    return best


class TaperCache(KeptValues):
    """Tapers by (n, NW, K), kept up to a number of bytes, the least recently
    used dropped first. Entries are read-only arrays; a taper set larger than
    the whole cache is computed and not kept. Safe to share between threads."""

    def __init__(self, max_bytes: int = CACHE_BYTES):
        super().__init__(max_bytes, lambda entry: entry[0].nbytes + entry[1].nbytes)

    def get(self, n: int, NW: float, K: int) -> tuple[np.ndarray, np.ndarray]:
        key = (int(n), float(NW), int(K))
        return self._kept.get(key, lambda: _read_only(*dpss(*key)))


def _read_only(windows: np.ndarray, ratios: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    windows.setflags(write=False)
    ratios.setflags(write=False)
    return windows, ratios


CACHE = TaperCache()


def tapers(n: int, NW: float, K: int, low_bias: bool) -> tuple[np.ndarray, np.ndarray]:
    """The cached tapers and ratios; with low_bias only those whose ratio
    exceeds 0.9, or the best one when none does."""
    windows, ratios = CACHE.get(n, NW, K)
    if low_bias:
        keep = ratios > 0.9
        if not keep.any():
            keep = ratios == ratios.max()
            keep[np.argmax(keep) + 1:] = False  # only the first of equals
        if not keep.all():
            windows, ratios = windows[keep], ratios[keep]
    return windows, ratios
