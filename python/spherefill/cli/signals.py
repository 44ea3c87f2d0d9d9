"""The signals that stop the command line: Ctrl-C (SIGINT), SIGTERM (a batch scheduler's time limit) and SIGHUP (a
closing terminal) stop a run between two chunks, and while outputs are written a first one lets the file at hand
be finished.

Imports the exit statuses of the command-line options.
"""

from __future__ import annotations

import contextlib
import signal

from spherefill.cli.options import EXIT_INTERRUPTED

# Ctrl-C; a batch scheduler sends SIGTERM at its time limit, a closing terminal SIGHUP: all three stop the run.
STOPPING = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Signals:
    """The signals that stop the command line, as they come.

    During the run each one raises KeyboardInterrupt, which stops the run between two chunks. While the outputs
    are written (``held``) the first one is only noted, so that the file at hand is finished; a second one
    raises, abandoning it.
    """

    def __init__(self):
        self.received = []
        self._held = None

    def __call__(self, number, frame):
        self.received.append(number)
        if self._held is not None and not self._held:
            self._held.append(number)
            return
        raise KeyboardInterrupt

    @contextlib.contextmanager
    def held(self):
        self._held = []
        try:
            yield
        finally:
            self._held = None

    def pending(self) -> str | None:
        """The name of the signal that came while outputs were written, if one did."""
        return signal.Signals(self._held[0]).name if self._held else None

    def latest(self) -> str:
        """The name of the last signal received."""
        return signal.Signals(self.received[-1]).name

    def name(self) -> str:
        """The first signal received, as ' (SIGTERM)'; '' before any."""
        return f" ({signal.Signals(self.received[0]).name})" if self.received else ""

    def status(self) -> int:
        return 128 + self.received[0] if self.received else EXIT_INTERRUPTED


@contextlib.contextmanager
def stopping_on(signals, handler):
    """Let ``handler`` take ``signals`` for the block, except those the caller chose to ignore: nohup ignores
    SIGHUP, and a shell starting a background job without job control ignores SIGINT."""

    def taken(number):
        current = signal.getsignal(number)
        return current is signal.SIG_DFL or current is signal.default_int_handler

    previous = {number: signal.signal(number, handler) for number in signals if taken(number)}
    try:
        yield
    finally:
        for number, earlier in previous.items():
            signal.signal(number, earlier)
