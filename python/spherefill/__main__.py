import sys

from spherefill.cli import main

sys.exit(main())
