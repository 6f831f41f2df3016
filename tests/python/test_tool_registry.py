"""ToolRegistry from Python: Python tools, the built-in file and command
tools, what the registry reports of them, and its argument refusals."""
import gc
import os
import sys

import pytest

import orvantadb
from orvantadb import ToolRegistry


class Tool:
    def __init__(self, name="echo", description="repeats", **attrs):
        self.name = name
        self.description = description
        for key, value in attrs.items():
            setattr(self, key, value)

    def call(self, args):
        return str(args)


class RaisingSchema:
    name = "raising"
    description = "d"

    @property
    def input_schema(self):
        raise KeyError("no schema")


def only_spec(registry):
    [spec] = registry.specs()
    return spec


# ---- Python tools ----

@pytest.mark.parametrize("tool,schema", [
    (Tool(), {}),
    (Tool(input_schema=None), {}),
    (RaisingSchema(), {}),
    (Tool(input_schema={"type": "object", "properties": {"x": {"type": "integer"}}}),
     {"type": "object", "properties": {"x": {"type": "integer"}}}),
])
def test_register_reads_the_spec_once(tool, schema):
    registry = ToolRegistry()
    assert registry.register(tool) is None
    assert only_spec(registry) == {"name": tool.name, "description": tool.description,
                                   "input_schema": schema}
    assert list(only_spec(registry)) == ["name", "description", "input_schema"]
    tool.description = "changed later"  # not seen
    assert only_spec(registry)["description"] != "changed later"
    assert registry.permissions(tool.name) == {"network": None, "filesystem": None, "exec": None}


def test_register_keeps_the_later_tool_of_a_name():
    registry = ToolRegistry()
    registry.register(Tool(description="first"))
    registry.register(Tool(description="second"))
    assert registry.names() == ["echo"]
    assert only_spec(registry)["description"] == "second"
    # No `call` is needed to register.
    registry.register(type("NoCall", (), {"name": "x", "description": "y"})())
    assert sorted(registry.names()) == ["echo", "x"]
    assert registry.contains("x") and not registry.contains("X")


class Bad:
    pass


@pytest.mark.parametrize("make,exc", [
    (lambda: Bad(), AttributeError),
    (lambda: Tool(name=5), TypeError),
    (lambda: Tool(description=None), TypeError),
    (lambda: Tool(input_schema={1j}), TypeError),
])
def test_register_refusals_leave_the_registry_unchanged(make, exc):
    registry = ToolRegistry()
    with pytest.raises(exc) as info:
        registry.register(make())
    assert not getattr(info.value, "__notes__", None)
    assert registry.names() == [] and registry.specs() == []


def test_register_holds_the_registry_while_reading_attributes():
    registry = ToolRegistry()

    class Nosy:
        description = "d"

        @property
        def name(self):
            return str(registry.names())

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        registry.register(Nosy())
    assert registry.names() == []


def test_registered_tool_reference_is_held_and_released():
    tool = Tool()
    gc.collect()
    base = sys.getrefcount(tool)
    registry = ToolRegistry()
    registry.register(tool)
    assert sys.getrefcount(tool) == base + 1
    registry.register(Tool())  # replaced: released
    assert sys.getrefcount(tool) == base
    registry.register(tool)
    del registry
    gc.collect()
    assert sys.getrefcount(tool) == base


# ---- built-in tools ----

def canonical(path):
    return os.path.realpath(path)


def test_file_tools_report_their_canonical_roots(tmp_path, monkeypatch):
    real = tmp_path / "real"
    real.mkdir()
    (tmp_path / "link").symlink_to(real, target_is_directory=True)
    monkeypatch.chdir(tmp_path)
    registry = ToolRegistry()
    registry.add_list_dir([str(tmp_path / "link")])
    registry.add_file_read([])
    registry.add_file_write([tmp_path / "real", "real/../real", "."])  # path-like, relative
    assert registry.permissions("list_dir") == {
        "network": None, "filesystem": {"read": [canonical(real)], "write": []}, "exec": None}
    assert registry.permissions("file_read") == {
        "network": None, "filesystem": {"read": [], "write": []}, "exec": None}
    assert registry.permissions("file_write")["filesystem"] == {
        "read": [], "write": [canonical(real), canonical(real), canonical(tmp_path)]}
    assert sorted(registry.names()) == ["file_read", "file_write", "list_dir"]
    names = {spec["name"] for spec in registry.specs()}
    assert names == {"file_read", "file_write", "list_dir"}


