"""Session memory, Python slash commands and scheduled prompts."""
import os
import re
import sys
import time

import pytest

import zuv_code

sys.path.insert(0, os.path.dirname(__file__))
from fixtures.model_server import text_turn  # noqa: E402


def memory_session(agent, tmp_path):
    opts = zuv_code.SessionOptions()
    opts.memory_store = zuv_code.FileMemoryStore(str(tmp_path / "memory"))
    return agent.session(str(tmp_path), opts)


def test_memory_round_trips_through_a_file_store(agent, tmp_path):
    session = memory_session(agent, tmp_path)
    assert session.has_memory
    assert session.memory_stats() == {"long_term_count": 0, "short_term_count": 0, "working_count": 0}
    session.remember_success("build the parser", ["read", "edit"], "parser builds")
    session.remember_failure("deploy", "permission denied", [])

    short = session.get_short_term()
    assert [list(item) for item in short] == [["id", "content", "timestamp", "importance", "tags", "memory_type",
                                               "metadata", "access_count", "last_accessed"]] * 2
    ok, failed = short
    assert ok["content"] == "Success: build the parser\nTools: read, edit\nResult: parser builds"
    assert (ok["tags"], ok["memory_type"], ok["access_count"], ok["last_accessed"]) == \
        (["success", "pattern"], "procedural", 0, None)
    assert ok["importance"] == pytest.approx(0.8)
    assert ok["metadata"] == {"prompt": "build the parser", "tools": "read,edit"}
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}", ok["id"])
    assert failed["content"].endswith("\nAttempted tools: ")
    assert (failed["tags"], failed["memory_type"]) == (["failure", "avoid"], "episodic")
    assert failed["metadata"] == {"prompt": "deploy", "error": "permission denied"}
    assert session.memory_stats() == {"long_term_count": 2, "short_term_count": 2, "working_count": 0}

    assert [i["content"] for i in session.recall_by_tags(["avoid"])] == [failed["content"]]
    assert [i["id"] for i in session.recall_similar("parser")] == [ok["id"]]
    assert sorted(i["id"] for i in session.memory_recent()) == sorted([ok["id"], failed["id"]])
    assert len(session.memory_recent(1)) == 1
    short.clear()  # a returned list is the caller's own
    assert len(session.get_short_term()) == 2

    session.clear_working()
    assert len(session.get_short_term()) == 2
    session.clear_short_term()
    assert session.get_short_term() == [] and session.get_working() == []
    assert session.memory_stats()["long_term_count"] == 2

    # The long-term tier is the store's: a new session over the same directory recalls it.
    again = memory_session(agent, tmp_path)
    assert again.get_short_term() == []
    assert {i["id"] for i in again.recall_by_tags(["success"])} == {ok["id"]}


def test_memory_arguments_and_absent_memory(agent, tmp_path):
    plain = agent.session(str(tmp_path))
    assert plain.has_memory is False
    for call in (plain.memory_stats, plain.get_working, plain.clear_short_term,
                 lambda: plain.remember_success("t", [], "r"), lambda: plain.recall_similar("q")):
        with pytest.raises(RuntimeError, match="^Memory not configured for this session$"):
            call()
    # Arguments are converted before the memory is looked for.
    with pytest.raises(TypeError, match="limit"):
        plain.memory_recent("x")
    session = memory_session(agent, tmp_path)
    with pytest.raises(TypeError, match="tags"):
        session.recall_by_tags("success")
    with pytest.raises(OverflowError):
        session.recall_similar("q", -1)
    with pytest.raises(TypeError, match="tools"):
        session.remember_success("t", "read", "r")
    assert session.remember_success.__text_signature__ == "($self, task, tools, result)"
    assert session.recall_similar.__doc__.startswith("Recall memories similar to a query.")


def test_python_command_lists_commands_from_inside_its_handler(agent, tmp_path):
    session = agent.session(str(tmp_path))
    seen = []

    def listing(args, ctx):
        seen.append((args, list(ctx)))
        assert ctx["session_id"] == session.session_id and ctx["workspace"] == str(tmp_path)
        names = [c["name"] for c in session.list_commands()]
        session.register_command("late", "Registered by a command", lambda a, c: "late " + a)
        return "args=%s names=%s" % (args, ",".join(names))

    session.register_command("names", "List command names", listing)
    result = session.send("  /names   one two  ")
    assert result.text.startswith("args=one two names=")
    assert "names" in result.text and "help" in result.text
    assert seen == [("one two", ["session_id", "workspace", "model", "history_len", "total_tokens",
                                 "total_cost", "tool_names"])]
    assert session.send("/late").text == "late "
    rows = {c["name"]: c for c in session.list_commands()}
    assert rows["names"] == {"name": "names", "description": "List command names", "usage": None}
    assert list(rows) == sorted(rows)

    session.register_command("help", "My help", lambda a, c: "mine")
    assert rows["help"]["description"] != "My help"
    assert {c["name"]: c for c in session.list_commands()}["help"] == {"name": "help", "description": "My help",
                                                                        "usage": None}
    assert session.send("/help").text == "mine"


@pytest.mark.parametrize("handler, text", [
    (lambda a, c: 42, "Command error: TypeError: 'int' object cannot be converted to 'PyString'"),
    (lambda a, c: (_ for _ in ()).throw(ValueError("boom")), "Command error: ValueError: boom"),
])
def test_failing_python_commands_answer_an_error_text(agent, tmp_path, handler, text):
    session = agent.session(str(tmp_path))
    session.register_command("bad", "fails", handler)
    assert session.send("/bad").text == text
    stream = session.stream("/bad")
    deltas = [e.text for e in stream if e.event_type == "text_delta"]
    assert deltas == [text]


