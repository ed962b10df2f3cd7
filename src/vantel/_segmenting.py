"""The segments of settings that have ``nperseg`` and ``noverlap``: one rule
for every estimator and for the command, which must answer a usage error
without loading NumPy (so nothing here imports it)."""

from __future__ import annotations

from . import _engine


class Segmenting:
    nperseg: int
    noverlap: int

    @property
    def step(self) -> int:
        return self.nperseg - self.noverlap

    def segments_in(self, n: int) -> int:
        """Whole segments in n samples (none in fewer than nperseg, or a
        negative count), counted by the engine's own rule."""
        return _engine.segments_in(n, self.nperseg, self.noverlap) if n >= self.nperseg else 0
