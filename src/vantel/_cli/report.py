"""The short report on stdout: what was read, how it was estimated, and the
strongest peaks of each spectrum."""

import math

import numpy as np
import scipy.signal

from vantel._cli.segments import taper_text

PROMINENCE_DB = 10.0  # by default a peak stands this far above the valleys on both sides (--prominence)


def db(values):
    """10 log10 of the values, with zeros (digital silence) at -400 dB
    instead of -inf."""
    return 10 * np.log10(np.maximum(np.abs(values), 1e-40))


def strongest_peaks(level_db, count, floor=-np.inf, prominence=PROMINENCE_DB):
    """Indices of the `count` highest peaks at or above `floor` that stand
    PROMINENCE_DB above their surroundings, in decreasing level. Bins that
    are NaN count as the lowest level."""
    finite = np.isfinite(level_db)
    if count == 0 or not finite.any():
        return np.array([], dtype=int)
    level_db = np.where(finite, level_db, level_db[finite].min())
    peaks, _ = scipy.signal.find_peaks(level_db, prominence=prominence)
    peaks = peaks[level_db[peaks] >= floor]
    return peaks[np.argsort(level_db[peaks])[::-1][:count]]


def level_floor(levels, level_range):
    """`level_range` dB below the highest finite level of any of `levels`:
    peaks below it are neither reported nor drawn."""
    tops = [np.max(level, initial=-np.inf, where=np.isfinite(level)) for level in levels]
    return max(tops) - level_range


# Units by the size of the frequencies: Hz up to a million (with thousands
# separators), MHz and GHz above, and below one hertz mHz, µHz and nHz.
UNITS = [(1e9, "GHz"), (1e6, "MHz"), (1.0, "Hz"), (1e-3, "mHz"), (1e-6, "µHz"), (1e-9, "nHz")]


class FrequencyText:
    """Frequencies of one spectrum as text, all in the unit the largest
    calls for and with as many decimals as the bin spacing needs:
    100.000172 MHz rather than 100,000,172 Hz."""

    def __init__(self, frequency):
        frequency = np.asarray(frequency)
        step = bin_step(frequency)
        largest = float(np.max(np.abs(frequency), initial=0.0)) or step
        self.scale, self.unit = next(((s, u) for s, u in UNITS if largest >= s), UNITS[-1])
        relative = step / self.scale
        self.decimals = max(0, 1 - math.floor(math.log10(relative))) if relative > 0 else 1

    def number(self, value):
        return f"{value / self.scale:,.{self.decimals}f}"

    def __call__(self, value):
        return f"{self.number(value)} {self.unit}"

    def short(self, value):
        """Without the trailing digits the bins need: 100.1 MHz."""
        return f"{value / self.scale:.12g} {self.unit}"

    def band(self, first, last):
        """'over' a band of frequencies, or 'at' one when it is one bin wide."""
        if first == last:
            return f"at {self(first)}"
        return f"over {self.number(first)} to {self(last)}"


def rate_text(rate):
    scale, unit = next(((s, u) for s, u in UNITS if rate >= s), UNITS[-1])
    return f"{rate / scale:,.6g} {unit}"


def bin_step(frequency):
    return float(abs(frequency[1] - frequency[0])) if len(frequency) > 1 else 0.0


def level_unit(scaling, full_scale, units=None):
    """The levels' unit: decibels re 1 of the samples' `units` squared when
    the user named them, else dBFS for samples in full-scale units (sound
    files), else re 1 of unnamed units squared."""
    if full_scale and not units:
        return "dBFS/Hz" if scaling == "density" else "dBFS"
    return f"dB re 1 {units or 'units'}^2" + ("/Hz" if scaling == "density" else "")


def levels_line(scaling, full_scale, units=None):
    reference = "; 0 dB = full scale squared" if full_scale and not units else ""
    return f"{'levels':<12}{level_unit(scaling, full_scale, units)} ({scaling}{reference})"


NO_LEVEL = "every level is NaN: its samples hold NaN or infinite values"


def peak_lines(lines, name, frequency, level, count, floor, text, coherence=None, prominence=PROMINENCE_DB):
    """The strongest peaks of one spectrum, or why there are none."""
    if count == 0:
        return
    if not np.isfinite(level).any():
        lines.append(f"{name}: {NO_LEVEL}")
        return
    found = strongest_peaks(level, count, floor, prominence)
    if len(found) == 0:
        lines.append(f"{name}: no peak stands {prominence:g} dB above its surroundings")
        return
    lines.append(f"{name}: strongest peaks")
    for k in found:
        extra = f"   coherence {coherence[k]:.3f}" if coherence is not None else ""
        lines.append(f"  {text(frequency[k]):>18} {level[k]:9.1f} dB{extra}")


def segments_text(segments, count, settings):
    """The segments averaged: one number, or with --nan-policy omit (one
    count per channel) the range kept of those the span holds."""
    if np.ndim(segments) == 0:
        return f"{int(segments):,}"
    total = settings.segments_in(count)
    low, high = int(np.min(segments, initial=total)), int(np.max(segments, initial=0))
    kept = f"{low:,}" if low == high else f"{low:,} to {high:,}"
    return f"{kept} kept of {total:,}"