def test_run_command_tool(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    registry = ToolRegistry()
    registry.add_run_command(["ls", "echo", "ls"], ".", 0)
    assert registry.permissions("run_command") == {
        "network": None, "filesystem": None,
        "exec": {"programs": ["ls", "echo"], "working_dir": canonical(tmp_path), "timeout_ms": 0}}
    registry.add_run_command((), tmp_path, 2**64 - 1)
    assert registry.permissions("run_command")["exec"]["timeout_ms"] == 2**64 - 1
    assert registry.permissions("run_command")["exec"]["programs"] == []


@pytest.mark.parametrize("call,message", [
    (lambda r, d: r.add_file_write([str(d), str(d / "missing")]),
     "tool file_write failed: allowed root {d}/missing is not resolvable: "
     "No such file or directory (os error 2)"),
    (lambda r, d: r.add_list_dir([str(d / "missing")]),
     "tool list_dir failed: allowed root {d}/missing is not resolvable: "
     "No such file or directory (os error 2)"),
    (lambda r, d: r.add_run_command(["/bin/ls"], str(d), 10),
     "tool run_command failed: allowed program /bin/ls must be a bare basename"),
    (lambda r, d: r.add_run_command(["ls", "a b"], str(d), 10),
     "tool run_command failed: allowed program a b must be a bare basename"),
    # The working directory is checked before the programs.
    (lambda r, d: r.add_run_command(["/bin/ls"], str(d / "missing"), 10),
     "tool run_command failed: working dir {d}/missing is not resolvable: "
     "No such file or directory (os error 2)"),
])
def test_built_in_tool_refusals_register_nothing(tmp_path, call, message):
    registry = ToolRegistry()
    with pytest.raises(orvantadb.OperationalError) as info:
        call(registry, tmp_path)
    assert str(info.value) == message.format(d=tmp_path)
    assert registry.names() == []


@pytest.mark.parametrize("call,argument,exc", [
    (lambda r, d: r.add_list_dir(str(d)), "allowed", TypeError),
    (lambda r, d: r.add_file_read([bytes(d)]), "allowed", TypeError),
    (lambda r, d: r.add_file_read([5]), "allowed", TypeError),
    (lambda r, d: r.add_run_command("ls", str(d), 0), "allowed", TypeError),
    (lambda r, d: r.add_run_command([b"ls"], str(d), 0), "allowed", TypeError),
    (lambda r, d: r.add_run_command(["ls"], bytes(d), 0), "workdir", TypeError),
    (lambda r, d: r.add_run_command(["ls"], str(d), -1), "timeout_ms", OverflowError),
    (lambda r, d: r.add_run_command(["ls"], str(d), 2**64), "timeout_ms", OverflowError),
    (lambda r, d: r.add_run_command(["ls"], str(d), 1.5), "timeout_ms", TypeError),
    (lambda r, d: r.add_mem_recall("memory", "r"), "memory", TypeError),
    (lambda r, d: r.contains(None), "name", TypeError),
    (lambda r, d: r.permissions(b"x"), "name", TypeError),
])
def test_argument_refusals_name_the_argument(tmp_path, call, argument, exc):
    registry = ToolRegistry()
    with pytest.raises(exc) as info:
        call(registry, tmp_path)
    assert info.value.__notes__ == [f"while processing '{argument}'"]
    assert registry.names() == []


def test_lookups_of_absent_names(mem_db):
    registry = ToolRegistry()
    assert registry.permissions("none") is None
    assert not registry.contains("")
    registry.register(Tool(name=""))
    assert registry.contains("")


def test_memory_tools_register_over_any_region_name(mem_db):
    memory = mem_db.memory()
    registry = ToolRegistry()
    assert registry.add_mem_recall(memory, "nope") is None  # the region is not looked up
    assert registry.add_mem_remember(memory=memory, region="Notes") is None
    assert sorted(registry.names()) == ["mem_recall", "mem_remember"]
    registry.add_mem_recall(memory, "other")  # replaces
    assert sorted(registry.names()) == ["mem_recall", "mem_remember"]
    specs = {spec["name"]: spec for spec in registry.specs()}
    recall = specs["mem_recall"]["input_schema"]
    assert recall["required"] == ["query"] and recall["additionalProperties"] is False
    assert recall["properties"]["graph_edge_kinds"]["items"]["enum"][0] == "causes"
    remember = specs["mem_remember"]["input_schema"]
    assert remember["required"] == ["text"]
    assert remember["properties"]["payload"] == {
        "description": "arbitrary JSON stored with the atom"}
    assert specs["mem_remember"]["description"].startswith("Store a memory atom")
    for name in ("mem_recall", "mem_remember"):
        assert registry.permissions(name) == {"network": None, "filesystem": None, "exec": None}


@pytest.mark.parametrize("method", ["add_mem_recall", "add_mem_remember"])
@pytest.mark.parametrize("args,argument", [
    (lambda m: (None, "r"), "memory"),
    (lambda m: (m, b"r"), "region"),
    (lambda m: (m, None), "region"),
])
def test_memory_tool_argument_refusals(mem_db, method, args, argument):
    registry = ToolRegistry()
    with pytest.raises(TypeError) as info:
        getattr(registry, method)(*args(mem_db.memory()))
    assert info.value.__notes__ == [f"while processing '{argument}'"]
    assert registry.names() == []


def test_constructor_takes_no_arguments():
    with pytest.raises(TypeError):
        ToolRegistry(1)
    assert ToolRegistry.__text_signature__ == "()"
    assert ToolRegistry.add_run_command.__text_signature__ == \
        "($self, allowed, workdir, timeout_ms)"
