"""How much memory a request may still take, so that a size too large for the machine is refused before any of
it is allocated (a run, an image or a histogram that would only end when the machine runs out of memory).

Imports only the standard library.
"""

from __future__ import annotations

import os
import resource

# What /proc/self/status calls the usage that each resource limit counts.
_USAGE_OF_LIMIT = {resource.RLIMIT_AS: "VmSize", resource.RLIMIT_DATA: "VmData"}


def available_bytes() -> int:
    """Bytes this process may still allocate: the system's available memory plus free swap, or less where a
    resource limit of the process (``ulimit -v``, ``ulimit -d``) leaves less."""
    available = _system_available()
    for limit, usage in _USAGE_OF_LIMIT.items():
        soft, _ = resource.getrlimit(limit)
        if soft != resource.RLIM_INFINITY:
            available = min(available, max(0, soft - _status_bytes(usage)))
    return available


def address_space_left() -> int | None:
    """Bytes of address space this process may still map under its limit (``ulimit -v``), or None without one.
    Thread stacks count here in full, however little of them is ever touched."""
    soft, _ = resource.getrlimit(resource.RLIMIT_AS)
    if soft == resource.RLIM_INFINITY:
        return None
    return max(0, soft - _status_bytes(_USAGE_OF_LIMIT[resource.RLIMIT_AS]))


def require(nbytes: float, what: str, advice: str = "") -> None:
    """Raise ValueError when ``what`` needs more than ``nbytes`` can have.

    Parameters
    ----------
    nbytes : float
        Bytes the request would take (a float, so that huge requests do not overflow on the way here).
    what : str
        The request in words, e.g. ``"an image of 100000 x 100000 x 100000 voxels"``.
    advice : str
        What the caller can do instead, appended to the message.
    """
    available = available_bytes()
    if nbytes > available:
        message = f"{what} needs about {format_bytes(nbytes)} of memory, more than the {format_bytes(available)} " \
                  "available"
        raise ValueError(f"{message}: {advice}" if advice else message)


def format_bytes(nbytes: float) -> str:
    """``nbytes`` in the largest unit that keeps the figure at 1 or more, e.g. ``"7.5 GB"``."""
    units = ("bytes", "kB", "MB", "GB", "TB", "PB", "EB")
    step = 0
    while nbytes >= 1000 and step < len(units) - 1:
        nbytes /= 1000
        step += 1
    return f"{nbytes:.0f} bytes" if step == 0 else f"{nbytes:.3g} {units[step]}"


def _system_available() -> int:
    try:
        fields = {}
        with open("/proc/meminfo", encoding="ascii") as lines:
            for line in lines:
                name, _, value = line.partition(":")
                fields[name] = int(value.split()[0]) * 1024
        return fields["MemAvailable"] + fields.get("SwapFree", 0)
    except (OSError, KeyError, ValueError, IndexError):
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


def _status_bytes(name: str) -> int:
    try:
        with open("/proc/self/status", encoding="ascii") as lines:
            for line in lines:
                if line.startswith(name + ":"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return 0
