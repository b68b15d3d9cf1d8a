"""The harness transport settings and the harness data classes."""
import pytest

import zuv_code
from zuv_code import (Fact, HttpTransport, IdleDecision, MemorySummary, QlxEventContext, QlxEventType, SessionStats,
                      StdioTransport, UnixSocketTransport, WebSocketTransport)


@pytest.mark.parametrize("cls, signature", [
    (StdioTransport, "(program, args)"),
    (HttpTransport, "(url, auth_token=None)"),
    (WebSocketTransport, "(url, auth_token=None)"),
    (UnixSocketTransport, "(path)"),
    (QlxEventType, "(event_type)"),
    (IdleDecision, "(decision, reason=None)"),
    (SessionStats, "(total_actions, total_tokens, duration_ms, error_count)"),
    (MemorySummary, "(memory_type, total_items, recent_topics)"),
    (Fact, "(content, source, confidence)"),
    (QlxEventContext, "(recent_facts=None, memory_summary=None, session_stats=None, current_task=None, "
                      "capabilities=None)"),
])
def test_text_signatures(cls, signature):
    assert cls.__text_signature__ == signature


def test_class_docs():
    assert QlxEventType.__doc__ == "QLX event type."
    assert IdleDecision.__doc__ == "Decision from harness for idle events."
    assert QlxEventContext.__doc__ == "Context passed with QLX events."
    assert "JSON-RPC 2.0" in StdioTransport.__doc__ and "qlx_transport" in StdioTransport.__doc__
    for cls in (HttpTransport, WebSocketTransport, UnixSocketTransport):
        assert "qlx_transport" in cls.__doc__ and "agent.session" in cls.__doc__
    assert IdleDecision.is_allow.__text_signature__ == "($self)"
    assert IdleDecision.get_reason.__doc__ == "Get the defer reason if any."


def test_stdio_transport():
    t = StdioTransport("python3", ["server.py", 'say "hi"'])
    assert (t.program, t.args) == ("python3", ["server.py", 'say "hi"'])
    assert repr(t) == 'StdioTransport(program="python3", args=["server.py", "say \\"hi\\""])'
    assert str(t) == repr(t)
    t.args = ("a",)
    got = t.args
    got.append("b")
    assert t.args == ["a"]
    assert StdioTransport(program="p", args=[]).args == []
    with pytest.raises(TypeError, match="^argument 'args': Can't extract `str` to `Vec`$"):
        StdioTransport("python3", "server.py")
    with pytest.raises(TypeError, match="^argument 'args': "):
        StdioTransport("python3", ["ok", 3])
    with pytest.raises(TypeError, match="^argument 'program': "):
        StdioTransport(None, [])
    with pytest.raises(TypeError):
        t.program = None
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del t.program


@pytest.mark.parametrize("cls", [HttpTransport, WebSocketTransport])
def test_url_transports_keep_their_token_out_of_the_repr(cls):
    t = cls("http://127.0.0.1:8080/qlx")
    assert t.auth_token is None
    t.auth_token = "s3cr3t-token"
    assert t.auth_token == "s3cr3t-token"
    assert "s3cr3t" not in repr(t)
    t.auth_token = None
    assert t.auth_token is None
    assert repr(cls("https://h/x", auth_token="tok")) == '%s(url="https://h/x")' % cls.__name__
    with pytest.raises(TypeError, match="^argument 'auth_token': "):
        cls("https://h/x", 5)
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del t.auth_token
    with pytest.raises(TypeError):
        t.url = None


@pytest.mark.parametrize("url, shown", [
    ("https://user:hunter2@host:8443/qlx", "https://user:***@host:8443/qlx"),
    ("https://ghp_abc123@host/qlx", "https://***@host/qlx"),
    ("wss://host/qlx?token=abc&room=7&api_key=k#frag", "wss://host/qlx?token=***&room=7&api_key=***#frag"),
    ("http://host/a@b?x=1", "http://host/a@b?x=1"),
    ("unix-ish/no/scheme", "unix-ish/no/scheme"),
    ("http://u:pw@h:1/h?k=SECRET", "http://u:***@h:1/h?k=***"),
    ("ws://h:1/h?sessionId=SECRET&pwd=SECRET&kind=plain", "ws://h:1/h?sessionId=***&pwd=***&kind=plain"),
])
def test_secrets_in_urls_are_redacted_in_reprs(url, shown):
    for cls in (HttpTransport, WebSocketTransport):
        assert repr(cls(url)) == '%s(url="%s")' % (cls.__name__, shown)
        assert cls(url).url == url


def test_unix_socket_transport():
    t = UnixSocketTransport("/tmp/qlx.sock")
    assert repr(t) == 'UnixSocketTransport(path="/tmp/qlx.sock")'
    t.path = "/run/h.sock"
    assert t.path == "/run/h.sock"
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del t.path


def test_event_type_and_idle_decision():
    e = QlxEventType("pre_tool_use")
    assert str(e) == "pre_tool_use" and repr(e) == "QlxEventType('pre_tool_use')"
    assert e == QlxEventType("pre_tool_use") and e != QlxEventType("post_tool_use")
    assert e != "pre_tool_use" and not (e == "pre_tool_use")
    with pytest.raises(TypeError):
        hash(e)
    with pytest.raises(TypeError):
        e < QlxEventType("z")

    allow = IdleDecision("allow")
    assert (allow.is_allow(), allow.is_defer(), allow.get_reason()) == (True, False, None)
    assert repr(allow) == "IdleDecision('allow')" and str(allow) == "allow"
    shouting = IdleDecision("ALLOW")
    assert (shouting.is_allow(), shouting.is_defer()) == (False, False)
    defer = IdleDecision("defer", reason='busy "now"')
    assert defer.is_defer() and defer.get_reason() == 'busy "now"'
    assert repr(defer) == 'IdleDecision(\'defer\', reason="busy \\"now\\"")'
    assert IdleDecision("defer", "a") == IdleDecision("defer", "b")
    assert IdleDecision("defer") != allow
    with pytest.raises(TypeError):
        {allow}


