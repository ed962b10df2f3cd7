"""The short report on stdout: what was read, how it was estimated, and the
strongest peaks of each spectrum."""

import math

import numpy as np
import scipy.signal

from vantel._cli.segments import window_text

PROMINENCE_DB = 10.0  # a peak stands this far above the valleys on both sides


def db(values):
    """10 log10 of the values, with zeros (digital silence) at -400 dB
    instead of -inf."""
    return 10 * np.log10(np.maximum(np.abs(values), 1e-40))


def strongest_peaks(level_db, count):
    """Indices of the `count` highest peaks that stand PROMINENCE_DB above
    their surroundings, in decreasing level."""
    if count == 0:
        return np.array([], dtype=int)
    peaks, _ = scipy.signal.find_peaks(level_db, prominence=PROMINENCE_DB)
    return peaks[np.argsort(level_db[peaks])[::-1][:count]]


def frequency_text(value, step):
    """A frequency with as many decimals as the bin spacing needs."""
    decimals = max(0, 1 - math.floor(math.log10(step))) if step > 0 else 1
    return f"{value:,.{decimals}f} Hz"


def bin_step(frequency):
    return float(abs(frequency[1] - frequency[0])) if len(frequency) > 1 else 0.0


def level_unit(scaling):
    return "units^2/Hz" if scaling == "density" else "units^2"


def describe(lines, recordings, spans, settings, segments):
    """The lines common to both commands: inputs, lengths, the estimate."""
    for index, (recording, span) in enumerate(zip(recordings, spans)):
        label = "file" if len(recordings) == 1 else ("x file", "y file")[index]
        lines.append(f"{label:<12}{recording.path}")
        lines.append(f"{'format':<12}{recording.description}, {recording.channels} channel"
                     f"{'s' if recording.channels != 1 else ''}, {recording.rate:,.6g} Hz")
        length = recording.frames / recording.rate
        lines.append(f"{'length':<12}{recording.frames:,} samples ({length:,.3f} s); analysed "
                     f"{span.count:,} ({span.count / recording.rate:,.3f} s) from {span.start / recording.rate:,.3f} s")
    rate = recordings[0].rate
    lines.append(f"{'segments':<12}{segments:,} of {settings.nperseg:,} samples ({settings.chosen_by}), "
                 f"{window_text(settings.window)} window, overlap {settings.noverlap:,}, nfft {settings.nfft:,}, "
                 f"detrend {settings.detrend or 'none'}, {settings.average}")
    lines.append(f"{'resolution':<12}{rate / settings.nfft:,.6g} Hz between bins")


def psd_report(recording, span, settings, spectra, peaks):
    lines = []
    describe(lines, [recording], [span], settings, spectra.segments)
    lines.append(f"{'levels':<12}dB re 1 {level_unit(settings.scaling)} ({settings.scaling})")
    step = bin_step(spectra.frequency)
    for channel, p in zip(span.selection, spectra.psd):
        level = db(p)
        found = strongest_peaks(level, peaks)
        if peaks == 0:
            continue
        if len(found) == 0:
            lines.append(f"channel {channel}: no peak stands {PROMINENCE_DB:g} dB above its surroundings")
            continue
        lines.append(f"channel {channel}: strongest peaks")
        for k in found:
            lines.append(f"  {frequency_text(spectra.frequency[k], step):>18} {level[k]:9.1f} dB")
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


def coherence_report(recordings, spans, settings, result, peaks):
    lines = []
    describe(lines, recordings, spans, settings, result.segments)
    x, y = spans[0].selection[0], spans[-1].selection[-1]
    if len(recordings) == 1:
        lines.append(f"{'channels':<12}x = channel {x}, y = channel {y}")
    else:
        lines.append(f"{'channels':<12}x = channel {x} of the x file, y = channel {y} of the y file")
    step = bin_step(result.frequency)
    best = int(np.argmax(result.coherence))
    lines.append(f"{'coherence':<12}mean {np.mean(result.coherence):.3f}, highest {result.coherence[best]:.3f} "
                 f"at {frequency_text(result.frequency[best], step)}")
    bands, count = coherent_bands(result.frequency, result.coherence)
    if bands:
        shown = ", ".join(f"{frequency_text(a, step)[:-3]} to {frequency_text(b, step)}" for a, b in bands)
        more = f" (the {len(bands)} widest of {count})" if count > len(bands) else ""
        lines.append(f"{'coherent':<12}at least {COHERENT:g} over {shown}{more}")
    else:
        lines.append(f"{'coherent':<12}nowhere at least {COHERENT:g}")
    lines.append(f"{'levels':<12}dB re 1 {level_unit(settings.scaling)} ({settings.scaling})")
    for name, channel, psd in (("x", x, result.psd_x), ("y", y, result.psd_y)):
        if peaks == 0:
            break
        level = db(psd)
        found = strongest_peaks(level, peaks)
        if len(found) == 0:
            lines.append(f"{name}, channel {channel}: no peak stands {PROMINENCE_DB:g} dB above its surroundings")
            continue
        lines.append(f"{name}, channel {channel}: strongest peaks")
        for k in found:
            lines.append(f"  {frequency_text(result.frequency[k], step):>18} {level[k]:9.1f} dB"
                         f"   coherence {result.coherence[k]:.3f}")
    return lines
