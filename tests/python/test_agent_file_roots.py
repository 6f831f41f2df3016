"""The agent's file tools when their folders change after the tools were
added, seen as a user sees them: the tool results an agent run hands its
model. A folder that is a file, saved the way editors save and deleted; a
directory folder removed and made again, or moved away."""
import json
import os
import shutil

import pytest

import orvantadb
from agent_script import USAGE, ScriptedLlm, answer, plan


@pytest.fixture
def memory(mem_db):
    mem = mem_db.memory()
    mem.create_region("agent", orvantadb.MockEmbedder(8))
    return mem


def turn(name, arguments, before=None):
    """The model's call of one tool; `before` changes the files first."""
    reply = {"tool_calls": [{"id": name, "name": name, "arguments": arguments}], "usage": USAGE}
    if before is None:
        return reply

    def changed_then_called(request):
        before()
        return reply
    return changed_then_called


def tool_results(memory, folders, *turns):
    registry = orvantadb.ToolRegistry()
    registry.add_list_dir(folders)
    registry.add_file_read(folders)
    registry.add_file_write(folders)
    llm = ScriptedLlm(planner=[plan("a")], execute=[*turns, answer("done")])
    report = orvantadb.Agent(memory, "agent", llm, tools=registry).run("p")
    assert report.terminated_by == "success"
    return [m["content"] for m in llm.of("execute")[-1]["messages"] if m["role"] == "tool"]


def written(path, text):
    return json.dumps({"bytes": len(text), "path": str(path), "status": "written"}, separators=(",", ":"))


def test_a_folder_that_is_a_file_is_read_and_written_where_its_name_is_now(memory, tmp_path):
    notes = tmp_path / "notes.txt"
    notes.write_text("old")

    def editor_save():
        (tmp_path / "notes.txt.tmp").write_text("saved by an editor")
        os.replace(tmp_path / "notes.txt.tmp", notes)

    results = tool_results(
        memory, [str(notes)],
        turn("file_read", {"path": str(notes)}, before=editor_save),
        turn("file_write", {"path": str(notes), "contents": "agent"}),
        turn("file_write", {"path": str(notes), "contents": "again"}, before=notes.unlink))
    assert results == ["saved by an editor", written(notes, "agent"), written(notes, "again")]
    assert notes.read_text() == "again"


def remove_and_make_again(root):
    shutil.rmtree(root)
    root.mkdir()
    (root / "f.txt").write_text("put back")


def move_away_and_make_again(root):
    root.rename(root.with_name("root.old"))
    root.mkdir()


@pytest.mark.parametrize("change", [remove_and_make_again, move_away_and_make_again])
def test_a_folder_moved_or_removed_fails_every_call_naming_it(memory, tmp_path, change):
    root = tmp_path / "root"
    root.mkdir()
    (root / "f.txt").write_text("inside")
    results = tool_results(
        memory, [str(root)],
        turn("file_read", {"path": "f.txt"}),
        turn("list_dir", {}, before=lambda: change(root)),
        turn("file_read", {"path": "f.txt"}),
        turn("file_write", {"path": "w.txt", "contents": "x"}))
    moved = (f"allowed root {root} was moved or removed since the tools were built; "
             "build the tools again")
    assert results[0] == "inside"
    assert results[1:] == [f"tool error: tool {name} failed: {moved}" for name in ("list_dir", "file_read", "file_write")]
    assert not (root / "w.txt").exists()
    assert not (tmp_path / "root.old" / "w.txt").exists()
