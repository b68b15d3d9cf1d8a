"""Delegation from Python: the session's model calls the task tool, the
sub-agent's own answers write a file, and the EventStream carries the
sub-agent's events (its own end included) without ending before the
session's run does. Agent directories registered on a live session."""
import zuv_code
from fixtures.model_server import text_turn, tool_turn


def test_stream_relays_a_subagent_and_ends_with_the_session_run(server, agent, tmp_path):
    server.intent = "Explore"  # no planned runs: each run is its turns alone
    server.add(
        tool_turn("task", {"agent": "general", "description": "write a note",
                           "prompt": "write child.txt", "permissive": True}),
        tool_turn("write", {"file_path": "child.txt", "content": "from the sub-agent\n"}),
        text_turn("child finished"),
        text_turn("parent finished"),
    )
    session = agent.session(str(tmp_path), permissive=True)
    events = list(session.stream("delegate the note"))
    kinds = [e.event_type for e in events]

    assert (tmp_path / "child.txt").read_text() == "from the sub-agent\n"
    start, end = kinds.index("subagent_start"), kinds.index("subagent_end")
    # The sub-agent's own end comes between its start and subagent_end and
    # does not stop the iteration.
    assert kinds[start:end].count(zuv_code.EventType.END) == 1
    assert events[start].tool_name == "general" and events[start].prompt == "write a note"
    assert events[end].tool_output == "child finished" and events[end].exit_code == 0
    assert events[end].tool_id == events[start].tool_id
    task_end = [i for i, e in enumerate(events) if e.event_type == "tool_end" and e.tool_name == "task"]
    assert task_end and task_end[0] > end
    assert kinds[-1] == zuv_code.EventType.END and events[-1].text == "parent finished"


def test_register_agent_dir_counts_the_definitions_loaded(agent, tmp_path):
    agents = tmp_path / "agents"
    agents.mkdir()
    (agents / "reviewer.md").write_text("---\nname: reviewer\ndescription: Reviews code\n---\nReview carefully.\n")
    (agents / "writer.yaml").write_text("name: writer\ndescription: Writes\n")
    (agents / "broken.yml").write_text("description: no name\n")
    (agents / "notes.txt").write_text("ignored")
    session = agent.session(str(tmp_path))
    assert session.register_agent_dir(str(agents)) == 2
    assert session.register_agent_dir(str(tmp_path / "missing")) == 0
    assert session.register_agent_dir.__text_signature__ == "($self, path)"