def test_session_stats_ranges():
    s = SessionStats(3, -5, 1200, 0)
    assert (s.total_actions, s.total_tokens, s.duration_ms, s.error_count) == (3, -5, 1200, 0)
    assert repr(s) == "SessionStats(actions=3, tokens=-5, duration_ms=1200, errors=0)"
    assert SessionStats(0, 2147483647, 2 ** 64 - 1, 0).duration_ms == 2 ** 64 - 1
    assert SessionStats(0, -2147483648, 0, 0).total_tokens == -2147483648
    for args in ((-1, 0, 0, 0), (0, 2147483648, 0, 0), (0, -2147483649, 0, 0), (0, 0, 2 ** 64, 0), (0, 0, 0, -1)):
        with pytest.raises(OverflowError):
            SessionStats(*args)
    with pytest.raises(TypeError, match="^argument 'total_tokens': "):
        SessionStats(0, 1.5, 0, 0)
    with pytest.raises(AttributeError):
        s.total_actions = 1


def test_memory_summary_and_fact():
    m = MemorySummary("episodic", 12, ["git", "tests"])
    assert (m.memory_type, m.total_items, m.recent_topics) == ("episodic", 12, ["git", "tests"])
    assert repr(m) == "MemorySummary(type=episodic, items=12, topics=2)"
    m.recent_topics.append("x")
    assert m.recent_topics == ["git", "tests"]
    with pytest.raises(TypeError, match="^argument 'recent_topics': Can't extract `str` to `Vec`$"):
        MemorySummary("t", 1, "git")
    with pytest.raises(OverflowError):
        MemorySummary("t", -1, [])

    f = Fact('the "main" branch', "git", 0.9)
    assert f.confidence == 0.8999999761581421
    assert repr(f) == 'Fact(content="the \\"main\\" branch", confidence=0.9)'
    assert repr(Fact("c", "s", 1)) == 'Fact(content="c", confidence=1)'
    assert repr(Fact("c", "s", 1e-5)) == 'Fact(content="c", confidence=0.00001)'
    with pytest.raises(TypeError, match="^argument 'confidence': "):
        Fact("c", "s", "high")
    with pytest.raises(AttributeError):
        f.content = "x"


def test_event_context_defaults_and_repr():
    c = QlxEventContext()
    assert (c.recent_facts, c.memory_summary, c.session_stats, c.current_task, c.capabilities) == (None,) * 5
    assert repr(c) == "QlxEventContext(facts=0, memory=false, stats=false, task=false)"
    empty_task = QlxEventContext(current_task="")
    assert empty_task.current_task == ""
    assert repr(empty_task) == "QlxEventContext(facts=0, memory=false, stats=false, task=false)"


def test_event_context_holds_copies():
    facts = [Fact("a", "s", 0.5), Fact("b", "s", 1.0)]
    summary = MemorySummary("working", 2, ["x"])
    stats = SessionStats(1, 2, 3, 4)
    caps = {"read": "yes", "write": "no"}
    c = QlxEventContext(facts, summary, stats, "fix the bug", caps)
    assert repr(c) == "QlxEventContext(facts=2, memory=true, stats=true, task=true)"
    first, second = c.recent_facts, c.recent_facts
    assert first is not second and first[0] is not second[0] and first[0] is not facts[0]
    assert [(f.content, f.source, f.confidence) for f in first] == [(f.content, f.source, f.confidence) for f in second]
    assert c.memory_summary is not summary and c.memory_summary.recent_topics == ["x"]
    assert c.session_stats is not c.session_stats and c.session_stats.error_count == 4
    got = c.capabilities
    assert got == caps and list(got) == ["read", "write"]
    got["read"] = "no"
    caps["new"] = "x"
    assert c.capabilities == {"read": "yes", "write": "no"}


@pytest.mark.parametrize("kwargs, message", [
    ({"recent_facts": [Fact("a", "s", 1), "not a fact"]}, "^argument 'recent_facts': 'str' .*'Fact'"),
    ({"recent_facts": "facts"}, "^argument 'recent_facts': Can't extract `str` to `Vec`$"),
    ({"memory_summary": SessionStats(0, 0, 0, 0)}, "^argument 'memory_summary': .*'MemorySummary'"),
    ({"session_stats": {"total_actions": 1}}, "^argument 'session_stats': .*'SessionStats'"),
    ({"capabilities": [("a", "b")]}, "^argument 'capabilities': 'list' object cannot be converted to 'PyDict'$"),
    ({"capabilities": {"a": 1}}, "^argument 'capabilities': "),
    ({"current_task": 3}, "^argument 'current_task': "),
])
def test_event_context_argument_errors(kwargs, message):
    with pytest.raises(TypeError, match=message):
        QlxEventContext(**kwargs)


def test_unknown_and_missing_arguments_raise_type_error():
    with pytest.raises(TypeError):
        Fact("c", "s")
    with pytest.raises(TypeError):
        IdleDecision("allow", colour="red")
    with pytest.raises(TypeError):
        UnixSocketTransport()
    assert zuv_code.IdleDecision(decision="defer", reason="r").get_reason() == "r"
