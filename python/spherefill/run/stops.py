"""What a run leaves behind when something stops it early: the packing built so far travels with the exception.

A run also stops, as if by Ctrl-C, when a stop flag watched by its thread is set (``watching``): that is how an
ensemble stops the packings of its other threads and processes, which no signal reaches.

Imports only the Packing record.
"""

from __future__ import annotations

import contextlib
import contextvars
from collections.abc import Callable, Iterator
from typing import Protocol

from spherefill.packing import Packing


class Interrupted(KeyboardInterrupt):
    """Ctrl-C (or SIGTERM/SIGHUP in the command line) stopped ``pack`` or ``resume``.

    A KeyboardInterrupt, so a loop of runs stops at the first Ctrl-C; the packing built until then, valid and
    with its statistics, is in ``.packing``::

        try:
            p = spherefill.pack(...)
        except spherefill.Interrupted as stop:
            p = stop.packing

    Attributes
    ----------
    packing : Packing
        What was built, with ``stopped_by == "interrupted"``.
    """

    def __init__(self, packing: Packing):
        super().__init__(f"interrupted after {packing.count} spheres")
        self.packing = packing

    def __reduce__(self):
        # Sent back from a worker process, it is built again from its packing, not from its message.
        return type(self), (self.packing,)


class StopFlag(Protocol):
    """What ``watching`` takes: a ``threading.Event``, a ``multiprocessing`` Event or the like."""

    def is_set(self) -> bool: ...


# Per thread (and per asyncio task): one ensemble's flag stops its own packings, not the other runs of the process.
_watched: contextvars.ContextVar[StopFlag | None] = contextvars.ContextVar("spherefill_stop_flag", default=None)


@contextlib.contextmanager
def watching(flag: StopFlag | None) -> Iterator[None]:
    """Within the block, runs of this thread stop at their next chunk once ``flag`` is set, raising
    ``Interrupted`` as Ctrl-C does; None leaves the flag watched before (if any) in place."""
    if flag is None:
        yield
        return
    token = _watched.set(flag)
    try:
        yield
    finally:
        _watched.reset(token)


def watch(flag: StopFlag) -> None:
    """Watch ``flag`` from now on in this thread: for a pool worker, whose tasks run in its initializer's thread."""
    _watched.set(flag)


def asked_to_stop() -> bool:
    """Whether the flag this thread watches is set."""
    flag = _watched.get()
    return flag is not None and flag.is_set()


def stop_if_asked() -> None:
    """Raise KeyboardInterrupt when the flag this thread watches is set; called between chunks of a run."""
    if asked_to_stop():
        raise KeyboardInterrupt


class DeferredSignals:
    """Signals that stop a run, noted as they come instead of raised, for a run that may stop only at certain
    moments (a tiled run over several processes stops at the end of an epoch, all its processes together).

    Within ``deferring()``, in the main thread, each of SIGINT, SIGTERM and SIGHUP whose handler is written in
    Python (Ctrl-C's own, or the command line's) is only noted; ``replay()`` then hands the noted signals to
    those handlers, in order, so that whoever set them learns of them as if they had just come.
    """

    STOPPING = ("SIGINT", "SIGTERM", "SIGHUP")

    def __init__(self):
        self.noted = []

    @contextlib.contextmanager
    def deferring(self) -> Iterator[None]:
        import signal
        import threading

        if threading.current_thread() is not threading.main_thread():
            yield  # signals reach the main thread alone; a run elsewhere stops on its watched flag
            return
        previous = {}
        for name in self.STOPPING:
            number = getattr(signal, name, None)
            handler = signal.getsignal(number) if number is not None else None
            if callable(handler):
                previous[number] = handler
                signal.signal(number, lambda number, frame, handler=handler: self.noted.append((number, frame,
                                                                                                 handler)))
        try:
            yield
        finally:
            for number, handler in previous.items():
                signal.signal(number, handler)

    def replay(self) -> KeyboardInterrupt | None:
        """Hand the noted signals to their handlers; returns the KeyboardInterrupt they raised, if any."""
        raised = None
        for number, frame, handler in self.noted:
            try:
                handler(number, frame)
            except KeyboardInterrupt as error:
                raised = error
        self.noted = []
        return raised


def build_despite_interrupts(build: Callable[[], Packing]) -> tuple[Packing, KeyboardInterrupt | None]:
    """Run ``build`` to the end even when Ctrl-C arrives meanwhile; returns its packing and the last interrupt.

    Copying the spheres out of the simulator is the one step that must not be lost to a Ctrl-C: every
    interrupt during it is held back and handed to the caller, which raises it with the packing attached.
    """
    interrupt = None
    while True:
        try:
            return build(), interrupt
        except KeyboardInterrupt as error:
            interrupt = error


def salvage(error: BaseException, build: Callable[[], Packing]) -> BaseException:
    """The exception to raise in place of ``error``, carrying the packing that ``build`` makes.

    A KeyboardInterrupt becomes ``Interrupted``; any other error gets the packing as ``.packing``. When the
    packing cannot be built (memory is still short), ``error`` is returned as it is.
    """
    try:
        packing, _ = build_despite_interrupts(build)
    except Exception:  # noqa: BLE001 - the original error matters more than this one
        return error
    if isinstance(error, KeyboardInterrupt):
        return Interrupted(packing)
    try:
        error.packing = packing
    except AttributeError:  # an exception type without a __dict__
        pass
    return error
