"""Radius laws and lists in their text forms: ``parse_radius`` and the repr of the built-in samplers, size tables
and lists of radii read from files.

Imports the compiled samplers and the checks of files to read.
"""

from __future__ import annotations

import re
from pathlib import Path

import numpy as np

from spherefill._types import (
    ConstantRadiusSampler,
    DiscreteRadiusSampler,
    LogNormalRadiusSampler,
    NormalRadiusSampler,
    RadiusSampler,
    TabulatedRadiusSampler,
    UniformRadiusSampler,
)
from spherefill.npy import read_npy
from spherefill.paths import os_error_text, readable_file


def parse_radius(description: str) -> RadiusSampler:
    """Build a sampler from text: ``R``, ``uniform:LOW:HIGH``, ``normal:MEAN:STD:LOW:HIGH``,
    ``lognormal:MEDIAN:SIGMA:LOW:HIGH``, ``discrete:R1=W1,R2=W2,...`` or
    ``table:FILE[:number|:volume|:mass][:radius|:diameter]`` (a size table, see ``read_size_table``; ``mass`` is
    ``volume`` by another name).

    Raises
    ------
    ValueError
        When the text is not one of these forms or a parameter is out of range.
    """
    text = description.strip()
    kind, _, rest = text.partition(":")
    kind = kind.lower()

    def numbers_of(parts, count, form):
        if len(parts) != count:
            raise ValueError(f"radius {description!r}: expected {form}")
        try:
            return [float(p) for p in parts]
        except ValueError:
            raise ValueError(f"radius {description!r}: expected numbers in {form}") from None

    if not rest:
        (radius,) = numbers_of([text], 1, "a number or KIND:PARAMETERS")
        return ConstantRadiusSampler(radius)
    if kind == "table":
        path, by, sizes = _table_form(description, rest)
        return read_size_table(path, by, sizes=sizes)
    parts = rest.split(":")
    if kind == "uniform":
        return UniformRadiusSampler(*numbers_of(parts, 2, "uniform:LOW:HIGH"))
    if kind == "normal":
        return NormalRadiusSampler(*numbers_of(parts, 4, "normal:MEAN:STD:LOW:HIGH"))
    if kind == "lognormal":
        return LogNormalRadiusSampler(*numbers_of(parts, 4, "lognormal:MEDIAN:SIGMA:LOW:HIGH"))
    if kind == "discrete":
        pairs = [p.partition("=") for p in rest.split(",")]
        if any(not sep for _, sep, _ in pairs):
            raise ValueError(f"radius {description!r}: expected discrete:R1=W1,R2=W2,...")
        values = numbers_of([v for p in pairs for v in (p[0], p[2])], 2 * len(pairs),
                            "discrete:R1=W1,R2=W2,...")
        return DiscreteRadiusSampler(values[0::2], values[1::2])
    raise ValueError(f"radius {description!r}: unknown kind {kind!r} (use a number, uniform, normal, lognormal, "
                     "discrete or table)")


_SAMPLERS = {cls.__name__: cls for cls in (ConstantRadiusSampler, UniformRadiusSampler, NormalRadiusSampler,
                                           LogNormalRadiusSampler, DiscreteRadiusSampler, TabulatedRadiusSampler)}


def sampler_from_repr(text: str) -> RadiusSampler | None:
    """The sampler whose repr is ``text`` (as recorded in ``Packing.radius_law``), or None when the text is
    not the repr of one of spherefill's own samplers. Only literal parameters are read; nothing is evaluated.
    """
    import ast

    try:
        call = ast.parse(text.strip(), mode="eval").body
        if not (isinstance(call, ast.Call) and isinstance(call.func, ast.Name) and call.func.id in _SAMPLERS
                and not call.args):
            return None
        return _SAMPLERS[call.func.id](**{k.arg: ast.literal_eval(k.value) for k in call.keywords})
    except (SyntaxError, ValueError, TypeError):
        return None


def read_radii(path) -> np.ndarray:
    """Radii from a ``.npy`` file or a text file with one radius per line (``#`` starts a comment). A ``.npy``
    file whose header is damaged or declares more data than the file holds is refused (ValueError naming the
    file) before anything is allocated."""
    path = readable_file(path)
    try:
        if path.suffix.lower() == ".npy":
            radii = read_npy(path, "file of radii")
        else:
            try:
                radii = np.loadtxt(path, dtype=np.float64, comments="#", ndmin=1)
            except ValueError as error:
                raise ValueError(f"{path}: expected one radius per line ({error})") from None
    except OSError as error:
        raise ValueError(os_error_text(path, error)) from None
    if radii.ndim != 1:
        raise ValueError(f"{path}: expected one radius per line, got an array of shape {radii.shape}")
    return radii.astype(np.float64)


