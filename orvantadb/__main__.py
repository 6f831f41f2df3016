"""`python3 -m orvantadb`: the SQL shell."""

import sys

from orvantadb import _core


def run(argv):
    """Runs the shell with `argv` (the program name first); its exit code."""
    try:
        return _core.cli_main(argv)
    except KeyboardInterrupt:
        # Ctrl-C at the passphrase prompt ends the shell, which has already
        # said so; the interpreter's traceback would add nothing.
        return 130


if __name__ == "__main__":
    # Under -m, sys.argv[0] is this file's path; the shell names itself.
    sys.exit(run(["orvantadb", *sys.argv[1:]]))
