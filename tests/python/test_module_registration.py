"""What importing orvantadb._core creates: names in order, classes, flags."""
import inspect
import weakref

import pytest

import orvantadb
from conftest import FAST_KDF
from orvantadb import _core

# The full order of __all__.
FULL_ORDER = [
    "__version__", "OrvantaError", "EncryptionError", "IntegrityError", "OperationalError",
    "ProgrammingError", "DataError", "NotSupportedError", "LlmError", "AgentError",
    "cli_main", "mcp_main", "connect",
    "CancelToken", "Database", "QueryResult", "DatabaseOptions", "VectorIndex", "Filter",
    "vector_l2_squared", "vector_inner_product", "vector_cosine", "vector_distance",
    "vector_normalize",
    "Memory", "RecallOptions", "MockEmbedder", "AtomHit", "RememberOutcome",
    "MemoryMaintenance", "MemoryRegionInfo", "MemoryRegionInventory", "EvictionPolicy",
    "ErasureReceipt", "ReembedReport", "RegionIdentity", "SlotErasure", "AtomAttestation",
    "MockReranker", "LLMClient", "BeliefGraph", "Goal", "Task", "Hypothesis", "Evidence",
    "Reflection", "SelfModel", "CoInstantiationCheck", "ChainReport", "VerifiedExport",
    "TraceEvictionPolicy", "ToolRegistry", "Agent", "AgentConfig", "AgentBudget",
    "LlmProposer", "Completer", "PromptLibrary", "DiscoveryGoal", "AgentReport",
    "DiscoveryReport",
    "set_statement_memory_budget", "statement_memory_budget", "set_spill_directory",
    "spill_directory",
]

EXCEPTIONS = ["EncryptionError", "IntegrityError", "OperationalError", "ProgrammingError",
              "DataError", "NotSupportedError", "LlmError", "AgentError"]
CLASSES = ["CancelToken", "Database", "QueryResult", "DatabaseOptions"]


def test_all_lists_names_in_registration_order():
    names = list(_core.__all__)
    assert len(names) == len(set(names))
    assert names == FULL_ORDER
    assert all(hasattr(_core, n) for n in names)


def test_version_and_agent_error_attributes():
    assert _core.__version__ == "2.7.0"
    assert _core.AgentError.recovery is None
    assert _core.AgentError.storage_error is None
    assert "recovery" not in _core.__all__ and "storage_error" not in _core.__all__


@pytest.mark.parametrize("name", EXCEPTIONS)
def test_exception_classes(name):
    cls = getattr(orvantadb, name)
    assert issubclass(cls, orvantadb.OrvantaError)
    assert cls.__module__ == "orvantadb"
    assert f"{cls.__module__}.{cls.__qualname__}" == f"orvantadb.{name}"
    assert cls.__doc__
    e = cls("boom")
    assert str(e) == "boom" and e.args == ("boom",)
    assert orvantadb.OrvantaError.__bases__ == (Exception,)
    assert orvantadb.OrvantaError.__doc__ == "Base class for every error raised by Orvanta."


@pytest.mark.parametrize("name", CLASSES)
def test_class_flags(name):
    cls = getattr(_core, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == name and cls.__qualname__ == name
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("name", ["Database", "QueryResult"])
def test_classes_without_constructor_cannot_be_called(name):
    with pytest.raises(TypeError):
        getattr(_core, name)()


@pytest.mark.parametrize("make", [
    lambda: orvantadb.CancelToken(),
    lambda: orvantadb.DatabaseOptions(),
    lambda: orvantadb.connect(None, key="k", options=orvantadb.DatabaseOptions(**FAST_KDF)),
])
def test_instances_have_no_dict_and_no_weakrefs(make):
    obj = make()
    with pytest.raises(AttributeError):
        obj.some_attribute = 1
    with pytest.raises(TypeError):
        weakref.ref(obj)


def test_signatures():
    assert str(inspect.signature(orvantadb.connect)) == \
        "(path=None, *, key, create=None, region_keys=False, options=None)"
    assert orvantadb.CancelToken.__text_signature__ == "()"
    assert orvantadb.DatabaseOptions.__text_signature__ == (
        "(*, secure_delete=False, cache_size=None, sync_mode=None, kdf=None, "
        "pbkdf2_iterations=None, argon2_profile=None)")
    assert orvantadb.Database.__text_signature__ is None
    assert str(inspect.signature(orvantadb.Database.execute)) == "(self, /, sql, params=None)"
    assert orvantadb.QueryResult.__doc__ == "Column names + rows from a query."
    assert orvantadb.Database.__doc__.startswith(
        "An open encrypted database with one long-lived connection, so transaction\n"
        "state persists across calls.")


def test_length_of_database_is_a_type_error(mem_db):
    with pytest.raises(TypeError):
        len(mem_db)
