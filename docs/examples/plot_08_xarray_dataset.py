"""
An xarray Dataset with a time coordinate
========================================

``import vantel.xarray`` adds a ``.vantel`` accessor to every DataArray. The
sample rate comes from the time coordinate (here ``datetime64`` values at
250 Hz), the result has a ``frequency`` dimension where ``time`` was, keeps the
channel labels, and derives its units from the input's.
"""

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import xarray as xr

import vantel.xarray  # noqa: F401  (registers the accessor)

fs = 250
rng = np.random.default_rng(8)
time = pd.date_range("2024-05-01T08:00", periods=120 * fs, freq=pd.Timedelta(seconds=1 / fs))
alpha = np.sin(2 * np.pi * 10 * np.arange(time.size) / fs)
ds = xr.Dataset(
    {
        "eeg": (("channel", "time"), rng.standard_normal((3, time.size)) + alpha * [[2.0], [0.5], [0.0]],
                {"units": "uV"}),
    },
    coords={"channel": ["O1", "Cz", "Fp1"], "time": time},
)
psd = ds["eeg"].vantel.welch(dim="time", nperseg=1000)
print(psd.dims, psd.attrs["units"], "frequency spacing", float(psd.frequency[1]), "Hz")
print("peak of O1 at", float(psd.sel(channel="O1").idxmax("frequency")), "Hz")

# %%
fig, ax = plt.subplots(figsize=(8, 4), layout="constrained")
for channel in psd.channel.values:
    psd.sel(channel=channel).plot(ax=ax, label=channel)
ax.set_yscale("log")
ax.set_xlim(0, 40)
ax.set_ylabel(f"PSD [{psd.attrs['units']}]")
ax.set_title("ds['eeg'].vantel.welch(dim='time')")
ax.legend()
plt.show()
