"""What a run leaves behind when something stops it early: the packing built so far travels with the exception."""

from __future__ import annotations

from collections.abc import Callable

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
