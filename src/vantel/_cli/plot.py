"""The figure: levels in dB against frequency, one line per channel, the
strongest peaks labelled without overlap, the coherence below for
``coherence``. Drawn with matplotlib's Agg canvas, no display needed."""

import numpy as np

DPI = 100
SIZE = {False: (12.0, 7.0), True: (12.0, 9.0)}  # inches, without and with a coherence panel
MOST_LABELS = 12  # beyond this a figure shows labels instead of spectra
LIFT = 6.0  # pixels between a peak and its label
GAP = 3.0  # pixels kept between labels, room for their white ground


def pixel_size(with_coherence):
    width, height = SIZE[with_coherence]
    return round(width * DPI), round(height * DPI)


def place_labels(anchors, sizes, lift=LIFT, gap=GAP):
    """Lower-left corners of label boxes, each centred above its anchor and
    no two overlapping.

    Labels are placed in the order given (most important first): each starts
    `lift` pixels above its anchor and rises just above every box already
    placed that it would overlap. Boxes only rise, and one that has risen
    above a box never meets it again, so this ends. anchors: (x, y) and sizes:
    (width, height), in pixels with y upwards."""
    placed = []
    for (x, y), (width, height) in zip(anchors, sizes):
        left, bottom = x - width / 2, y + lift
        moved = True
        while moved:
            moved = False
            for other_left, other_bottom, other_width, other_height in placed:
                if (left < other_left + other_width + gap and other_left < left + width + gap
                        and bottom < other_bottom + other_height + gap and other_bottom < bottom + height + gap):
                    bottom = other_bottom + other_height + gap
                    moved = True
        placed.append((left, bottom, width, height))
    return [(left, bottom) for left, bottom, _, _ in placed]


def _level_limits(curves):
    """From a robust floor (digital silence would pull it to -400 dB) to
    room above the highest level for the labels."""
    levels = np.concatenate([values for _, values in curves])
    levels = levels[np.isfinite(levels)]
    top = float(levels.max())
    bottom = max(float(np.percentile(levels, 0.5)) - 5.0, top - 250.0)
    span = max(top - bottom, 10.0)
    return bottom, top + 0.18 * span


def draw(stream, kind, *args, **kwargs):
    """Writes the figure to a binary stream in format `kind` (png, svg, pdf)."""
    figure(*args, **kwargs).savefig(stream, format=kind, dpi=DPI)


def figure(frequency, curves, marks, title, ylabel, logf, frequency_text, coherence=None):
    """The figure, on an Agg canvas.

    curves: [(legend label, level in dB)]; marks: [(curve index, bin)] in
    decreasing importance; coherence: None or its values on the same bins."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    from matplotlib.ticker import EngFormatter

    with_coherence = coherence is not None
    fig = Figure(figsize=SIZE[with_coherence], dpi=DPI)
    FigureCanvasAgg(fig)
    if with_coherence:
        ax, ax_coherence = fig.subplots(2, 1, sharex=True, gridspec_kw={"height_ratios": [2.2, 1]})
    else:
        ax, ax_coherence = fig.subplots(), None
    # Fixed margins, not a layout engine: the label placement below works in
    # pixels and needs the axes where they will stay.
    fig.subplots_adjust(left=0.08, right=0.98, top=0.88, bottom=0.08, hspace=0.08)

    shown = frequency > 0 if logf else np.ones(len(frequency), bool)
    lines = []
    for label, level in curves:
        (line,) = ax.plot(frequency[shown], level[shown], lw=0.8, label=label)
        lines.append(line)
    if logf:
        ax.set_xscale("log")
    # Hz, kHz, MHz: readable also around a radio's centre frequency, where a
    # plain axis would show an offset of 1e8 beside small numbers.
    ax.xaxis.set_major_formatter(EngFormatter(unit="Hz"))
    ax.set_ylabel(ylabel)
    ax.grid(alpha=0.3, which="both" if logf else "major")
    ax.legend(loc="lower left", bbox_to_anchor=(0.0, 1.01), ncols=min(len(curves), 6), frameon=False, fontsize=9)
    fig.suptitle(title, fontsize=11)
    axis = ax_coherence if with_coherence else ax
    axis.set_xlabel("frequency")
    if with_coherence:
        ax_coherence.plot(frequency[shown], coherence[shown], lw=0.8, color="C2")
        ax_coherence.set_ylim(0.0, 1.05)
        ax_coherence.set_ylabel("coherence")
        ax_coherence.grid(alpha=0.3, which="both" if logf else "major")
        ax.tick_params(labelbottom=False)
    # Limits last, and autoscaling off on every axes: the labels are placed in
    # pixels, which must not move when a shared axis rescales at drawing time.
    for axes in fig.axes:
        axes.set_xlim(frequency[shown].min(), frequency[shown].max())
        axes.set_autoscale_on(False)
    ax.set_ylim(*_level_limits([(label, level[shown]) for label, level in curves]))

    _label_peaks(fig, ax, frequency, curves, [(i, k) for i, k in marks if shown[k]][:MOST_LABELS], lines,
                 frequency_text)
    return fig


def _label_peaks(fig, ax, frequency, curves, marks, lines, frequency_text):
    if not marks:
        return
    labels, anchors, colors = [], [], []
    for i, k in marks:
        point = (frequency[k], curves[i][1][k])
        colors.append(lines[i].get_color())
        ax.plot(*point, "v", color=colors[-1], ms=5)
        # On a white ground above every line, so that a leader or a curve
        # passing behind a label does not cross out its text.
        labels.append(ax.annotate(
            frequency_text(frequency[k]), point, xytext=(0, LIFT), textcoords="offset pixels", ha="center",
            va="bottom", fontsize=8, color=colors[-1], annotation_clip=False, zorder=5,
            bbox=dict(boxstyle="square,pad=0.1", facecolor="white", edgecolor="none", alpha=0.85)))
        anchors.append(ax.transData.transform(point))
    from matplotlib.text import Text

    renderer = fig.canvas.get_renderer()
    sizes = [(box.width, box.height) for box in (Text.get_window_extent(label, renderer) for label in labels)]
    for label, point, color, (x, y), (width, _), (left, bottom) in zip(
            labels, (a.xy for a in labels), colors, anchors, sizes, place_labels(anchors, sizes)):
        label.xyann = (left + width / 2 - x, bottom - y)
        # The leader from the peak to its label, drawn beneath every label.
        ax.annotate("", point, xytext=label.xyann, textcoords="offset pixels", annotation_clip=False, zorder=3,
                    arrowprops=dict(arrowstyle="-", lw=0.5, color=color, shrinkA=0, shrinkB=2))
