"""The scalogram's picture: one panel per channel, time across, the wavelets'
frequencies up (on a logarithmic axis with --log), the power in dB as colour
over --range dB below the highest, one colour bar for all panels; the
spectrogram's layout and colours.

Drawn as a mesh of cells, not an image: the frequencies may be spaced
geometrically, which an image's evenly spaced rows cannot show, and there
are at most a few tens of thousands of cells (frequencies x pooled columns)."""

import os

import numpy as np

from vantel._cli.spectrogram_plot import COLORMAP, extent, figure_size, say_nothing_finite, time_axis


def edges(centres, geometric):
    """Cell edges around centres: midway between neighbours (geometrically
    midway for a log axis), the outer ones as far out as the inner."""
    centres = np.asarray(centres, float)
    if len(centres) == 1:
        return centres * np.array([2 ** -0.5, 2 ** 0.5]) if geometric else centres + np.array([-0.5, 0.5])
    values = np.log(centres) if geometric else centres
    middle = (values[1:] + values[:-1]) / 2
    out = np.r_[2 * values[0] - middle[0], middle, 2 * values[-1] - middle[-1]]
    return np.exp(out) if geometric else out


def figure(frequency, time, power, names, title, unit, *, logf=False, level_range=80.0, column_seconds=1.0,
           dpi=100):
    """The figure, on an Agg canvas; power (panels, frequencies, columns)."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    from matplotlib.ticker import EngFormatter

    from vantel._cli.report import db

    fig = Figure(figsize=figure_size(len(power)), dpi=dpi, layout="constrained")
    FigureCanvasAgg(fig)
    axes = fig.subplots(len(power), 1, sharex=True, squeeze=False)[:, 0]
    fig.suptitle(title, fontsize=11)
    rows = edges(frequency, logf)
    time_edges = np.linspace(*extent(time, column_seconds), len(time) + 1)
    highest = max(np.max(p, initial=-np.inf, where=np.isfinite(p)) for p in power)
    top = float(db(highest)) if np.isfinite(highest) else None
    mesh = None
    for ax, name, channel in zip(axes, names, power):
        mesh = ax.pcolormesh(time_edges, rows, db(channel).astype(np.float32), cmap=COLORMAP, shading="flat",
                             vmin=None if top is None else top - level_range, vmax=top, rasterized=True)
        ax.set_ylabel(f"{name}\nfrequency (Hz)")
        if logf:
            ax.set_yscale("log")
        ax.set_ylim(rows[0], rows[-1])
        ax.yaxis.set_major_formatter(EngFormatter(unit="", sep=""))
        if top is None:
            say_nothing_finite(ax)
    time_axis(axes[-1], time_edges)
    axes[-1].set_xlim(time_edges[0], time_edges[-1])
    fig.colorbar(mesh, ax=list(axes), label=unit, extend="min", pad=0.01, fraction=0.03)
    return fig


def draw(stream, args, recording, span, result):
    """The picture of a scalogram, in the format of --plot's extension."""
    from vantel._cli.report import level_unit

    kept = f", power every {args.decim:,} samples" if args.decim > 1 else ""
    pooled = f", {result.factor:,} kept samples per column" if result.factor > 1 else ""
    title = (f"{os.path.basename(recording.path)}: scalogram, Morlet wavelets of {args.cycles:g} cycles"
             f"{kept}{pooled}")
    unit = f"power ({level_unit('spectrum', recording.full_scale)})"
    fig = figure(result.frequency, result.time, result.power, [f"channel {c}" for c in span.selection], title, unit,
                 logf=args.log, level_range=args.level_range, column_seconds=args.decim / recording.rate,
                 dpi=args.dpi)
    fig.savefig(stream, format=os.path.splitext(args.plot)[1][1:].lower(), dpi=args.dpi)
