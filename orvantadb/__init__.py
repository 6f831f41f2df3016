"""orvantadb: an embedded, encrypted database engine."""

from orvantadb import _core
from orvantadb._core import *  # noqa: F401,F403

__version__ = _core.__version__
