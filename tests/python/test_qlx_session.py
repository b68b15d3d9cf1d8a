"""Sessions whose hook events are decided by a harness server over each
transport: the exact messages the harness receives, each decision kind,
error objects, silence, and sessions that open without a harness."""
import json
import os
import re
import sys
import time

import pytest

import zuv_code

sys.path.insert(0, os.path.dirname(__file__))
from fixtures.model_server import text_turn, tool_turn  # noqa: E402
from fixtures.qlx_harness import HttpHarness, StdioHarness, WebSocketHarness, make_test_ca  # noqa: E402


def eventually(pred, timeout=10):
    end = time.time() + timeout
    while not pred():
        if time.time() > end:
            return False
        time.sleep(0.02)
    return True


@pytest.fixture
def open_harness(tmp_path, monkeypatch):
    opened = []

    def make(kind, answers=None, token=None):
        if kind == "stdio":
            h = StdioHarness(tmp_path, answers)
            return h, h.transport()
        if kind == "http":
            h = HttpHarness(answers)
            t = zuv_code.HttpTransport(h.url, token)
        else:
            tls = None
            if kind == "wss":
                ca, cert, key = make_test_ca(tmp_path)
                monkeypatch.setenv("SSL_CERT_FILE", ca)
                tls = (cert, key)
            h = WebSocketHarness(answers, tls)
            t = zuv_code.WebSocketTransport(h.url, token)
        opened.append(h)
        return h, t

    yield make
    for h in opened:
        h.close()


def session_with(agent, tmp_path, transport, **kw):
    work = tmp_path / "work"
    work.mkdir(exist_ok=True)
    opts = zuv_code.SessionOptions()
    opts.qlx_transport = transport
    return agent.session(str(work), opts, **kw), work


def tool_results(server):
    """The tool result texts the model was sent, in order."""
    out = []
    for _, body in server.requests:
        for m in body["messages"]:
            if m.get("role") == "tool":
                out.append(m["content"] if isinstance(m["content"], str) else json.dumps(m["content"]))
    return out


@pytest.mark.parametrize("kind", ["stdio", "http", "ws", "wss"])
def test_a_run_is_decided_by_the_harness(kind, server, agent, tmp_path, open_harness):
    harness, transport = open_harness(kind, {"bash": {"decision": "block", "reason": "no shell here"}})
    server.add(tool_turn("write", {"file_path": "a.txt", "content": "a"}),
               tool_turn("bash", {"command": "echo hi > b.txt"}),
               text_turn("done"))
    session, work = session_with(agent, tmp_path, transport, permissive=True)
    assert session.send("go").text == "done"
    assert (work / "a.txt").read_text() == "a"
    assert not (work / "b.txt").exists()
    assert any("Tool 'bash' blocked by hook: no shell here" in r for r in tool_results(server))

    # The post_action of the call that ran comes from a background send; the blocked call has none.
    assert eventually(lambda: [e["payload"]["tool"] for e in harness.events("post_action")
                               if "tool" in e["payload"]] == ["write"])
    messages = harness.messages()
    hello = messages[0]
    assert hello["method"] == "qlx/handshake" and re.fullmatch(r"[0-9a-f-]{36}", hello["id"])
    ids = hello["params"]["session_id"], hello["params"]["agent_id"]
    for m in messages[1:]:
        assert m["method"] == "qlx/event"
        p = m["params"]
        assert (p["session_id"], p["agent_id"], p["depth"]) == (*ids, 0)
        assert "context" not in p and "metadata" not in p
        # Only the blocking types are requests.
        assert ("id" in m) == (p["event_type"] in ("pre_action", "pre_prompt"))
    pre = [e["payload"] for e in harness.events("pre_action")]
    assert [p["tool"] for p in pre] == ["write", "bash"]
    assert list(pre[1]) == ["arguments", "recent_tools", "tool", "working_directory"]
    assert pre[1]["arguments"] == {"command": "echo hi > b.txt"}
    assert pre[1]["working_directory"] == str(work)
    # Messages go out compact, payload keys sorted.
    raw = harness.lines() if kind == "stdio" else harness.raw
    first_pre = next(r for r in raw if b'"event_type":"pre_action"' in r)
    assert b'"payload":{"arguments":{"content":"a","file_path":"a.txt"},"recent_tools":[],"tool":"write",' in first_pre
    assert b": " not in first_pre and b", " not in first_pre


