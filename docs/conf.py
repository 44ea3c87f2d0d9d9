"""Sphinx configuration of spherefill's documentation: the API reference from the docstrings (NumPy style,
read by napoleon) and the tutorials. Built by scripts/docs, warnings as errors."""

import inspect

import spherefill

project = "spherefill"
author = "the spherefill developers"
copyright = "the spherefill developers"
release = spherefill.__version__
version = release

extensions = ["sphinx.ext.autodoc", "sphinx.ext.napoleon", "sphinx.ext.mathjax"]
napoleon_google_docstring = False
napoleon_numpy_docstring = True
autodoc_member_order = "bysource"
# The compiled classes carry their signatures in the docstring of __init__ (pybind11).
autoclass_content = "both"
autodoc_typehints = "description"

exclude_patterns = ["_build"]
html_theme = "alabaster"
html_static_path = []



def _plain_compiled_property(app, what, name, obj, options, lines):
    """The properties of the compiled classes have plain one-line docstrings such as "Box volume: the product of
    the lengths", which napoleon reads as "type: description"; they are put back as the text they are."""
    if what == "property" and isinstance(obj, property) and not inspect.isfunction(obj.fget) and obj.__doc__:
        lines[:] = inspect.cleandoc(obj.__doc__).splitlines()


def setup(app):
    # After napoleon (priority 500) has rewritten the docstring.
    app.connect("autodoc-process-docstring", _plain_compiled_property, priority=600)
