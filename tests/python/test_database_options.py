"""DatabaseOptions: keyword-only settings, names checked, ranges left to connect
but for a cache whose bookkeeping could never be allocated."""
import pytest

import orvantadb


@pytest.mark.parametrize("kwargs", [
    dict(),
    dict(sync_mode="OFF", kdf="PBKDF2HMACSHA256", argon2_profile="Server"),
    dict(sync_mode="Normal", kdf="Argon2Id", argon2_profile="IOT"),
    dict(secure_delete=True, cache_size=0, pbkdf2_iterations=0),
    dict(cache_size=2**34, pbkdf2_iterations=2**32 - 1),
    dict(sync_mode=None, kdf=None, argon2_profile=None, cache_size=None),
])
def test_accepted(kwargs):
    assert isinstance(orvantadb.DatabaseOptions(**kwargs), orvantadb.DatabaseOptions)


@pytest.mark.parametrize("kwargs, exc, message", [
    (dict(sync_mode=""), ValueError, "unknown sync_mode '' (full|normal|off)"),
    (dict(kdf="Scrypt"), ValueError, "unknown kdf 'scrypt' (argon2id|pbkdf2)"),
    (dict(argon2_profile="Laptop"), ValueError,
     "unknown argon2_profile 'laptop' (iot|desktop|server)"),
    # The sync mode is checked first.
    (dict(kdf="bad", sync_mode="bad"), ValueError, "unknown sync_mode 'bad' (full|normal|off)"),
    (dict(secure_delete=None), TypeError, None),
    (dict(secure_delete=1), TypeError, None),
    (dict(cache_size="1"), TypeError, None),
    (dict(sync_mode=1), TypeError, None),
    (dict(cache_size=-1), OverflowError, None),
    (dict(cache_size=2**64), OverflowError, None),
    # Refused before anything is allocated: more pages than the address space holds.
    (dict(cache_size=2**34 + 1), ValueError, "cache_size must be at most 17179869184 pages, got 17179869185"),
    (dict(cache_size=2**63), ValueError, "cache_size must be at most 17179869184 pages, got 9223372036854775808"),
    (dict(cache_size=2**64 - 1), ValueError,
     "cache_size must be at most 17179869184 pages, got 18446744073709551615"),
    (dict(pbkdf2_iterations=2**32), OverflowError, None),
])
def test_refused(kwargs, exc, message):
    with pytest.raises(exc) as info:
        orvantadb.DatabaseOptions(**kwargs)
    if message is not None:
        assert str(info.value) == message
    if exc is not ValueError:
        assert info.value.__notes__ == [f"while processing '{next(iter(kwargs))}'"]


def test_type_errors_are_reported_before_name_checks():
    with pytest.raises(TypeError):
        orvantadb.DatabaseOptions(sync_mode="bad", cache_size="x")


def test_positional_arguments_are_refused():
    with pytest.raises(TypeError):
        orvantadb.DatabaseOptions(True)


def test_pbkdf2_iteration_range_is_checked_when_a_key_is_derived():
    with pytest.raises(orvantadb.OrvantaError, match="PBKDF2 iterations too low"):
        orvantadb.connect(None, key="k", options=orvantadb.DatabaseOptions(
            kdf="pbkdf2", pbkdf2_iterations=1000))
