"""``python -m spherefill``: the command line."""

import sys

from spherefill.cli import main

sys.exit(main())
