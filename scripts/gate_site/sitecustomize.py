"""Loaded by every Python process the address checker's run hosts (its folder
leads their PYTHONPATH): the leak check runs when the program has ended,
before the interpreter tears itself down. What the interpreter still holds
is reachable then, so a block reported is one nothing holds: a reference
too many or memory left behind, not what the tear-down leaves, whose
allocation stacks can run through any call the last collection began in."""
import atexit
import ctypes

_leak_check = getattr(ctypes.CDLL(None), "__lsan_do_leak_check", None)
if _leak_check is not None:
    # Registered first, so it runs after every other exit handler. Once it
    # has run, the checker's own check at the process's end does not.
    atexit.register(_leak_check)
