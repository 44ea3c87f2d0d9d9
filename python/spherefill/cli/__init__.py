"""The command line: ``spherefill`` packs once, ``spherefill ensemble`` once per seed, ``spherefill densify`` pushes
a packing denser.

``options`` the parser and the checks the commands share, ``signals`` what stops them, ``pack`` the main command,
``ensemble`` the ensemble command, ``densify`` the densify command. The top of the house: it imports every other
layer and none imports it.
"""

from __future__ import annotations

import sys

from spherefill.cli import densify, ensemble, pack
from spherefill.cli.signals import STOPPING, Signals, stopping_on


def main(argv=None) -> int:
    """Run ``spherefill`` (or ``spherefill ensemble``) with ``argv`` (default: the process's arguments); returns
    the exit status."""
    argv = sys.argv[1:] if argv is None else list(argv)
    signals = Signals()
    with stopping_on(STOPPING, signals):
        try:
            if argv[:1] == ["ensemble"]:
                return ensemble.run(argv[1:])
            if argv[:1] == ["densify"]:
                return densify.run(argv[1:])
            return pack.run(argv, signals)
        except KeyboardInterrupt:
            # A stop before the run started, or one that stopped an ensemble: nothing complete to report.
            print(f"spherefill: interrupted{signals.name()}", file=sys.stderr)
            return signals.status()
