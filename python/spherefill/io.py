"""Packing files, by the module path they have always had: the same functions as ``spherefill.files``.

Nothing inside the package imports this module.
"""

from spherefill.files import FORMATS, READABLE, PackingFileError, check_output_path, check_writable, load, save

__all__ = ["FORMATS", "READABLE", "PackingFileError", "check_output_path", "check_writable", "load", "save"]
