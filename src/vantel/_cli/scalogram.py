"""vantel scalogram: the power of MNE's Morlet transform of a recording, read
block by block, its kept samples pooled as they come.

The transform is an overlap-save of the in-memory one:

- the output times are cut into pieces of `piece` samples (a multiple of
  --decim, so that the kept samples are every decim-th of the whole span);
- a piece is transformed once the samples its longest wavelet reaches are
  read: the piece and `halo` samples either side (fewer at the ends of the
  span, where the in-memory transform pads with zeros too), so each piece's
  power equals the whole recording's transform at those times;
- the pieces inside the span go to the engine several at a time, as the
  members of one call (overlapping views of the samples held): the
  wavelets' spectra are then made once per call, not once per piece, and
  the engine's threads share the pieces out;
- samples no piece still needs are dropped, so what is held is a block,
  one call's pieces and two halos, whatever the recording's length.

Kept samples are pooled (their mean power and mean time, as the
spectrogram's columns) into at most --columns columns, so that the result
is bounded by the picture too.
"""

import itertools
import os
import sys
from dataclasses import dataclass

import numpy as np

from vantel._cli.errors import UsageError

# Samples of one piece at least, and at least this many halos, so that the
# halos' share of the transforms stays small.
SHORTEST_PIECE = 1 << 13
PIECE_HALOS = 4
# Bytes of one engine call's input (float64 samples) and of its output
# (float64 power across channels and wavelets), each at most about this.
CALL_BYTES = 8 << 20
# The longest wavelet the command makes (its transforms are a few times
# longer still, per thread).
LONGEST_WAVELET = 1 << 20
MEMORY_SHARE = 0.8  # of the memory available, for the pooled columns and the picture


@dataclass
class Scalogram:
    frequency: np.ndarray
    time: np.ndarray  # seconds from the start of the file, of each pooled column
    power: np.ndarray  # (channels, frequencies, columns)
    kept: int  # samples whose power was computed (every decim-th)
    factor: int  # kept samples pooled per column (the last may have fewer)
    longest: int  # samples of the longest wavelet


def frequencies(args, rate):
    """The wavelets' frequencies in Hz, evenly or (--log) geometrically spaced."""
    from vantel._cli.scalogram_arguments import DEFAULT_FREQUENCIES, HIGHEST_DIVISOR, LOWEST_DIVISOR

    low, high, count = args.freqs or (rate / LOWEST_DIVISOR, rate / HIGHEST_DIVISOR, DEFAULT_FREQUENCIES)
    if high > rate / 2:
        raise UsageError(f"--freqs: {high:g} Hz is above the Nyquist frequency, {rate / 2:g} Hz at {rate:g} Hz; "
                         "give a lower HI")
    return np.geomspace(low, high, count) if args.log else np.linspace(low, high, count)


def wavelet_length(rate, frequency, cycles):
    """Samples of MNE's Morlet wavelet: five standard deviations either side
    of a sample at t = 0 (as ``_morlet.morlet`` makes them, to within a
    sample), known before any is made."""
    sigma = cycles / (2.0 * np.pi * frequency)
    return 2 * int(np.ceil(5.0 * sigma * rate)) - 1


def make_wavelets(freqs, rate, cycles, count):
    from vantel import _morlet

    longest = wavelet_length(rate, freqs[0] if len(freqs) else 1.0, cycles)
    if longest > min(count, LONGEST_WAVELET):
        room = "the samples analysed" if longest > count else f"the longest this command makes ({LONGEST_WAVELET:,})"
        raise UsageError(f"--freqs {freqs[0]:g} Hz with --cycles {cycles:g} makes a wavelet of about {longest:,} "
                         f"samples, more than {room} ({min(count, LONGEST_WAVELET):,}); raise LO or lower --cycles")
    return _morlet.morlet(rate, freqs, n_cycles=cycles, zero_mean=True)


