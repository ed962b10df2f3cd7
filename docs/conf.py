"""Sphinx configuration of vantel's site: ``make docs`` builds it into
build/docs/html with warnings as errors. Nothing is fetched while it builds:
no intersphinx, the gallery's examples make their own data, and the figures
of speed come from the tables in _data/."""

import os
import re
import sys
from pathlib import Path

HERE = Path(__file__).parent
sys.path.insert(0, str(HERE / "_ext"))
# The gallery's examples and the figures draw off screen.
os.environ.setdefault("MPLBACKEND", "Agg")

import vantel  # noqa: E402  (after the path; documents the vantel that imports here)

project = "vantel"
author = "the vantel developers"
copyright = "the vantel developers, GPL-2.0-or-later"
version = release = vantel.__version__

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "numpydoc",
    "sphinx_gallery.gen_gallery",
    "sphinxarg.ext",
    "api_pages",
    "figures",
]

exclude_patterns = ["_build", "examples/README.txt", "**/GALLERY_HEADER.rst", "_data"]
templates_path = ["_templates"]
root_doc = "index"
language = "en"

# API pages: one per public name (autosummary), rendered by numpydoc.
autosummary_generate = True
autosummary_imported_members = True
autodoc_default_options = {"members": False}
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False
# Validation of docstrings against numpydoc's rules is left to the docstrings'
# own review; the build itself fails on any warning.
numpydoc_validation_checks = set()



def _escape_bars(app, what, name, obj, options, lines):
    """Docstrings write a magnitude as |Pxy|, which reStructuredText reads as
    the start of a substitution; outside inline literals the bars are escaped,
    so that the page shows them as written."""
    for i, line in enumerate(lines):
        parts = line.split("``")
        parts[::2] = [_BARS.sub(r"\\|\1\\|", part) for part in parts[::2]]
        lines[i] = "``".join(parts)


_BARS = re.compile(r"(?<![\\`])\|(\w+)\|")


def setup(app):
    app.connect("autodoc-process-docstring", _escape_bars)


sphinx_gallery_conf = {
    "examples_dirs": "examples",
    "gallery_dirs": "auto_examples",
    "filename_pattern": r"/plot_",
    "download_all_examples": False,
    "remove_config_comments": True,
    "within_subsection_order": "FileNameSortKey",
    "plot_gallery": "True",
    "abort_on_example_error": True,
    "only_warn_on_example_error": False,
    "show_memory": False,
    "matplotlib_animations": False,
    "write_computation_times": True,
}

html_theme = "pydata_sphinx_theme"
html_title = f"vantel {release}"
html_static_path = []
html_show_sourcelink = False
html_theme_options = {
    "navbar_align": "left",
    "show_toc_level": 2,
    "footer_start": ["copyright"],
    "footer_end": [],
    "secondary_sidebar_items": ["page-toc"],
    "navigation_with_keys": False,
}
html_context = {"default_mode": "light"}

# Only the site's own links are checked: nothing outside is fetched.
linkcheck_ignore = [r"^https?://", r"^mailto:"]
linkcheck_anchors = True
