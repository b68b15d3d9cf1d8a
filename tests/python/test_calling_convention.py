"""Argument conversion, text signatures and literal quoting shared by every class."""
import os
import sys

import pytest

import zuv_code

sys.path.insert(0, os.path.dirname(__file__))
from fixtures.model_server import ModelServer  # noqa: E402


S = zuv_code.Session
Q = zuv_code.SessionQueueConfig
SIGNATURES = [
    (zuv_code.builtin_skills, "()", "Return the list of built-in skills"),
    (S.send, "($self, prompt, history=None)", "Send a prompt and wait for the complete response."),
    (S.stream, "($self, prompt, history=None)", "Send a prompt and get a streaming iterator of events."),
    (S.send_with_attachments, "($self, prompt, attachments, history=None)",
     "Send a prompt with image attachments and wait for the complete response."),
    (S.stream_with_attachments, "($self, prompt, attachments, history=None)", "Stream a prompt with image attachments."),
    (S.btw, "($self, question)", "Ask an ephemeral side question without affecting conversation history."),
    (S.history, "($self)", "Return the session's conversation history as a list of dicts."),
    (S.save, "($self)", "Save the session to the configured store."),
    (S.cancel, "($self)", "Cancel the current ongoing operation (send/stream)."),
    (S.tool, "($self, name, args)", "Execute a tool by name, bypassing the LLM."),
    (S.read_file, "($self, path)", "Read a file from the workspace."),
    (S.bash, "($self, command)", "Execute a bash command in the workspace."),
    (S.glob, "($self, pattern)", "Search for files matching a glob pattern."),
    (S.grep, "($self, pattern)", "Search file contents with a regex pattern."),
    (Q, "()", "Configuration for the session lane queue."),
    (Q.with_lane_features, "($self)", "Enable all lane features (DLQ, metrics, alerts) with sensible defaults."),
    (Q.set_query_concurrency, "($self, n)", "Set max concurrency for Query lane (default: 4)."),
    (Q.enable_dlq, "($self, max_size=None)", None),
    (Q.set_timeout, "($self, timeout_ms)", None),
    (Q.set_lane_handler, "($self, lane, mode, timeout_ms=60000)", None),
]


@pytest.mark.parametrize("fn, signature, first_line", SIGNATURES, ids=[s[0].__name__ for s in SIGNATURES])
def test_text_signature_is_part_of_the_doc(fn, signature, first_line):
    assert fn.__text_signature__ == signature
    # The doc proper starts right after the signature, with no generated header.
    assert not fn.__doc__.startswith(fn.__name__ + "(")
    if first_line:
        assert fn.__doc__.startswith(first_line)


def test_session_tool_doc_is_its_one_line():
    assert S.tool.__doc__.split("\n--\n\n")[-1] == "Execute a tool by name, bypassing the LLM."


@pytest.mark.parametrize("kwargs, exc, text", [
    ({"max_parse_retries": -1}, OverflowError, None),
    ({"circuit_breaker_threshold": 2 ** 32}, OverflowError, None),
    ({"tool_timeout_ms": 2 ** 64}, OverflowError, None),
    ({"max_parse_retries": "3"}, TypeError, "argument 'max_parse_retries': "),
    ({"skill_dirs": "skills"}, TypeError, "argument 'skill_dirs': Can't extract `str` to `Vec`"),
    ({"permissive": 1}, TypeError, "argument 'permissive': "),
    ({"options": {}}, TypeError, "argument 'options': "),
    ({"queue_config": 5}, TypeError, "argument 'queue_config': "),
])
def test_session_keywords_are_converted_with_the_argument_errors(agent, tmp_path, kwargs, exc, text):
    with pytest.raises(exc) as info:
        agent.session(str(tmp_path), **kwargs)
    if text:
        assert str(info.value).startswith(text)


def test_string_arguments_name_themselves(agent, tmp_path):
    session = agent.session(str(tmp_path))
    calls = [
        (lambda: agent.session(1), "workspace"),
        (lambda: agent.resume_session(None, zuv_code.SessionOptions()), "session_id"),
        (lambda: agent.resume_session("id", None), "options"),
        (lambda: agent.session_for_agent(str(tmp_path), 7), "agent_name"),
        (lambda: session.send(b"bytes"), "prompt"),
        (lambda: session.btw(None), "question"),
        (lambda: session.read_file(3), "path"),
        (lambda: session.tool(None, {}), "name"),
    ]
    for call, name in calls:
        with pytest.raises(TypeError, match="^argument '%s': " % name):
            call()


def test_shortcut_tool_failures_carry_the_core_text_alone(agent, tmp_path):
    session = agent.session(str(tmp_path))
    with pytest.raises(RuntimeError) as direct:
        session.read_file("/etc/hostname")
    assert str(direct.value).startswith("Workspace boundary violation"), str(direct.value)
    # The generic call keeps its prefix for the same refusal.
    with pytest.raises(RuntimeError, match="^Tool execution failed: Workspace boundary violation"):
        session.tool("read", {"file_path": "/etc/hostname"})


@pytest.mark.parametrize("text, shown", [
    ("plain 'quoted' text", "\"plain 'quoted' text\""),
    ("a\"b\\c\0\n\r\t", "\"a\\\"b\\\\c\\0\\n\\r\\t\""),
    ("e\u0301", "\"e\\u{301}\""),          # a combining accent
    ("zero\u200bwidth", "\"zero\\u{200b}width\""),  # a format character
    ("no\u00a0break", "\"no\\u{a0}break\""),  # a separator other than the blank
    ("bell\x07 del\x7f c1\x85", "\"bell\\u{7} del\\u{7f} c1\\u{85}\""),
    ("caf\u00e9 \u65e5\u672c \U0001f600", "\"caf\u00e9 \u65e5\u672c \U0001f600\""),
])
def test_double_quoted_literals_escape_what_cannot_be_seen(text, shown):
    assert repr(zuv_code.FileMemoryStore(text)) == "FileMemoryStore(dir=%s)" % shown
