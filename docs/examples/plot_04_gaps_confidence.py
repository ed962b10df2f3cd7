"""
Gaps and confidence bands
=========================

A recording with dropouts (NaN samples) gives NaN spectra by default, as in
SciPy. With ``nan_policy="omit"`` each channel leaves out the segments that
hold a NaN and averages those it kept; ``confidence=0.9`` adds a chi-square
interval of every bin, on the degrees of freedom of the segments each channel
kept. The noise's density is known here, so the band can be checked: about 90 %
of the bins' intervals should hold it.
"""

import matplotlib.pyplot as plt
import numpy as np

import vantel

fs = 1_000
density = 2e-3                                    # one-sided, unit²/Hz
rng = np.random.default_rng(4)
x = rng.standard_normal((2, 300_000)) * np.sqrt(density * fs / 2)
x[1, 50_000:170_000] = np.nan                     # a two-minute dropout on channel 1

f, p, (lower, upper) = vantel.welch(x, fs=fs, nperseg=512, nan_policy="omit", confidence=0.9)
_, propagated = vantel.welch(x, fs=fs, nperseg=512)
print("channel 1 with the default nan_policy: all NaN?", bool(np.isnan(propagated[1]).all()))

estimator = vantel.Welch(fs=fs, nperseg=512, nan_policy="omit")
estimator.update(x)
print("segments kept per channel:", estimator.count)

inside = (lower[:, 1:-1] <= density) & (density <= upper[:, 1:-1])
print("bins whose 90 % interval holds the true density:", np.round(inside.mean(axis=-1), 3))

# %%
# Channel 1 kept fewer segments: its interval is wider.
fig, axes = plt.subplots(1, 2, figsize=(10, 4), sharey=True, layout="constrained")
for channel, ax in enumerate(axes):
    ax.fill_between(f, lower[channel], upper[channel], color="C0", alpha=0.3, label="90 % interval")
    ax.plot(f, p[channel], color="C0", lw=0.8, label="estimate")
    ax.axhline(density, color="black", lw=1, ls="--", label="true density")
    ax.set_yscale("log")
    ax.set_xlabel("frequency [Hz]")
    ax.set_title(f"channel {channel}: {estimator.count[channel]} segments")
axes[0].set_ylabel("PSD [unit²/Hz]")
axes[0].legend(loc="lower left")
plt.show()
