"""The order of the work and the exit statuses.

Everything that can be refused is refused before the first block is read:
destinations, inputs, the span, the settings, the memory a median needs.
Status 0 when done, 2 for bad usage or input and for an estimate that runs
out of memory (one line on stderr), 130 on Ctrl-C and 143 on SIGTERM (no
output left behind), 1 when the system refuses (a full disk)."""

import os
import signal
import sys

from vantel._cli.arguments import build_parser
from vantel._cli.errors import UsageError


def main(argv=None):
    args = build_parser().parse_args(argv)
    if signal.getsignal(signal.SIGTERM) == signal.SIG_DFL:
        # As an exception, so that pending output files are removed on the way out.
        signal.signal(signal.SIGTERM, _terminated)
    try:
        return _run(args)
    except UsageError as error:
        _message(f"vantel {args.command}: {error}")
        return 2
    except MemoryError as error:
        detail = f" ({error})" if str(error) else ""
        _message(f"vantel {args.command}: out of memory{detail}: analyse less with --duration or fewer channels "
                 "with --select, use shorter segments, or --average mean")
        return 2
    except KeyboardInterrupt:
        _message("vantel: interrupted")
        return 130
    except BrokenPipeError:
        # The reader of stdout has gone (`vantel ... | head`): nothing more to say.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except OSError as error:
        _message(f"vantel {args.command}: {error}")
        return 1


def _terminated(signum, frame):
    raise SystemExit(128 + signum)


def _message(text):
    print(text, file=sys.stderr, flush=True)


def _run(args):
    if args.command == "completion":
        from vantel._cli.completion import bash_script

        sys.stdout.write(bash_script(build_parser()))
        return 0

    if args.command == "scalogram":
        from vantel._cli.scalogram import run_scalogram

        return run_scalogram(args)

    from vantel._cli import outputs

    files = [args.file] + ([args.file2] if getattr(args, "file2", None) else [])
    number_formats = outputs.SPECTROGRAM_FORMATS if args.command == "spectrogram" else outputs.NUMBER_FORMATS
    if args.out:
        outputs.check_destination(args.out, number_formats, "--out", files, args.force)
    if args.plot:
        outputs.check_destination(args.plot, outputs.PLOT_FORMATS, "--plot", files, args.force)
        _check_matplotlib()
        if args.out and os.path.abspath(args.out) == os.path.abspath(args.plot):
            raise UsageError("--out and --plot name the same file")

    from vantel._cli import analysis, report, segments, sources

    recordings = [sources.open_recording(path, args) for path in files]
    spans = _spans(args, recordings)
    _check_plot_options(args, spans, recordings)
    rate = recordings[0].rate
    settings = segments.settings_from(args, rate, spans[0].count, getattr(recordings[0], "layout_hint", ""))
    is_complex = any(recording.is_complex for recording in recordings)
    if args.center_frequency is not None and not is_complex:
        raise UsageError("--center-frequency is for complex (IQ) samples, whose spectrum is two-sided; "
                         f"{files[0]} holds real samples")
    _check_memory(args, settings, spans, is_complex)
    if args.command == "spectrogram" and args.out:
        from vantel._cli.spectrogram import check_out_size

        check_out_size(args.out, spans[0], settings, args.columns, is_complex)
    for recording in recordings:
        if recording.note and not args.quiet:
            _message(f"vantel: {recording.note}")
    show_progress = args.progress or (not args.quiet and sys.stderr.isatty())

    names = table = None  # the rows of CSV and .npy outputs; a spectrogram's are written by outputs.write_spectrogram
    if args.command == "psd":
        result = analysis.estimate_psd(recordings[0], spans[0], settings, show_progress, args.center_frequency)
        lines = report.psd_report(recordings[0], spans[0], settings, result, args.peaks, args.level_range,
                                  args.prominence)
        names = ["frequency"] + [f"channel_{c}" for c in spans[0].selection]
        table = _columns(result.frequency, *result.psd)
        arrays = dict(frequency=result.frequency, psd=result.psd, channels=spans[0].selection)
    elif args.command == "coherence":
        result = analysis.estimate_coherence(list(zip(recordings, spans)), settings, show_progress,
                                             args.center_frequency)
        lines = report.coherence_report(recordings, spans, settings, result, args.peaks, args.level_range,
                                        args.prominence)
        names = ["frequency", "coherence", "psd_x", "psd_y", "csd_real", "csd_imag"]
        table = _columns(result.frequency, result.coherence, result.psd_x, result.psd_y, result.csd.real,
                         result.csd.imag)
        arrays = dict(frequency=result.frequency, coherence=result.coherence, csd=result.csd, psd_x=result.psd_x,
                      psd_y=result.psd_y, channels=[spans[0].selection[0], spans[-1].selection[-1]])
    else:
        from vantel._cli.spectrogram import estimate_spectrogram

        result = estimate_spectrogram(recordings[0], spans[0], settings, args.columns, show_progress,
                                      args.center_frequency)
        lines = report.spectrogram_report(recordings[0], spans[0], settings, result)
        arrays = dict(frequency=result.frequency, time=result.time, spectrogram=result.power,
                      channels=spans[0].selection, pooled=result.factor)
    arrays.update(settings.saved(rate), segments=result.segments)

    with outputs.PendingFiles() as pending:
        if args.out and args.command == "spectrogram":
            outputs.write_spectrogram(pending, args.out, result, arrays, sys.stdout.buffer)
        elif args.out:
            outputs.write_numbers(pending, args.out, names, table, arrays, sys.stdout.buffer)
        if args.plot:
            with pending.open(args.plot) as stream:
                if args.command == "spectrogram":
                    from vantel._cli import spectrogram_plot

                    spectrogram_plot.draw(stream, args, recordings[0], spans[0], settings, result)
                else:
                    _draw(stream, args, recordings, spans, settings, result)
    # With the numbers on stdout, the report goes to stderr.
    report_stream = sys.stderr if args.out == outputs.STDOUT else sys.stdout
    if not (args.quiet and report_stream is sys.stderr):
        print("\n".join(lines), file=report_stream, flush=True)
    if not args.quiet:
        for path in (args.out, args.plot):
            if path and path != outputs.STDOUT:
                _message(f"vantel: wrote {path}")
    return 0