def describe(lines, recordings, spans, settings, segments):
    """The lines common to both commands: inputs, lengths, the estimate."""
    for index, (recording, span) in enumerate(zip(recordings, spans)):
        label = "file" if len(recordings) == 1 else ("x file", "y file")[index]
        lines.append(f"{label:<12}{recording.path}")
        lines.append(f"{'format':<12}{recording.description}, {recording.channels} channel"
                     f"{'s' if recording.channels != 1 else ''}, {rate_text(recording.rate)}")
        length = recording.frames / recording.rate
        lines.append(f"{'length':<12}{recording.frames:,} samples ({length:,.3f} s); analysed "
                     f"{span.count:,} ({span.count / recording.rate:,.3f} s) from {span.start / recording.rate:,.3f} s")
    rate = recordings[0].rate
    average = f", {settings.average}" if settings.average else ""
    lines.append(f"{'segments':<12}{segments_text(segments, spans[0].count, settings)} of {settings.nperseg:,} "
                 f"samples ({settings.chosen_by}), "
                 f"{taper_text(settings)}, overlap {settings.noverlap:,}, nfft {settings.nfft:,}, "
                 f"detrend {settings.detrend or 'none'}{average}")
    spacing = rate_text(rate / settings.nfft)
    if settings.method == "multitaper":
        # The tapers' bandwidth, not the bins, is what tells two lines apart.
        lines.append(f"{'resolution':<12}{rate_text(2 * settings.nw * rate / settings.nperseg)} (2 NW rate / "
                     f"nperseg), bins {spacing} apart")
    else:
        lines.append(f"{'resolution':<12}{spacing} between bins")


def psd_report(recording, span, settings, spectra, peaks, level_range, prominence=PROMINENCE_DB):
    lines = []
    describe(lines, [recording], [span], settings, spectra.segments)
    lines.append(levels_line(settings.scaling, recording.full_scale, recording.units))
    text = FrequencyText(spectra.frequency)
    levels = [db(p) for p in spectra.psd]
    floor = level_floor(levels, level_range)
    for channel, level in zip(span.selection, levels):
        peak_lines(lines, f"channel {channel}", spectra.frequency, level, peaks, floor, text, prominence=prominence)
    return lines


COHERENT = 0.5  # coherence above which a band is reported as coherent
BRIDGED = 8  # bins: a narrow dip (a tone in one channel only) does not split a band


def coherent_bands(frequency, coherence, most=3):
    """The widest bands of coherence at least COHERENT, as (first, last)
    frequencies in increasing order, and how many there are. Runs of such
    bins less than BRIDGED bins apart count as one band."""
    above = np.concatenate([[False], coherence >= COHERENT, [False]])
    edges = np.flatnonzero(np.diff(above.astype(np.int8)))
    runs = []
    for first, last in zip(edges[::2], edges[1::2] - 1):
        if runs and first - runs[-1][1] <= BRIDGED:
            runs[-1] = (runs[-1][0], last)
        else:
            runs.append((first, last))
    widest = sorted(runs, key=lambda run: run[0] - run[1])[:most]
    return [(frequency[a], frequency[b]) for a, b in sorted(widest)], len(runs)


def coherence_report(recordings, spans, settings, result, peaks, level_range, prominence=PROMINENCE_DB):
    lines = []
    describe(lines, recordings, spans, settings, result.segments)
    x, y = spans[0].selection[0], spans[-1].selection[-1]
    if len(recordings) == 1:
        lines.append(f"{'channels':<12}x = channel {x}, y = channel {y}")
    else:
        lines.append(f"{'channels':<12}x = channel {x} of the x file, y = channel {y} of the y file")
    text = FrequencyText(result.frequency)
    if not np.isfinite(result.coherence).any():
        lines.append(f"{'coherence':<12}NaN at every frequency: the samples hold NaN or infinite values")
    else:
        best = int(np.nanargmax(result.coherence))
        lines.append(f"{'coherence':<12}mean {np.nanmean(result.coherence):.3f}, highest "
                     f"{result.coherence[best]:.3f} at {text(result.frequency[best])}")
        bands, count = coherent_bands(result.frequency, result.coherence)
        if bands:
            shown = ", ".join(text.band(a, b) for a, b in bands)
            more = f" (the {len(bands)} widest of {count})" if count > len(bands) else ""
            lines.append(f"{'coherent':<12}at least {COHERENT:g} {shown}{more}")
        else:
            lines.append(f"{'coherent':<12}nowhere at least {COHERENT:g}")
    lines.append(levels_line(settings.scaling, all(recording.full_scale for recording in recordings),
                                  recordings[0].units))
    levels = [db(result.psd_x), db(result.psd_y)]
    floor = level_floor(levels, level_range)
    for name, channel, level in zip(("x", "y"), (x, y), levels):
        peak_lines(lines, f"{name}, channel {channel}", result.frequency, level, peaks, floor, text,
                   result.coherence, prominence)
    return lines


def spectrogram_report(recording, span, settings, result):
    lines = []
    describe(lines, [recording], [span], settings, result.segments)
    columns = len(result.time)
    apart = f", {result.time[1] - result.time[0]:.6g} s apart" if columns > 1 else ""
    if result.factor == 1:
        lines.append(f"{'columns':<12}{columns:,}, one per segment{apart}")
    else:
        lines.append(f"{'columns':<12}{columns:,}, each the mean of {result.factor:,} segments{apart}")
    lines.append(levels_line(settings.scaling, recording.full_scale, recording.units))
    text = FrequencyText(result.frequency)
    for channel, power in zip(span.selection, result.power):
        level = db(power)
        if not np.isfinite(level).any():
            lines.append(f"channel {channel}: {NO_LEVEL}")
            continue
        k, column = np.unravel_index(np.nanargmax(level), level.shape)
        lines.append(f"channel {channel}: highest {level[k, column]:.1f} dB at {text(result.frequency[k])}, "
                     f"{result.time[column]:,.3f} s")
    return lines