def test_each_decision_kind_and_error_objects(server, agent, tmp_path, open_harness):
    answers = {
        "write": {"decision": "defer", "retry_after_ms": 5, "reason": "later"},
        "bash": {"decision": "escalate", "reason": "ask a human", "escalation_target": "ops"},
        "read": {"error": {"code": -32000, "message": "harness broke"}},
        "ls": {"decision": "modify", "modified_payload": {"x": 1}},
    }
    harness, transport = open_harness("stdio", answers)
    server.add(tool_turn("write", {"file_path": "w.txt", "content": "w"}),
               tool_turn("bash", {"command": "echo hi > b.txt"}),
               tool_turn("read", {"file_path": "w.txt"}),
               tool_turn("ls", {"path": "."}),
               text_turn("done"))
    session, work = session_with(agent, tmp_path, transport, permissive=True)
    assert session.send("go").text == "done"
    results = tool_results(server)
    # defer, an error object and modify let the call run; escalate blocks it with its reason.
    assert (work / "w.txt").read_text() == "w"
    assert not (work / "b.txt").exists()
    assert any("Tool 'bash' blocked by hook: ask a human" in r for r in results)
    assert not any("blocked by hook" in r for r in results if "bash" not in r)
    assert [e["payload"]["tool"] for e in harness.events("pre_action")] == ["write", "bash", "read", "ls"]


def test_the_permission_check_still_runs_after_an_allowing_harness(server, agent, tmp_path, open_harness):
    harness, transport = open_harness("http")
    server.add(tool_turn("write", {"file_path": "w.txt", "content": "w"}), text_turn("done"))
    session, work = session_with(agent, tmp_path, transport)  # not permissive: writes need confirmation
    assert session.send("go").text == "done"
    assert [e["payload"]["tool"] for e in harness.events("pre_action")] == ["write"]
    assert not (work / "w.txt").exists()
    assert any("requires confirmation" in r for r in tool_results(server))


def test_a_silent_harness_lets_the_run_continue_after_its_time_limit(server, agent, tmp_path, open_harness):
    harness, transport = open_harness("stdio", {"write": "silent"})
    server.add(tool_turn("write", {"file_path": "w.txt", "content": "w"}), text_turn("done"))
    session, work = session_with(agent, tmp_path, transport, permissive=True)
    started = time.time()
    assert session.send("go").text == "done"
    assert time.time() - started >= 9.5
    assert (work / "w.txt").read_text() == "w"


def test_a_close_frame_from_the_harness_ends_it_without_holding_the_run(server, agent, tmp_path, open_harness):
    # The harness answers the write's pre_action with a close frame and never closes its socket.
    harness, transport = open_harness("ws", {"write": "close"})
    server.add(tool_turn("write", {"file_path": "w.txt", "content": "w"}),
               tool_turn("bash", {"command": "echo hi > b.txt"}),
               text_turn("done"))
    session, work = session_with(agent, tmp_path, transport, permissive=True)
    started = time.time()
    assert session.send("go").text == "done"
    # Both pre_actions fail at once and let their calls run; at their time limit they would take ten seconds each.
    assert time.time() - started < 9
    assert (work / "w.txt").read_text() == "w" and (work / "b.txt").exists()
    assert harness.closes_received == 1  # the close was answered
    assert eventually(lambda: harness.disconnects == 1)  # and the socket closed from this side
    assert [e["payload"]["tool"] for e in harness.events("pre_action")] == ["write"]


