"""The API reference's pages, written before Sphinx reads the sources: one
page per public module, listing every name of the module's ``__all__`` for
autosummary, which gives each name a page of its own and an anchor named
after it (``vantel.welch``). A name added to ``__all__`` gets its entry with
no change here; a module that does not import (``vantel.mne`` before it
exists) is left out with a line in the log."""

import importlib
from pathlib import Path

from sphinx.util import logging

# The public modules, in the order the reference shows them.
MODULES = ("vantel", "vantel.dask", "vantel.xarray", "vantel.mne", "vantel.brelix")

logger = logging.getLogger(__name__)


def public_names(module):
    """The module's ``__all__`` without the dunders (``__version__`` is named
    on the front page); for an extension module without ``__all__``, the
    classes and functions it defines."""
    names = getattr(module, "__all__", None)
    if names is None:
        names = [name for name, value in vars(module).items()
                 if callable(value) and getattr(value, "__module__", None) == module.__name__]
    return [name for name in names if not name.startswith("_")]


def accessor_class(module):
    """The class behind ``DataArray.vantel`` once ``vantel.xarray`` has
    registered it (xarray hands back the class when asked on the type)."""
    if module.__name__ != "vantel.xarray":
        return None
    import xarray

    cls = getattr(xarray.DataArray, "vantel", None)
    return cls if isinstance(cls, type) else None


def page(module):
    name = module.__name__
    lines = [name, "=" * len(name), "", f".. automodule:: {name}", "   :no-members:", "",
             f".. currentmodule:: {name}", "", ".. autosummary::", "   :toctree: generated", "   :nosignatures:", ""]
    lines += [f"   {entry}" for entry in public_names(module)]
    cls = accessor_class(module)
    if cls is not None:
        lines += ["", "The accessor", "------------", "",
                  f".. autoclass:: {cls.__module__}.{cls.__qualname__}",
                  "   :members:", ""]
    return "\n".join(lines) + "\n"


def write_pages(app, config):
    folder = Path(app.srcdir) / "api"
    written = []
    for name in MODULES:
        try:
            module = importlib.import_module(name)
        except ImportError as error:
            logger.info(f"API reference: {name} left out ({error})")
            continue
        path = folder / f"{name}.rst"
        text = page(module)
        if not path.exists() or path.read_text() != text:
            path.write_text(text)
        written.append(name)
    # A module that no longer imports leaves no stale page behind.
    for path in folder.glob("vantel*.rst"):
        if path.stem not in written:
            path.unlink()


def setup(app):
    app.connect("config-inited", write_pages)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
