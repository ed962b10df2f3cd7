"""The site's figures of measured speed, drawn from the tables in _data/ (the
figures ``make bench`` printed) before Sphinx reads the sources, into
_generated/:

- speed.png: the front page's figure, vantel's speed-up over SciPy, MNE-Python
  and NumPy on the tasks of speed.csv;
- bench-<table>.png: each benchmark table's measured ratios beside their
  targets (welch.csv, short_time.csv, multitaper.csv), and Brelix's speed-up
  over SciPy and NumPy at each size (brelix_time.csv).

A figure is redrawn only when its table or this file is newer."""

import csv
import re
import textwrap
from pathlib import Path

DATA = Path(__file__).parent.parent / "_data"
OUT = Path(__file__).parent.parent / "_generated"
VANTEL, PEER, MISSED = "#1f6fb4", "#b0b0b0", "#d9822b"


def read(name):
    with open(DATA / f"{name}.csv", newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f))


def machine():
    return (DATA / "machine.txt").read_text(encoding="utf-8").strip()


def number(text):
    """The first number in a cell: 19.5 of '19.5x', 5 of '≥ 5×', 1860 of '1.86e+03 ms'."""
    match = re.search(r"\d+(?:\.\d+)?(?:e[+-]?\d+)?", text.replace(",", ""))
    return float(match.group()) if match else None


def _figure(rows):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt.subplots(figsize=(9, 0.42 * rows + 1.3), dpi=100, layout="constrained")


def speed_figure(path):
    rows = read("speed")
    fig, ax = _figure(len(rows))
    labels = [f"{r['task']}\nvs {r['peer']}" for r in rows][::-1]
    ratios = [float(r["peer_ms"]) / float(r["vantel_ms"]) for r in rows][::-1]
    bars = ax.barh(labels, ratios, color=VANTEL)
    ax.bar_label(bars, [f"{q:.1f}×" for q in ratios], padding=3)
    ax.set_xscale("log")
    ax.set_xlim(1, max(ratios) * 2)
    ax.set_xlabel("times faster than the peer (peer's time / vantel's time), logarithmic")
    ax.tick_params(axis="y", labelsize=8)
    ax.set_title("vantel's speed-up, measured by make bench\n" + textwrap.fill(machine(), 90), fontsize=9)
    fig.savefig(path)
    plt_close(fig)


def ratio_figure(name, path):
    """Measured ratio per row, with its target marked; a row whose target was
    missed is drawn in orange. Rows without a ratio (memory) are left out."""
    rows = [r for r in read(name) if number(r["measured"]) is not None and "MiB" not in r["measured"]]
    fig, ax = _figure(len(rows))
    labels = [r["case"].replace("`", "") for r in rows][::-1]
    measured = [number(r["measured"]) for r in rows][::-1]
    targets = [number(r["target"]) for r in rows][::-1]
    at_most = ["<" in r["target"] or "≤" in r["target"] for r in rows][::-1]
    met = [(m <= t) if low else (m >= t) for m, t, low in zip(measured, targets, at_most)]
    bars = ax.barh(range(len(rows)), measured, color=[VANTEL if ok else MISSED for ok in met])
    ax.bar_label(bars, [f"{m:g}×" for m in measured], padding=3, fontsize=8)
    ax.scatter(targets, range(len(rows)), marker="|", s=250, color="black", zorder=3, label="target")
    ax.set_yticks(range(len(rows)), labels, fontsize=7)
    ax.set_xscale("log")
    ax.set_xlim(min(measured + targets) / 2, max(measured + targets) * 3)
    ax.set_xlabel("measured ratio (logarithmic); blue met its target, orange missed it")
    ax.legend(loc="lower right", fontsize=8)
    fig.savefig(path)
    plt_close(fig)


def brelix_figure(path):
    rows = read("brelix_time")
    fig, ax = _figure(len(rows))
    labels = [f"N {r['N']}, Nft {r['Nft']}" for r in rows][::-1]
    y = range(len(rows))
    for offset, column, colour, label in ((-0.2, "welch/psd", VANTEL, "scipy.signal.welch / Brelix.psd"),
                                         (0.2, "numpy/psd", PEER, "NumPy strided Welch / Brelix.psd")):
        values = [number(r[column]) for r in rows][::-1]
        bars = ax.barh([i + offset for i in y], values, height=0.4, color=colour, label=label)
        ax.bar_label(bars, [f"{v:g}×" for v in values], padding=2, fontsize=7)
    ax.set_yticks(list(y), labels, fontsize=8)
    ax.set_xlabel("times faster than the peer, one thread each")
    ax.legend(loc="lower right", fontsize=8)
    fig.savefig(path)
    plt_close(fig)


def plt_close(fig):
    import matplotlib.pyplot as plt

    plt.close(fig)


FIGURES = {
    "speed.png": (("speed", "machine"), speed_figure),
    "bench-welch.png": (("welch",), lambda p: ratio_figure("welch", p)),
    "bench-short_time.png": (("short_time",), lambda p: ratio_figure("short_time", p)),
    "bench-multitaper.png": (("multitaper",), lambda p: ratio_figure("multitaper", p)),
    "bench-brelix.png": (("brelix_time",), brelix_figure),
}


def draw(app=None, config=None):
    OUT.mkdir(exist_ok=True)
    for name, (tables, drawing) in FIGURES.items():
        path = OUT / name
        sources = [Path(__file__)] + [DATA / (f"{t}.txt" if t == "machine" else f"{t}.csv") for t in tables]
        if not path.exists() or path.stat().st_mtime < max(s.stat().st_mtime for s in sources):
            drawing(path)


def setup(app):
    app.connect("config-inited", draw)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
