"""Atomic writing, by the module path it has always had: the same as ``spherefill.files.atomic``.

Nothing inside the package imports this module.
"""

from spherefill.files.atomic import atomic_path

__all__ = ["atomic_path"]
