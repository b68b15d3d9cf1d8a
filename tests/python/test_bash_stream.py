"""The bash tool's live output under a reader slower than the command."""
import os
import sys
import time

import zuv_code

sys.path.insert(0, os.path.dirname(__file__))
from fixtures.model_server import text_turn, tool_turn  # noqa: E402


def test_a_slow_reader_gets_every_line_and_the_command_its_whole_time(server, agent, tmp_path):
    # 3000 lines at 5 ms per event would take 15 s to hand over one by one;
    # the command itself needs a few milliseconds of its 3 s limit.
    command = "seq 1 3000; touch done.flag"
    server.add(tool_turn("bash", {"command": command, "timeout": 3000}), text_turn("counted"))
    session = agent.session(str(tmp_path), permissive=True)
    events = []
    for event in session.stream("count to 3000"):
        events.append(event)
        if event.event_type == "tool_output_delta":
            time.sleep(0.005)
    everything = "".join("%d\n" % i for i in range(1, 3001))

    deltas = [e for e in events if e.event_type == "tool_output_delta"]
    assert "".join(e.text for e in deltas) == everything  # nothing lost, nothing twice, in order
    assert all(e.tool_name == "bash" for e in deltas)
    end = next(e for e in events if e.event_type == "tool_end")
    assert end.exit_code == 0
    assert end.tool_output == everything
    assert "timed out" not in end.tool_output
    assert (tmp_path / "done.flag").exists()
    # The model got the whole output as the tool's result.
    tool_messages = [m for m in server.requests[1][1]["messages"] if m["role"] == "tool"]
    assert [m["content"] for m in tool_messages] == [everything]
    assert events[-1].event_type == zuv_code.EventType.END
