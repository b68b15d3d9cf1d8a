"""The bash tool's live output under a reader slower than the command."""
import os
import re
import sys
import time

import zuv_code

sys.path.insert(0, os.path.dirname(__file__))
from fixtures.model_server import text_turn, tool_turn  # noqa: E402


def test_a_slow_reader_gets_every_line_and_the_command_its_whole_time(server, agent, tmp_path):
    # 3000 lines at 5 ms per event would take 15 s to hand over one by one, past
    # the 10 s limit; gathered once the channel is full, they take a fraction of
    # it even on a busy machine, and the command itself needs a few milliseconds.
    command = "seq 1 3000; touch done.flag"
    server.add(tool_turn("bash", {"command": command, "timeout": 10000}), text_turn("counted"))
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


def _status_kb(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s in /proc/self/status" % field)


SKIPPED = re.compile(r"\[\.\.\. (\d+) bytes of output skipped \.\.\.\]\n")


def test_a_slow_reader_holds_a_bounded_part_of_a_long_output(server, agent, tmp_path):
    # 60.6 MB of output, read at 50 ms per event until the command is done.
    lines, width = 600000, 100
    line = "a" * width + "\n"
    command = "head -c %d /dev/zero | tr '\\0' a | fold -w %d; touch done.flag" % (lines * width, width)
    server.add(tool_turn("bash", {"command": command, "timeout": 120000}), text_turn("printed"))
    session = agent.session(str(tmp_path), permissive=True)
    # The peak from here on, over what the process holds now.
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")
    baseline_kb = _status_kb("VmRSS")

    streamed = skipped = notices = 0
    prefix_ok = True  # every delta holds whole lines of the output
    end = None
    for event in session.stream("print a lot"):
        if event.event_type == "tool_output_delta":
            text = event.text
            notice = SKIPPED.fullmatch(text)
            if notice:
                skipped += int(notice.group(1))
                notices += 1
            else:
                streamed += len(text)
                prefix_ok = prefix_ok and text == line * (len(text) // len(line))
            if not (tmp_path / "done.flag").exists():
                time.sleep(0.05)
        elif event.event_type == "tool_end":
            end = event
    growth_mb = (_status_kb("VmHWM") - baseline_kb) / 1024

    assert (tmp_path / "done.flag").exists()
    assert notices >= 1
    assert prefix_ok
    # What was not streamed is what the notices count: nothing lost silently.
    assert streamed + skipped == lines * len(line)
    assert growth_mb < 40, "peak memory grew by %.1f MB" % growth_mb
    # The result is the output cut at the cap, with what was left out told.
    kept = (line * (102400 // len(line) + 1))[:102400]
    kept += "\n[... %d bytes of output left out ...]" % (lines * len(line) - 102400)
    assert end is not None and end.exit_code == 0
    assert end.tool_output == kept
    tool_messages = [m for m in server.requests[1][1]["messages"] if m["role"] == "tool"]
    assert [m["content"] for m in tool_messages] == [kept]
