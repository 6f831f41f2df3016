"""PromptLibrary from Python: overrides set by hand or loaded from the
"prompt" atoms of a memory region, and the prompt-id names."""
import pytest

import orvantadb
from orvantadb import PromptLibrary

PROMPT_IDS = ["planner", "execute", "reflect", "constraint_critic", "acceptance_critic",
              "proposer"]
UNKNOWN_ID = ("unknown prompt id '{}' "
              "(planner|execute|reflect|constraint_critic|acceptance_critic|proposer)")
DEFAULTS = {name: PromptLibrary().resolve(name) for name in PROMPT_IDS}


def test_new_library_resolves_the_shipped_prompts():
    assert DEFAULTS["planner"].startswith("You are a planner. Call submit_plan")
    assert len(DEFAULTS["planner"].encode()) == 533
    assert DEFAULTS["execute"] == ("You are executing one subtask. Call tools as needed, "
                                   "or reply with the final result text.")
    assert len(set(DEFAULTS.values())) == 6


def test_set_replaces_whatever_the_versions():
    library = PromptLibrary()
    library.set("planner", 2, "x")
    assert library.resolve("planner") == "x"
    library.set("planner", 1, "y")
    assert library.resolve("planner") == "y"
    library.set(id="execute", version=0, text="")
    assert library.resolve("execute") == ""
    assert library.resolve("reflect") == DEFAULTS["reflect"]


@pytest.mark.parametrize("call,exc,message,note", [
    (lambda l: l.set("Planner", 1, "x"), ValueError, UNKNOWN_ID.format("Planner"), None),
    (lambda l: l.resolve("Planner"), ValueError, UNKNOWN_ID.format("Planner"), None),
    (lambda l: l.resolve("planner "), ValueError, UNKNOWN_ID.format("planner "), None),
    (lambda l: l.set("planner", -1, "x"), OverflowError, None, "version"),
    (lambda l: l.set("planner", 2**32, "x"), OverflowError, None, "version"),
    (lambda l: l.set("planner", 1, None), TypeError, None, "text"),
    (lambda l: l.resolve(1), TypeError, None, "id"),
])
def test_refusals_leave_the_library_unchanged(call, exc, message, note):
    library = PromptLibrary()
    library.set("planner", 3, "kept")
    with pytest.raises(exc) as info:
        call(library)
    if message is not None:
        assert str(info.value) == message
    assert getattr(info.value, "__notes__", None) == (
        [f"while processing '{note}'"] if note else None)
    assert library.resolve("planner") == "kept"


@pytest.fixture
def memory(mem_db):
    memory = mem_db.memory()
    memory.create_region("prompts", orvantadb.MockEmbedder(8))
    return memory


def store(memory, atoms):
    for text, payload, *kind in atoms:
        memory.remember("prompts", {"kind": kind[0] if kind else "prompt", "text": text,
                                    "payload": payload})


def planner(version):
    return {"name": "planner", "version": version}


@pytest.mark.parametrize("atoms,expected", [
    ([("v3", planner(3)), ("v2", planner(2))], "v3"),
    ([("v2", planner(2)), ("v3", planner(3))], "v3"),
    ([("first", planner(2)), ("second", planner(2))], "second"),
    # Anything but a plain non-negative integer counts as version 0.
    ([("one", planner(1)), ("str", planner("7"))], "one"),
    ([("one", planner(1)), ("neg", planner(-5)), ("frac", planner(2.5)), ("exp", planner(1e3))],
     "one"),
    ([("str", planner("7")), ("zero", planner(0))], "zero"),
    ([("no version", {"name": "planner"})], "no version"),
    ([("big", planner(2**40)), ("small", planner(2**32 - 1))], "big"),
    # Not overrides of the planner prompt.
    ([("bogus", {"name": "bogus", "version": 9}), ("caps", {"name": "Planner", "version": 9}),
      ("list", ["planner"]), ("none", None), ("other kind", planner(9), "note")], None),
])
def test_from_region_selects_the_highest_version(memory, atoms, expected):
    store(memory, atoms)
    library = PromptLibrary.from_region(memory, "prompts")
    assert library.resolve("planner") == (expected if expected is not None
                                          else DEFAULTS["planner"])
    for name in PROMPT_IDS[1:]:
        assert library.resolve(name) == DEFAULTS[name]


def test_from_region_loads_every_prompt_and_is_independent(memory):
    store(memory, [(f"text of {name}", {"name": name, "version": 2}) for name in PROMPT_IDS])
    library = PromptLibrary.from_region(memory, "PROMPTS")  # region names fold
    assert [library.resolve(n) for n in PROMPT_IDS] == [f"text of {n}" for n in PROMPT_IDS]
    library.set("planner", 1, "mine")
    assert PromptLibrary.from_region(memory, "prompts").resolve("planner") == "text of planner"


def test_from_region_refusals(memory):
    with pytest.raises(orvantadb.ProgrammingError):
        PromptLibrary.from_region(memory, "missing")
    with pytest.raises(TypeError) as info:
        PromptLibrary.from_region("memory", "prompts")
    assert info.value.__notes__ == ["while processing 'memory'"]
    with pytest.raises(TypeError) as info:
        PromptLibrary.from_region(memory, None)
    assert info.value.__notes__ == ["while processing 'region'"]
