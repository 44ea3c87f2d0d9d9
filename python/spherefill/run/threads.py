"""How many threads a run checks its attempts on: the argument, else SPHEREFILL_THREADS, else every core.

Imports only the standard library.
"""

from __future__ import annotations

import numbers
import os

ENVIRONMENT_VARIABLE = "SPHEREFILL_THREADS"
# More threads than this cannot help on any machine spherefill runs on, and each one costs a stack.
MAXIMUM_THREADS = 1024


def resolve_threads(threads=None) -> int:
    """The number of threads a run uses.

    Parameters
    ----------
    threads : int or None
        1 to 1024. None takes the environment variable ``SPHEREFILL_THREADS`` if it is set, else every core
        this process may run on.

    Returns
    -------
    int
        The thread count. Any count gives the same packing; it only changes the speed.

    Raises
    ------
    TypeError, ValueError
        For a count that is not a whole number in range, naming where it came from.
    """
    source = "threads"
    if threads is None:
        text = os.environ.get(ENVIRONMENT_VARIABLE, "").strip()
        if not text:
            return os.process_cpu_count() or 1
        source = ENVIRONMENT_VARIABLE
        try:
            threads = int(text)
        except ValueError:
            raise ValueError(f"{ENVIRONMENT_VARIABLE} must be a whole number of threads, got {text!r}") from None
    if isinstance(threads, bool) or not isinstance(threads, numbers.Integral):
        raise TypeError(f"threads must be an integer or None, got {type(threads).__name__}")
    if not 1 <= threads <= MAXIMUM_THREADS:
        raise ValueError(f"{source} must be between 1 and {MAXIMUM_THREADS}, got {threads}")
    return int(threads)