def _check_matplotlib():
    import importlib.util

    if importlib.util.find_spec("matplotlib") is None:
        raise UsageError("--plot needs matplotlib, which is not installed: pip install 'vantel[plot]'")


def _check_plot_options(args, spans, recordings):
    """--names, one per channel analysed, and a band of --fmin to --fmax
    that holds frequencies of the spectrum."""
    channels = len(spans[0].selection) if args.command != "coherence" else 2
    if args.names and len(args.names) != channels:
        raise UsageError(f"--names {','.join(args.names)}: {len(args.names)} name"
                         f"{'s' if len(args.names) != 1 else ''} for {channels} channel"
                         f"{'s' if channels != 1 else ''} analysed")
    if args.fmin is not None and args.fmax is not None and args.fmin >= args.fmax:
        raise UsageError(f"--fmin {args.fmin:g} Hz is not below --fmax {args.fmax:g} Hz")
    rate = recordings[0].rate
    centre = args.center_frequency or 0.0
    if any(recording.is_complex for recording in recordings):
        low, high = centre - rate / 2, centre + rate / 2
    else:
        low, high = 0.0, rate / 2
    if (args.fmin is not None and args.fmin > high) or (args.fmax is not None and args.fmax < low):
        raise UsageError(f"--fmin/--fmax leave nothing to draw: the spectrum spans {low:g} to {high:g} Hz")


def _spans(args, recordings):
    """The channels and frames to analyse in each recording."""
    from vantel._cli.analysis import Span

    first = recordings[0]
    if args.command in ("psd", "spectrogram"):
        selection = args.select or list(range(first.channels))
    elif len(recordings) == 1:
        if first.channels < 2 and not args.select:
            raise UsageError(f"{first.path} has one channel: coherence needs two channels of one file, "
                             "or a second file")
        selection = args.select or [0, 1]
    else:
        selection = args.select or [0, 0]
        if recordings[1].rate != first.rate:
            raise UsageError(f"{first.path} is at {first.rate:g} Hz and {recordings[1].path} at "
                             f"{recordings[1].rate:g} Hz: coherence needs one rate")
    if args.command == "coherence" and len(selection) != 2:
        raise UsageError(f"--select {','.join(map(str, selection))}: coherence takes two channels, x and y")
    per_recording = [selection] if len(recordings) == 1 else [[selection[0]], [selection[1]]]
    if len(recordings) == 1 and len(set(selection)) != len(selection):
        # Of two files, 0,0 is channel 0 of each; of one, a channel named twice.
        raise UsageError(f"--select {','.join(map(str, selection))} names a channel twice")
    for recording, chosen in zip(recordings, per_recording):
        for channel in chosen:
            if channel >= recording.channels:
                raise UsageError(f"--select {channel}: {recording.path} has {recording.channels} channel"
                                 f"{'s' if recording.channels != 1 else ''}, numbered from 0")

    for recording in recordings:
        if recording.frames == 0:
            raise UsageError(f"{recording.path}: holds no samples")
    frames = min(recording.frames for recording in recordings)
    if len(recordings) == 2 and recordings[0].frames != recordings[1].frames and not args.quiet:
        longer, shorter = sorted(recordings, key=lambda recording: -recording.frames)
        _message(f"vantel: {longer.path} holds {longer.frames:,} samples and {shorter.path} {shorter.frames:,}: "
                 f"both are cut to the shorter")
    # Compared in floating point first: 1e305 s at any rate is no frame number.
    if args.start * first.rate >= frames:
        raise UsageError(f"--start {args.start:g} s is at or beyond the end of the recording "
                         f"({frames / first.rate:.6g} s)")
    start = round(args.start * first.rate)
    count = frames - start
    if args.duration is not None and args.duration * first.rate < count:
        count = round(args.duration * first.rate)
    return [Span(chosen, start, count) for chosen in per_recording]


