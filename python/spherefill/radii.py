"""Radius laws and lists in their text forms: ``parse_radius`` and the repr of the built-in samplers, size tables
and lists of radii read from files.

Imports only the compiled samplers.
"""

from __future__ import annotations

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


def parse_radius(description: str) -> RadiusSampler:
    """Build a sampler from text: ``R``, ``uniform:LOW:HIGH``, ``normal:MEAN:STD:LOW:HIGH``,
    ``lognormal:MEDIAN:SIGMA:LOW:HIGH``, ``discrete:R1=W1,R2=W2,...`` or ``table:FILE[:number|:volume]`` (a
    size table, see ``read_size_table``).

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
        path, _, by = rest.rpartition(":")
        if by not in ("number", "volume"):
            path, by = rest, "number"
        return read_size_table(path, by)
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
    """Radii from a ``.npy`` file or a text file with one radius per line (``#`` starts a comment)."""
    path = Path(path)
    try:
        if path.suffix.lower() == ".npy":
            radii = np.load(path, allow_pickle=False)
        else:
            radii = np.loadtxt(path, dtype=np.float64, comments="#", ndmin=1)
    except OSError as error:
        raise ValueError(f"{path}: {error.strerror or error}") from None
    except ValueError as error:
        raise ValueError(f"{path}: expected one radius per line ({error})") from None
    if radii.ndim != 1:
        raise ValueError(f"{path}: expected one radius per line, got an array of shape {radii.shape}")
    return radii.astype(np.float64)


def read_size_table(path, by="number") -> TabulatedRadiusSampler:
    """A TabulatedRadiusSampler from a text file of two columns, size (radius) and cumulative fraction below it
    (by number or volume; fractions or percentages), separated by blanks or commas; ``#`` starts a comment."""
    path = Path(path)
    try:
        table = np.loadtxt(path, dtype=np.float64, comments="#", delimiter=None if _blank_separated(path) else ",",
                           ndmin=2)
    except OSError as error:
        raise ValueError(f"{path}: {error.strerror or error}") from None
    except ValueError as error:
        raise ValueError(f"{path}: expected two columns, size and cumulative fraction ({error})") from None
    if table.shape[1] != 2:
        raise ValueError(f"{path}: expected two columns, size and cumulative fraction; got {table.shape[1]}")
    try:
        return TabulatedRadiusSampler(table[:, 0].tolist(), table[:, 1].tolist(), by=by)
    except ValueError as error:
        raise ValueError(f"{path}: {error}") from None


def _blank_separated(path) -> bool:
    with open(path, encoding="utf-8") as lines:
        return not any("," in line.split("#")[0] for line in lines)