@pytest.mark.parametrize("kind", ["stdio", "http"])
def test_a_harness_that_is_gone_fails_at_once_and_the_program_is_told(kind, server, agent, tmp_path, open_harness,
                                                                       capfd):
    # The harness leaves while the write's pre_action waits for it: a stdio one exits, an HTTP one closes the
    # connection without an answer.
    harness, transport = open_harness(kind, {"write": "exit"})
    server.add(tool_turn("write", {"file_path": "w.txt", "content": "w"}), text_turn("done"))
    session, work = session_with(agent, tmp_path, transport, permissive=True)
    capfd.readouterr()
    started = time.time()
    assert session.send("go").text == "done"
    # It failed at once rather than at the ten-second time limit, and, failing open, let the call run.
    assert time.time() - started < 8
    assert (work / "w.txt").read_text() == "w"
    # The harness was asked once: the request was not sent again on a fresh connection.
    assert [e["payload"]["tool"] for e in harness.events("pre_action")] == ["write"]
    name = " ".join([transport.program, *transport.args]) if kind == "stdio" else harness.url
    failure = ("QLX error: Connection closed, allowing by default" if kind == "stdio"
               else "QLX error: Transport error: HTTP request failed: ")
    lines = [l for l in capfd.readouterr().err.splitlines() if l.startswith("zuv-code: ")]
    assert any(l.startswith("zuv-code: QLX harness %s: %s" % (name, failure)) and l.endswith(" (reported once)")
               for l in lines), lines


def test_a_notification_the_harness_drops_is_sent_once_and_reported(server, agent, tmp_path, open_harness, capfd):
    # The HTTP harness closes the connection on the post_action of the write, without an answer.
    harness, transport = open_harness("http", {"post_action:write": "exit"})
    server.add(tool_turn("write", {"file_path": "w.txt", "content": "w"}), text_turn("done"))
    session, work = session_with(agent, tmp_path, transport, permissive=True)
    capfd.readouterr()
    assert session.send("go").text == "done"
    prefix = "zuv-code: QLX harness %s: QLX fire-and-forget error: Transport error: HTTP notification failed: " % (
        harness.url)
    err = ""

    def reported():
        nonlocal err
        err += capfd.readouterr().err
        return prefix in err
    assert eventually(reported), err
    # One post_action for the tool call (and one for the response): the dropped one was not sent again.
    posts = harness.events("post_action")
    assert [p["payload"]["tool"] for p in posts if "tool" in p["payload"]] == ["write"]
    assert eventually(lambda: len(harness.events("post_action")) == 2)
    assert [sorted(p["payload"]) for p in harness.events("post_action") if "tool" not in p["payload"]] == [
        ["duration_ms", "response_text", "tool_calls_count", "usage"]]


def test_credentials_reach_the_harness(server, agent, tmp_path, open_harness):
    server.add(text_turn("one"), text_turn("two"))
    http, http_transport = open_harness("http", token="s3cret")
    session_with(agent, tmp_path, http_transport)[0].send("hi")
    assert {h.get("authorization") for h in http.headers} == {"Bearer s3cret"}
    assert {h.get("content-type") for h in http.headers} == {"application/json"}
    ws, ws_transport = open_harness("ws", token="a b&c")
    session_with(agent, tmp_path, ws_transport)[0].send("hi")
    assert ws.paths == ["/qlx?token=a%20b%26c"]


def test_sessions_open_without_a_harness_when_it_cannot_be_created(server, agent, tmp_path, capfd):
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()  # nothing listens there any more
    failing = StdioHarness(tmp_path, {})
    failing.script.write_text(
        "import sys, json\nfor line in sys.stdin:\n    m = json.loads(line)\n"
        "    print(json.dumps({'jsonrpc': '2.0', 'id': m['id'], 'error': {'code': 1, 'message': 'go away'}}),"
        " flush=True)\n")
    cases = [
        (zuv_code.UnixSocketTransport("/tmp/qlx.sock"),
         "Capability not supported: Unix socket transport not yet implemented"),
        (zuv_code.HttpTransport("http://127.0.0.1:%d/qlx" % port, "tok-xyz"), "Transport error: "),
        (failing.transport(), "Protocol error: Handshake failed: go away"),
    ]
    for transport, text in cases:
        server.add(text_turn("still works"))
        capfd.readouterr()
        session, _ = session_with(agent, tmp_path, transport)
        err = capfd.readouterr().err
        assert err.startswith("zuv-code: failed to create QLX executor: ") and text in err, err
        assert err.endswith(" \u2014 continuing without QLX\n") and "tok-xyz" not in err
        assert session.send("hi").text == "still works"
    # Any other object is ignored without a word.
    session, _ = session_with(agent, tmp_path, object())
    assert capfd.readouterr().err == ""