# The bases of a size table's fractions by their names; mass is volume at one density.
TABLE_BASES = {"number": "number", "volume": "volume", "mass": "volume"}
# What the first column of a size table holds.
TABLE_SIZES = ("radius", "diameter")
_SEPARATORS = re.compile(r"[\s,;]+")


def read_size_table(path, by="number", *, sizes=None) -> TabulatedRadiusSampler:
    """A TabulatedRadiusSampler from a size table (a sieve curve) in a text file.

    Two columns, separated by blanks, commas or semicolons: the size, and the cumulative fraction of the
    material below it (passing the sieve), as fractions or percentages starting at 0. ``#`` starts a comment.
    A first line that is not numbers is the header: when it names the first column ``diameter`` (or
    ``radius``), e.g. ``diameter_mm, passing %``, the sizes are taken as such.

    Parameters
    ----------
    path : str or path-like
    by : {"number", "volume", "mass"}
        What the fractions count: spheres, or their volume; ``"mass"`` is volume at one density.
    sizes : {"radius", "diameter"}, optional
        What the first column holds; by default what the header names, else radii. Diameters are halved.

    Raises
    ------
    ValueError
        When the file is missing or unreadable, a line is not two numbers, the header names other sizes than
        ``sizes``, or the table is not a size table; the message names the file.
    """
    if by not in TABLE_BASES:
        raise ValueError(f"by must be one of {', '.join(map(repr, TABLE_BASES))}, got {by!r}")
    if sizes is not None and sizes not in TABLE_SIZES:
        raise ValueError(f"sizes must be 'radius' or 'diameter', got {sizes!r}")
    path = readable_file(path)
    try:
        text = path.read_text(encoding="utf-8")
    except OSError as error:
        raise ValueError(os_error_text(path, error)) from None
    except UnicodeDecodeError:
        raise ValueError(f"{path}: not a text file") from None
    rows = [(number, line.split("#")[0].strip()) for number, line in enumerate(text.splitlines(), 1)]
    rows = [(number, line) for number, line in rows if line]
    if rows and not _numbers_only(rows[0][1]):
        named = _sizes_named(rows.pop(0)[1])
        if named and sizes and named != sizes:
            raise ValueError(f"{path}: the header names the sizes {named}s, but sizes={sizes!r}")
        sizes = sizes or named
    table = []
    for number, line in rows:
        fields = _SEPARATORS.split(line)
        if len(fields) != 2 or not _numbers_only(line):
            raise ValueError(f"{path}: line {number}: expected two numbers, size and cumulative fraction; got "
                             f"{line[:60]!r}")
        table.append([float(field) for field in fields])
    if not table:
        raise ValueError(f"{path}: no rows of size and cumulative fraction")
    table = np.array(table)
    if sizes == "diameter":
        table[:, 0] *= 0.5
    try:
        return TabulatedRadiusSampler(table[:, 0].tolist(), table[:, 1].tolist(), by=TABLE_BASES[by])
    except ValueError as error:
        raise ValueError(f"{path}: {error}") from None


def _numbers_only(line: str) -> bool:
    try:
        [float(field) for field in _SEPARATORS.split(line.strip())]
    except ValueError:
        return False
    return True


def _sizes_named(header: str) -> str | None:
    """What the first column of a header holds, when its name says: "diameter", "radius" or None."""
    first = (header.split(",")[0] if "," in header else _SEPARATORS.split(header)[0]).lower()
    return next((name for name in TABLE_SIZES if name[:4] in first), None)


def _table_form(description: str, rest: str) -> tuple[str, str, str | None]:
    """The file, basis and sizes of ``table:FILE[:number|:volume|:mass][:radius|:diameter]``: the qualifiers are
    the words after the last colons (a file whose own name holds a colon is taken whole when it exists)."""
    words = rest.split(":")
    qualifiers = []
    while len(words) > 1 and words[-1].isalpha() and not _existing_file(":".join(words)):
        qualifiers.insert(0, words.pop().lower())
    by = sizes = None
    for word in qualifiers:
        if word in TABLE_BASES and by is None:
            by = TABLE_BASES[word]
        elif word in TABLE_SIZES and sizes is None:
            sizes = word
        else:
            what = ("a second basis" if word in TABLE_BASES else "a second size" if word in TABLE_SIZES
                    else "an unknown qualifier")
            raise ValueError(f"radius {description!r}: {what} {word!r}; a size table is "
                             f"table:FILE[:number|:volume|:mass][:radius|:diameter]")
    return ":".join(words), by or "number", sizes


def _existing_file(text: str) -> bool:
    """Whether ``text`` names an existing file."""
    try:
        return Path(text).is_file()
    except OSError:
        return False
