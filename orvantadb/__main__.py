"""`python3 -m orvantadb`: the SQL shell."""

import sys

from orvantadb import _core


def main():
    # Under -m, sys.argv[0] is this file's path; the shell names itself.
    return _core.cli_main(["orvantadb", *sys.argv[1:]])


if __name__ == "__main__":
    sys.exit(main())
