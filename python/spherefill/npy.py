"""Reading ``.npy`` files without trusting their header: the shape and type it declares are compared with the
bytes the file holds before anything is allocated, so a damaged or forged header is refused instead of making
NumPy ask for whatever memory it names. Used for the radii of the command line and for voxel images.

The lowest layer, with the geometry: it imports only NumPy and the standard library.
"""

from __future__ import annotations

import math
import os
from pathlib import Path

import numpy as np


def read_npy(path: str | os.PathLike, what: str = "array") -> np.ndarray:
    """The array of the ``.npy`` file ``path``, once its header has been read and the data it declares found in
    the file.

    Parameters
    ----------
    path : str or path-like
    what : str
        What the file should hold, for the messages (``"array"``, ``"image"``, ``"file of radii"``).

    Raises
    ------
    ValueError
        Naming the file: for a header that cannot be read, an array of Python objects, or a header that declares
        more data than the file holds (before any of it is read).
    OSError
        When the file cannot be opened.
    """
    path = Path(path)
    with open(path, "rb") as handle:
        try:
            version = np.lib.format.read_magic(handle)
            read_header = np.lib.format.read_array_header_1_0 if version == (1, 0) else \
                np.lib.format.read_array_header_2_0
            shape, _, dtype = read_header(handle)
        except Exception as error:  # noqa: BLE001 - whatever a damaged header raises, it is the file's fault
            raise ValueError(f"{path}: not a readable .npy {what} ({type(error).__name__}: {error})") from None
        if dtype.hasobject:
            raise ValueError(f"{path}: holds Python objects ({dtype}), not numbers")
        declared = math.prod(shape) * dtype.itemsize
        held = os.fstat(handle.fileno()).st_size - handle.tell()
    if declared > held:
        raise ValueError(f"{path}: its header declares shape {shape} of {dtype} ({declared} bytes), more than the "
                         f"{held} bytes of data the file holds")
    return np.load(path, allow_pickle=False)
