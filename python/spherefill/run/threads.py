"""How many threads a run checks its attempts on: the argument, else SPHEREFILL_THREADS, else every core.

Imports the standard library and the memory module.
"""

from __future__ import annotations

import numbers
import os
import resource

from spherefill.memory import address_space_left, format_bytes

ENVIRONMENT_VARIABLE = "SPHEREFILL_THREADS"
# More threads than this cannot help on any machine spherefill runs on, and each one costs a stack.
MAXIMUM_THREADS = 1024
# Threads per core a run may start: more only wait for each other, and each reserves a stack. A count far above
# the cores is refused before the run rather than left to fail when the threads start: glibc ends the whole
# process (no error to catch) when a thread finds no memory for its thread-local data.
THREADS_PER_CORE = 8
FEWEST_ALLOWED = 16
# The stack glibc reserves for each thread when the stack limit is unlimited.
_DEFAULT_STACK = 8 << 20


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
    _refuse_what_cannot_start(source, int(threads))
    return int(threads)


def _refuse_what_cannot_start(source: str, threads: int) -> None:
    """Refuse a count far above the cores, or whose stacks would take more than half the address space left
    under the process's limit."""
    cores = os.process_cpu_count() or 1
    allowed = max(FEWEST_ALLOWED, THREADS_PER_CORE * cores)
    if threads > allowed:
        raise ValueError(f"{source} is {threads}, far more than the {cores} cores this process may run on: give at "
                         f"most {allowed} (any count gives the same packing)")
    left = address_space_left()
    stack, _ = resource.getrlimit(resource.RLIMIT_STACK)
    stacks = threads * (_DEFAULT_STACK if stack == resource.RLIM_INFINITY else stack)
    if left is not None and threads > 1 and 2 * stacks > left:
        raise ValueError(f"{source} is {threads}: their stacks would take {format_bytes(stacks)} of the "
                         f"{format_bytes(left)} of address space left under the limit (ulimit -v); give fewer")