def piece_length(decim, halo):
    """Output samples per piece: a multiple of decim."""
    return decim * -(-max(PIECE_HALOS * halo, SHORTEST_PIECE) // decim)


def pieces_per_call(channels, wavelets, decim, piece):
    kept = piece // decim
    return max(1, min(CALL_BYTES // (8 * channels * wavelets * kept), CALL_BYTES // (8 * channels * piece)))


def wavelet_powers(blocks, wavelets, count, decim, threads, piece, batch):
    """(first kept column, power (channels, wavelets, k)) of the span's
    pieces, up to `batch` of them at once, from its blocks (channels, n) of
    `count` samples in all."""
    from vantel import _tfr

    halo = max((len(w) - 1) // 2 for w in wavelets)  # MNE's wavelets have odd lengths
    held, held_start, received, t0 = None, 0, 0, 0
    for block in itertools.chain(blocks, [None]):
        if block is not None:
            held = block if held is None else np.concatenate([held, block], axis=1)
            received += block.shape[-1]
        while t0 < count:
            # Whole pieces with both halos inside the span: as members of one call.
            whole = min(batch, (min(received, count) - halo - t0) // piece) if t0 >= halo else 0
            if whole >= 1:
                first = held[:, t0 - halo - held_start:]
                x3 = np.lib.stride_tricks.as_strided(first, shape=(whole, first.shape[0], piece + 2 * halo),
                                                     strides=(piece * first.strides[1], *first.strides))
                rows = _tfr.tfr_rows(x3, wavelets, "power", halo, decim, piece // decim, threads)
                yield t0 // decim, rows.transpose(1, 2, 0, 3).reshape(rows.shape[1], rows.shape[2], -1)
                t0 += whole * piece
                continue
            # A piece at an end of the span, or the last one.
            t1 = min(count, t0 + piece)
            hi = min(count, t1 + halo)
            if hi > received:
                break
            lo = max(0, t0 - halo)
            x = held[np.newaxis, :, lo - held_start:hi - held_start]
            rows = _tfr.tfr_rows(x, wavelets, "power", t0 - lo, decim, len(range(t0, t1, decim)), threads)
            yield t0 // decim, rows[0]
            t0 = t1
        if held is not None:
            drop = max(0, t0 - halo) - held_start
            if drop > 0:
                held, held_start = held[:, drop:], held_start + drop
    if t0 < count:
        raise UsageError(f"only {received:,} samples could be read of the {count:,} expected: the file shrank while "
                         "being read")


def estimate_scalogram(recording, span, args, show_progress):
    from vantel._cli.analysis import progress_bar
    from vantel._cli.spectrogram import PooledColumns, pooling_factor

    rate = recording.rate
    freqs = frequencies(args, rate)
    wavelets = make_wavelets(freqs, rate, args.cycles, span.count)
    halo = max((len(w) - 1) // 2 for w in wavelets)
    channels = len(span.selection)
    kept = len(range(0, span.count, args.decim))
    factor = pooling_factor(kept, args.columns)
    check_memory(kept, factor, len(freqs), channels)
    pooled = PooledColumns(channels, len(freqs), kept, factor)
    piece = piece_length(args.decim, halo)
    batch = pieces_per_call(channels, len(wavelets), args.decim, piece)
    with progress_bar(span.count, "reading", show_progress) as bar:
        def blocks():
            for block in recording.blocks(span.selection, span.start, span.count, recording.block_frames()):
                yield block
                bar.update(block.shape[-1])

        for first, power in wavelet_powers(blocks(), wavelets, span.count, args.decim, args.threads or 1, piece,
                                        batch):
            columns = first + np.arange(power.shape[-1])
            pooled.add(first, (span.start + columns * args.decim) / rate, power)
    time, power = pooled.means()
    return Scalogram(freqs, time, power, kept, factor, max(len(w) for w in wavelets))


def check_memory(kept, factor, wavelets, channels):
    """The pooled columns (float64 per frequency and channel) and one panel's
    float32 levels, refused before reading when this process cannot hold them."""
    from vantel._platform import available_memory

    columns = -(-kept // factor)
    needed = columns * wavelets * (8 * channels + 4)
    available = available_memory()
    if available is not None and needed > MEMORY_SHARE * available:
        raise UsageError(f"{columns:,} columns of {wavelets:,} frequencies: {needed / 2**30:,.2f} GiB here, more than "
                         f"{MEMORY_SHARE:.0%} of the {available / 2**30:,.2f} GiB this process can get; keep fewer "
                         "with --columns or --decim, or fewer frequencies with --freqs")


def selected_span(args, recording):
    """The channels and frames analysed."""
    from vantel._cli.analysis import Span

    selection = args.select or list(range(recording.channels))
    if len(set(selection)) != len(selection):
        raise UsageError(f"--select {','.join(map(str, selection))} names a channel twice")
    for channel in selection:
        if channel >= recording.channels:
            raise UsageError(f"--select {channel}: {recording.path} has {recording.channels} channel"
                             f"{'s' if recording.channels != 1 else ''}, numbered from 0")
    if recording.frames == 0:
        raise UsageError(f"{recording.path}: holds no samples")
    if args.start * recording.rate >= recording.frames:
        raise UsageError(f"--start {args.start:g} s is at or beyond the end of the recording "
                         f"({recording.frames / recording.rate:.6g} s)")
    start = round(args.start * recording.rate)
    count = recording.frames - start
    if args.duration is not None and args.duration * recording.rate < count:
        count = max(1, round(args.duration * recording.rate))
    return Span(selection, start, count)


def report_lines(recording, span, args, result):
    from vantel._cli.report import db, level_unit, rate_text

    rate = recording.rate
    spacing = "geometrically" if args.log else "evenly"
    apart = f", {result.time[1] - result.time[0]:.6g} s apart" if len(result.time) > 1 else ""
    each = (f"one per {args.decim:,} samples" if result.factor == 1 else
            f"each the mean of {result.factor:,} kept samples (one per {args.decim:,})")
    lines = [
        f"{'file':<12}{recording.path}",
        f"{'format':<12}{recording.description}, {recording.channels} channel"
        f"{'s' if recording.channels != 1 else ''}, {rate_text(rate)}",
        f"{'length':<12}{recording.frames:,} samples ({recording.frames / rate:,.3f} s); analysed {span.count:,} "
        f"({span.count / rate:,.3f} s) from {span.start / rate:,.3f} s",
        f"{'wavelets':<12}Morlet, {len(result.frequency)} frequencies {spacing} spaced from "
        f"{rate_text(result.frequency[0])} to {rate_text(result.frequency[-1])}, {args.cycles:g} cycles, the longest "
        f"{result.longest:,} samples",
        f"{'columns':<12}{len(result.time):,}, {each}{apart}",
        f"{'levels':<12}{level_unit('spectrum', recording.full_scale)} (power |z|^2)",
    ]
    for channel, power in zip(span.selection, result.power):
        mean = db(np.mean(power, axis=-1))
        if not np.isfinite(mean).any():
            lines.append(f"channel {channel}: every level is NaN: its samples hold NaN or infinite values")
            continue
        k = int(np.nanargmax(mean))
        lines.append(f"channel {channel}: highest mean power at {rate_text(result.frequency[k])}, {mean[k]:.1f} dB")
    return lines


def run_scalogram(args):
    """The command, from checked destinations to the files written."""
    from vantel._cli import outputs, sources
    from vantel._cli.main import _check_matplotlib, _message

    if args.out:
        outputs.check_destination(args.out, outputs.SCALOGRAM_FORMATS, "--out", [args.file], args.force)
    if args.plot:
        outputs.check_destination(args.plot, outputs.PLOT_FORMATS, "--plot", [args.file], args.force)
        _check_matplotlib()
        if args.out and os.path.abspath(args.out) == os.path.abspath(args.plot):
            raise UsageError("--out and --plot name the same file")
    recording = sources.open_recording(args.file, args)
    span = selected_span(args, recording)
    show_progress = args.progress or (not args.quiet and sys.stderr.isatty())
    result = estimate_scalogram(recording, span, args, show_progress)
    lines = report_lines(recording, span, args, result)

    with outputs.PendingFiles() as pending:
        if args.out:
            with pending.open(args.out) as f:
                np.savez(f, frequency=result.frequency, time=result.time, scalogram=result.power,
                         channels=span.selection, rate=recording.rate, cycles=args.cycles, decim=args.decim,
                         pooled=result.factor, log=args.log)
        if args.plot:
            with pending.open(args.plot) as stream:
                from vantel._cli import scalogram_plot

                scalogram_plot.draw(stream, args, recording, span, result)
    print("\n".join(lines), flush=True)
    if not args.quiet:
        for path in (args.out, args.plot):
            if path:
                _message(f"vantel: wrote {path}")
    return 0