def test_a_command_cannot_wait_on_its_own_session(agent, tmp_path):
    session = agent.session(str(tmp_path))
    session.register_command("nested", "sends", lambda a, c: session.send("hi").text)
    text = session.send("/nested").text
    assert text.startswith("Command error: RuntimeError: ")


def prompts_sent(server):
    return [body["messages"][-1]["content"] for _, body in server.requests]


def test_scheduled_prompts_fire_on_the_next_send(server, agent, tmp_path):
    server.add(text_turn("one"), text_turn("two"), text_turn("scheduled"))
    session = agent.session(str(tmp_path), permissive=True)
    task_id = session.schedule_task("scheduled check", 0)
    assert re.fullmatch(r"[0-9a-f]{8}", task_id)
    [row] = session.list_scheduled_tasks()
    assert list(row) == ["id", "prompt", "interval_secs", "recurring", "fire_count", "next_fire_in_secs"]
    assert (row["id"], row["prompt"], row["interval_secs"], row["recurring"], row["fire_count"]) == \
        (task_id, "scheduled check", 0, True, 0)  # zero: due at every pass of the one-second ticker

    assert session.send("first").text == "one"  # starts the ticker
    # The one-second ticker posts the prompt; it waits for the next send.
    deadline = time.monotonic() + 60
    while session.list_scheduled_tasks()[0]["fire_count"] < 1:
        assert time.monotonic() < deadline, "the ticker never fired"
        time.sleep(0.05)
    assert session.send("second").text == "two"
    last_three = prompts_sent(server)[-3:]
    assert [w in p for w, p in zip(["first", "second", "scheduled check"], last_three)] == [True] * 3, last_three
    assert session.list_scheduled_tasks()[0]["fire_count"] >= 1
    assert session.history()[-1]["content"][0]["text"] == "scheduled"

    assert session.cancel_scheduled_task(task_id) is True
    assert session.cancel_scheduled_task(task_id) is False
    assert session.list_scheduled_tasks() == []


def test_scheduler_limit(agent, tmp_path):
    session = agent.session(str(tmp_path))
    ids = [session.schedule_task("p%d" % i, 3600) for i in range(50)]
    with pytest.raises(RuntimeError, match="^maximum of 50 scheduled tasks reached; cancel one with /cron-cancel$"):
        session.schedule_task("one more", 3600)
    assert [r["id"] for r in session.list_scheduled_tasks()] == sorted(ids)
    with pytest.raises(OverflowError):
        session.schedule_task("p", -1)


# One rule for an interval, whether a program schedules it or /loop does:
# zero is kept (due at every pass of the one-second ticker, at most one fire
# waiting), and one the clock cannot hold is refused with a message instead
# of being cut to the clock's limit or read as part of the prompt.
def test_intervals_from_python_and_from_loop_follow_one_rule(agent, tmp_path):
    session = agent.session(str(tmp_path))
    too_long = "interval %s is longer than the scheduler's clock can hold (at most 9223372036s)"
    for secs, refused in [(0, False), (1, False), (9223372036, False), (9223372037, True),
                          (2 ** 63, True), (2 ** 64 - 1, True)]:
        if refused:
            with pytest.raises(RuntimeError, match="^" + re.escape(too_long % ("%ds" % secs)) + "$"):
                session.schedule_task("p", secs)
        else:
            task_id = session.schedule_task("p", secs)
            [row] = [r for r in session.list_scheduled_tasks() if r["id"] == task_id]
            assert row["interval_secs"] == secs
            assert session.cancel_scheduled_task(task_id)
    with pytest.raises(OverflowError):
        session.schedule_task("p", 2 ** 64)
    assert session.list_scheduled_tasks() == []

    for text, interval, prompt in [("0s ping", 0, "ping"), ("ping every 0s", 0, "ping"),
                                   ("9223372036s far", 9223372036, "far")]:
        out = session.send("/loop " + text).text
        assert re.fullmatch(r'Scheduled \[[0-9a-f]{8}\]: "%s" \u2014 fires every .+' % prompt, out), out
        [row] = [r for r in session.list_scheduled_tasks() if out.startswith("Scheduled [%s]" % r["id"])]
        assert (row["interval_secs"], row["prompt"]) == (interval, prompt)
    assert session.send("/loop 0s ping").text.endswith("fires every now")
    count = len(session.list_scheduled_tasks())
    for text, word in [("18446744073709551615s huge", "18446744073709551615s"),
                       ("18446744073709551616s huge", "18446744073709551616s"),
                       ("9223372037s huge", "9223372037s"), ("106752d huge", "106752d"),
                       ("huge every 99999999999999999999m", "99999999999999999999m")]:
        assert session.send("/loop " + text).text == "Error: " + too_long % word
    assert len(session.list_scheduled_tasks()) == count


# A workspace that is no directory still opens a session, but the program
# hears of it at once, on standard error, rather than from the first tool
# that runs in it.
def test_a_missing_workspace_is_told_when_the_session_opens(agent, tmp_path, capfd):
    (tmp_path / "file").write_text("x")
    capfd.readouterr()
    cases = [(str(tmp_path / "absent" / "ws"),
              "zuv-code: workspace %s cannot be used: No such file or directory; its tools will fail until it exists"),
             (str(tmp_path / "file"), "zuv-code: workspace %s is not a directory; its tools will fail"),
             (str(tmp_path), None)]
    for workspace, warning in cases:
        session = agent.session(workspace)
        err = capfd.readouterr().err
        assert err == ("" if warning is None else warning % workspace + "\n"), err
        assert session is not None