MEMORY_SHARE = 0.8  # of the memory available; the rest for the interpreter, the blocks and the result


def _check_memory(args, settings, spans, is_complex):
    """What grows with the recording, refused before reading when it needs
    more than this process can get, rather than failing hours into a large
    file: the median keeps every segment's periodogram until the end (and the
    final merge copies them all once more); a spectrogram keeps its columns,
    every one under --columns 0."""
    if settings.average != "median" and args.command != "spectrogram":
        return
    from vantel._cli.spectrogram import pooling_factor
    from vantel._platform import available_memory

    segments = settings.segments_in(spans[0].count)
    bins = settings.nfft if is_complex else settings.nfft // 2 + 1
    channels = len(spans[0].selection)
    if args.command == "spectrogram":
        columns = -(-segments // pooling_factor(segments, args.columns))
        # float64 per bin, column and channel, and the picture's float32 levels of one.
        needed = columns * bins * (8 * channels + 4)
        what = f"{columns:,} columns of {bins:,} bins"
        remedy = "keep fewer with --columns, use shorter segments or a shorter --nfft"
    else:
        # float64 per bin and channel, held twice while the last merge copies them.
        needed = 2 * segments * bins * 8 * channels
        what = f"--average median keeps all {segments:,} periodograms and copies them once"
        remedy = "analyse less with --duration, use longer segments, or --average mean"
    available = available_memory()
    if available is not None and needed > MEMORY_SHARE * available:
        raise UsageError(f"{what}: {needed / 2**30:,.2f} GiB here, more than {MEMORY_SHARE:.0%} of the "
                         f"{available / 2**30:,.2f} GiB this process can get; {remedy}")


def _columns(*columns):
    import numpy as np

    return np.column_stack(columns)


def _draw(stream, args, recordings, spans, settings, result):
    import numpy as np

    from vantel._cli import plot, report
    from vantel._cli.segments import taper_text

    text = report.FrequencyText(result.frequency)
    full_scale = all(recording.full_scale for recording in recordings)
    onesided = not any(recording.is_complex for recording in recordings)
    if args.command == "psd":
        names = args.names or [f"channel {c}" for c in spans[0].selection]
        spectra = [(name, p) for name, p in zip(names, result.psd)]
        coherence = None
        label_curves = range(len(spectra))
    else:
        x, y = args.names or [f"channel {spans[0].selection[0]}", f"channel {spans[-1].selection[-1]}"]
        spectra = [(f"x: {x}", result.psd_x), (f"y: {y}", result.psd_y), ("|Pxy|", np.abs(result.csd))]
        coherence = result.coherence
        label_curves = [0, 1]
    curves, doubled = [], False
    for name, p in spectra:
        level, doubled = plot.nyquist_doubled(report.db(p), onesided, settings.nfft)
        curves.append((name, level))
    floor = report.level_floor([curves[i][1] for i in label_curves], args.level_range)
    found = [(i, k) for i in label_curves for k in report.strongest_peaks(curves[i][1], args.peaks, floor, args.prominence)]
    found.sort(key=lambda mark: -curves[mark[0]][1][mark[1]])
    files = [recording.path for recording in recordings]
    title = (f"{', '.join(os.path.basename(f) for f in files)}: {args.command}, {result.segments:,} segments of "
             f"{settings.nperseg:,} samples, {taper_text(settings)}, {settings.average}")
    # A radio's spectrum on an axis of offsets from its centre frequency.
    offset = args.center_frequency if args.center_frequency and not args.logf else 0.0
    xlabel = f"frequency offset from {text.short(offset)} (Hz)" if offset else "frequency (Hz)"
    unit = report.level_unit(settings.scaling, full_scale, args.units)
    plot.draw(stream, os.path.splitext(args.plot)[1][1:].lower(), np.asarray(result.frequency), curves,
              _distinct(found, curves), title, f"{settings.scaling} ({unit})",
              args.logf, text, coherence, level_range=args.level_range,
              offset=offset, xlabel=xlabel, dpi=args.dpi, fmin=args.fmin, fmax=args.fmax,
              caption=plot.NYQUIST_NOTE if doubled else None)


def _distinct(marks, curves):
    """The marks with one label per peak: channels that hold the same
    samples peak at the same bin with the same level, and one label says it."""
    kept, seen = [], set()
    for i, k in marks:
        key = (k, round(float(curves[i][1][k]), 3))
        if key not in seen:
            seen.add(key)
            kept.append((i, k))
    return kept
