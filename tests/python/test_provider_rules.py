"""Requests a real provider would refuse are never sent: the loopback model
server checks every body by the providers' rules (and fails the test on a 400
it was not asked for). Parallel tool calls, MCP tools whose names lie outside
the providers' pattern, a thinking budget over max_tokens, and what a caller
hands in."""
import base64
import hashlib
import json
import os
import re
import sys

import pytest

import zuv_code
from conftest import config_for
from fixtures.model_server import request_fault, text_turn, tool_turn, tools_turn
from test_session import ANTHROPIC_CONFIG

HERE = os.path.dirname(os.path.abspath(__file__))
ODD_NAMES_SERVER = [os.path.join(HERE, "fixtures", "echo_args_mcp_server.py"), "--odd-names"]
PNG = base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8/x8AAwMCAO+ip1sAAAAASUVORK5CYII=")

def agent_for(server, provider):
    return zuv_code.Agent.create(ANTHROPIC_CONFIG % server.url if provider == "anthropic" else config_for(server))


@pytest.fixture(params=["openai", "anthropic"])
def provider(request):
    return request.param


def test_the_server_refuses_what_a_provider_refuses():
    # The checker itself, on the shapes the issue saw refused.
    split = {"model": "m", "max_tokens": 10, "messages": [
        {"role": "user", "content": [{"type": "text", "text": "go"}]},
        {"role": "assistant", "content": [{"type": "tool_use", "id": "a", "name": "read", "input": {}},
                                          {"type": "tool_use", "id": "b", "name": "ls", "input": {}}]},
        {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "a", "content": "x"}]},
        {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "b", "content": "y"}]}],
        "tools": [{"name": name, "description": "", "input_schema": {"type": "object"}} for name in ("read", "ls")]}
    assert "without `tool_result` blocks immediately after: b" in request_fault("/v1/messages", split)
    joined = dict(split, messages=split["messages"][:2] + [{"role": "user", "content": [
        {"type": "tool_result", "tool_use_id": "a", "content": "x"},
        {"type": "tool_result", "tool_use_id": "b", "content": "y"}]}])
    assert request_fault("/v1/messages", joined) is None
    dotted = dict(joined, tools=[{"name": "mcp__srv__files.read", "description": "", "input_schema": {}}])
    assert "String should match pattern" in request_fault("/v1/messages", dotted)
    alternatives = dict(joined, tools=[{"name": "q", "description": "", "input_schema": {
        "type": "object", "anyOf": [{"required": ["a"]}, {"required": ["b"]}]}}])
    assert "does not support oneOf, allOf, or anyOf" in request_fault("/v1/messages", alternatives)
    listed = dict(joined, tools=[{"name": "q", "description": "", "input_schema": {"type": ["object", "null"]}}])
    assert "input_schema.type: Input should be 'object'" in request_fault("/v1/messages", listed)
    budget = dict(joined, thinking={"type": "enabled", "budget_tokens": 16000}, max_tokens=8192)
    assert "must be greater than `thinking.budget_tokens`" in request_fault("/v1/messages", budget)
    chat = {"model": "m", "messages": [
        {"role": "user", "content": "go"},
        {"role": "assistant", "content": "", "tool_calls": [
            {"id": "c1", "type": "function", "function": {"name": "read", "arguments": "{}"}}]},
        {"role": "user", "content": "next"}]}
    assert "did not have response messages: c1" in request_fault("/v1/chat/completions", chat)
    # A failed result needs content; ids follow the Messages API's pattern.
    failed = dict(joined, messages=joined["messages"][:2] + [{"role": "user", "content": [
        {"type": "tool_result", "tool_use_id": "a", "content": "", "is_error": True},
        {"type": "tool_result", "tool_use_id": "b", "content": "y"}]}])
    assert "content cannot be empty if `is_error` is true" in request_fault("/v1/messages", failed)
    foreign = json.loads(json.dumps(joined).replace('"b"', '"functions.ls:1"'))
    assert "String should match pattern '^[a-zA-Z0-9_-]+$'" in request_fault("/v1/messages", foreign)
    # An image is what its media type says, and not too large.
    image = lambda media_type, data: {"model": "m", "max_tokens": 10, "messages": [{"role": "user", "content": [
        {"type": "image", "source": {"type": "base64", "media_type": media_type, "data": data}}]}]}
    png = base64.b64encode(PNG).decode()
    assert request_fault("/v1/messages", image("image/png", png)) is None
    assert "does not match the provided media type image/jpeg" in request_fault("/v1/messages", image("image/jpeg", png))
    assert "image exceeds 5 MB maximum" in request_fault("/v1/messages", image("image/png", png + "A" * (5 << 20)))
    # A strict chat-completions server refuses keys its reference does not name.
    reasoned = dict(chat, messages=[chat["messages"][0], {"role": "assistant", "content": "hi", "reasoning_content": ""},
                                    chat["messages"][2]])
    assert request_fault("/v1/chat/completions", reasoned) is None
    assert ("property 'messages.1.assistant.reasoning_content' is unsupported"
            in request_fault("/v1/chat/completions", reasoned, strict=True))


def test_parallel_calls_with_a_refused_and_a_failing_one(server, tmp_path, provider):
    (tmp_path / "a.txt").write_text("alpha\n")
    agent = agent_for(server, provider)
    server.intent = "Explore"
    session = agent.session(str(tmp_path), permissive=True)
    session.register_hook("no-bash", "pre_tool_use", {"tool": "bash"},
                          handler=lambda ev: {"action": "block", "reason": "not now"})
    server.add(tools_turn(("read", {"file_path": "a.txt"}), ("bash", {"command": "echo hi"}),
                          ("read", {"file_path": "missing.txt"}), text="three at once"),
               tools_turn(("ls", {"path": "."}), ("read", {"file_path": "a.txt"})),
               text_turn("done"))
    result = session.send("look around")
    assert result.text == "done"
    assert result.tool_calls_count == 5
    assert len(server.requests) == 3
    messages = server.requests[1][1]["messages"]
    if provider == "anthropic":
        calls = [b["id"] for b in messages[-2]["content"] if b["type"] == "tool_use"]
        results = messages[-1]["content"]
        assert [b["tool_use_id"] for b in results] == calls
        assert [b["is_error"] for b in results] == [False, True, True]
        assert "alpha" in str(results[0]["content"]) and "not now" in str(results[1]["content"])
        # Two turns of calls: each answered by one message, ids never reused.
        last = server.requests[2][1]["messages"]
        assert [m["role"] for m in last].count("user") == 3
    else:
        assert [m["role"] for m in messages[-4:]] == ["assistant", "tool", "tool", "tool"]
        ids = [c["id"] for c in messages[-4]["tool_calls"]]
        assert [m["tool_call_id"] for m in messages[-3:]] == ids
    # The stored history keeps one message per result.
    history = session.history()
    assert sum(1 for m in history for b in m["content"] if b["type"] == "tool_result") == 5
    assert sum(1 for m in history if any(b["type"] == "tool_result" for b in m["content"])) == 5


def valid_name(server, tool):
    raw = "mcp__%s__%s" % (server, tool)
    return raw, hashlib.sha256(raw.encode()).hexdigest()[:8]


def test_mcp_tools_with_dotted_and_long_names_are_offered_valid_and_reach_their_own_names(server, tmp_path,
                                                                                        provider):
    agent = agent_for(server, provider)
    server.intent = "Explore"
    session = agent.session(str(tmp_path), permissive=True)
    assert session.add_mcp_server("my.srv", command=sys.executable, args=ODD_NAMES_SERVER) == 3
    long_tool = "read_" + "the_whole_file_" * 5
    raw_long, long_hash = valid_name("my.srv", long_tool)
    long_name = "mcp__my_srv__" + long_tool
    long_name = long_name[:55] + "_" + long_hash
    _, twin_hash = valid_name("my.srv", "files_read")
    twin = ("mcp__my_srv__files_read")[:55] + "_" + twin_hash
    names = [n for n in session.tool_names() if n.startswith("mcp__")]
    assert sorted(names) == sorted(["mcp__my_srv__files_read", long_name, twin])
    assert len(long_name) == 64
    server.add(tools_turn(("mcp__my_srv__files_read", {"path": "a"}), (long_name, {"path": "b"}),
                          (twin, {})), text_turn("read"))
    assert session.send("read them").text == "read"
    body = server.requests[0][1]
    if provider == "anthropic":
        offered = {t["name"]: t["input_schema"] for t in body["tools"]}
        outputs = [str(b["content"]) for b in server.requests[1][1]["messages"][-1]["content"]]
    else:
        offered = {t["function"]["name"]: t["function"]["parameters"] for t in body["tools"]}
        outputs = [m["content"] for m in server.requests[1][1]["messages"] if m["role"] == "tool"]
    assert offered["mcp__my_srv__files_read"] == {"type": "object"}
    assert offered[long_name] == {"type": "object", "properties": {"path": {"type": "string"}}}
    assert outputs[0].startswith('files.read {"path": "a"}')
    assert outputs[1].startswith(long_tool + ' {"path": "b"}')
    assert outputs[2].startswith("files_read ")


def thinking_config(server, limit):
    return """
default_model = "anthropic/deep"
thinking_budget = 16000
providers {
  name = "anthropic"
  api_key = "sk-test"
  base_url = "%s"
  models {
    id = "deep"
    reasoning = true
    %s
  }
}
""" % (server.url, "limit = { output = %d }" % limit if limit else "")


def test_a_thinking_budget_without_a_max_tokens_of_its_own_gets_room_above_it(server, tmp_path):
    agent = zuv_code.Agent.create(thinking_config(server, None))
    server.add(text_turn("thought"))
    assert agent.session(str(tmp_path)).send("think").text == "thought"
    body = server.requests[-1][1]
    assert body["thinking"] == {"type": "enabled", "budget_tokens": 16000}
    assert body["max_tokens"] == 16000 + 8192


def test_a_thinking_budget_over_the_configured_max_tokens_is_a_config_error(server):
    with pytest.raises(RuntimeError, match=r"thinking_budget \(16000\) must be less than max_tokens \(8192\)"):
        zuv_code.Agent.create(thinking_config(server, 8192))
    assert server.requests == [] and server.planning_requests == []


def tu(i, name="read"):
    return {"type": "tool_use", "id": "t%d" % i, "name": name, "input": {"file_path": "a.txt"}}


def tr(i):
    return {"type": "tool_result", "tool_use_id": "t%d" % i, "content": "ok", "is_error": False}


def msg(role, *blocks):
    return {"role": role, "content": list(blocks)}


def text(t):
    return {"type": "text", "text": t}


USER = msg("user", text("hi"))
# (history, index, rule, refused by OpenAI too)
HISTORIES = {
    "ends_with_tool_use": ([USER, msg("assistant", tu(1))], 1, "tool_use 't1' has no tool_result", True),
    "starts_with_assistant": ([msg("assistant", text("hello")), USER], 0, "the first message must have role", False),
    "system_role": ([msg("system", text("be brief")), USER], 0, 'role "system" is not allowed', False),
    "empty_text_block": ([msg("user", text("")), msg("assistant", text("x"))], 0,
                         "text content blocks must contain non-whitespace text", False),
    "empty_content": ([msg("user"), msg("assistant", text("x"))], 0, "content must not be empty", True),
    "orphan_tool_result": ([USER, msg("assistant", text("x")), msg("user", tr(1))], 2,
                           "tool_result 't1' answers no tool_use", True),
    "reused_tool_id": ([USER, msg("assistant", tu(1)), msg("user", tr(1)), msg("assistant", tu(1)),
                        msg("user", tr(1))], 3, "tool_use id 't1' is used more than once", True),
    "tool_input_string": ([USER, msg("assistant", dict(tu(1), input="a.txt")), msg("user", tr(1))], 1,
                          "tool_use 't1' has input that is a string, not a JSON object", False),
    "tool_input_list": ([USER, msg("assistant", text("two"), tu(2), dict(tu(1), input=["a.txt"])),
                         msg("user", tr(2), tr(1))], 1, "tool_use 't1' has input that is a list, not a JSON object",
                        False),
}


@pytest.mark.parametrize("shape", sorted(HISTORIES))
def test_a_caller_history_a_provider_would_refuse_is_refused_before_any_request(server, tmp_path, provider, shape):
    history, index, rule, both = HISTORIES[shape]
    agent = agent_for(server, provider)
    session = agent.session(str(tmp_path), permissive=True)
    before = session.history()
    server.add(text_turn("answered"))
    if provider == "anthropic" or both:
        name = "Anthropic" if provider == "anthropic" else "OpenAI"
        for call in (lambda: session.send("go", history=history),
                     lambda: session.stream("go", history=history),
                     lambda: session.send_with_attachments("go", [], history=history)):
            with pytest.raises(ValueError, match=r"^message %d: .*%s.*\(%s refuses such a request\)$"
                               % (index, rule.replace("(", r"\(").replace(")", r"\)"), name)):
                call()
        assert server.requests == [] and server.planning_requests == []
    else:
        assert session.send("go", history=history).text == "answered"
    assert session.history() == before


def test_the_results_of_a_caller_history_split_over_messages_are_joined(server, tmp_path):
    agent = agent_for(server, "anthropic")
    server.intent = "Explore"
    session = agent.session(str(tmp_path), permissive=True)
    history = [USER, msg("assistant", text("two"), tu(1), tu(2)), msg("user", tr(2)), msg("user", text("and"), tr(1)),
               msg("assistant", text("")), USER]
    server.add(text_turn("fine"))
    assert session.send("go", history=history).text == "fine"
    sent = server.requests[0][1]["messages"]
    assert [m["role"] for m in sent] == ["user", "assistant", "user", "user", "user"]
    assert [b.get("tool_use_id", b.get("text")) for b in sent[2]["content"]] == ["t1", "t2", "and"]


@pytest.mark.parametrize("media_type,data,rule", [
    ("image/svg+xml", PNG, 'image media type "image/svg+xml" is not one of'),
    ("image/png", b"", "image data must not be empty"),
])
def test_an_attachment_a_provider_would_refuse_is_refused(server, tmp_path, provider, media_type, data, rule):
    session = agent_for(server, provider).session(str(tmp_path))
    with pytest.raises(ValueError, match=r"^message 0: %s" % rule.replace("+", r"\+")):
        session.send_with_attachments("look", [{"data": data, "media_type": media_type}])
    with pytest.raises(ValueError, match=r"^message 0: "):
        session.stream_with_attachments("look", [{"data": data, "media_type": media_type}])
    assert server.requests == [] and session.history() == []


def test_an_empty_prompt(server, tmp_path):
    session = agent_for(server, "anthropic").session(str(tmp_path))
    server.intent = "Explore"
    with pytest.raises(ValueError, match=r"^message 0: text content blocks must contain non-whitespace text "
                                         r"\(Anthropic refuses such a request\)$"):
        session.send("  ")
    assert server.requests == [] and session.history() == []
    # Beside an image the empty prompt is left out of the request, not refused.
    server.add(text_turn("a dot"))
    assert session.send_with_attachments("", [{"data": PNG, "media_type": "image/png"}]).text == "a dot"
    assert [b["type"] for b in server.requests[0][1]["messages"][0]["content"]] == ["image"]


def test_an_empty_answer_is_not_sent_back(server, tmp_path, provider):
    # The loop answers an empty answer with a prompt to go on; the history
    # keeps the empty answer, the request leaves it out.
    session = agent_for(server, provider).session(str(tmp_path))
    server.intent = "Explore"
    server.add([("text", "")], text_turn("second"))
    assert session.send("first").text == "second"
    assert [m["content"] for m in session.history() if m["role"] == "assistant"][0] == []
    sent = server.requests[-1][1]["messages"]
    assert [m["role"] for m in sent if m["role"] != "system"] == ["user", "user"]


def test_a_failing_command_without_output_in_a_parallel_turn_reaches_the_server_with_content(server, tmp_path,
                                                                                            provider):
    (tmp_path / "a.txt").write_text("alpha\n")
    session = agent_for(server, provider).session(str(tmp_path), permissive=True)
    server.intent = "Explore"
    server.add(tools_turn(("bash", {"command": "false"}), ("read", {"file_path": "a.txt"})), text_turn("seen"))
    assert session.send("look").text == "seen"
    messages = server.requests[1][1]["messages"]
    if provider == "anthropic":
        failed, read = messages[-1]["content"]
        assert failed["is_error"] is True and failed["content"] not in ("", [])
        assert "alpha" in str(read["content"])
    else:
        assert [m["role"] for m in messages[-3:]] == ["assistant", "tool", "tool"]


def test_an_empty_failed_result_in_a_caller_history_goes_out_saying_so(server, tmp_path):
    session = agent_for(server, "anthropic").session(str(tmp_path), permissive=True)
    history = [USER, msg("assistant", tu(1), tu(2), tu(3), tu(4)),
               msg("user", {"type": "tool_result", "tool_use_id": "t1", "content": "", "is_error": True},
                   {"type": "tool_result", "tool_use_id": "t2", "content": [], "is_error": True},
                   {"type": "tool_result", "tool_use_id": "t3", "content": [text(" \n\t")], "is_error": True},
                   {"type": "tool_result", "tool_use_id": "t4", "content": "  ", "is_error": True}),
               msg("assistant", text("all failed"))]
    server.add(text_turn("noted"))
    assert session.send("go on", history=history).text == "noted"
    results = server.requests[0][1]["messages"][2]["content"]
    assert [r["content"] for r in results] == ["The tool failed and printed nothing."] * 4
    assert [r["is_error"] for r in results] == [True] * 4


# Each rule names the attachment; (media type, data, rule, refused by OpenAI too)
def big_png(size):
    return PNG + b"\0" * (size - len(PNG))


IMAGES = {
    "png_labelled_jpeg": ("image/jpeg", PNG,
                          "attachment 1 is labelled image/jpeg but its bytes are a PNG image: the media type must "
                          "match the bytes", True),
    "not_an_image": ("image/gif", b"hello, world", "attachment 1 is labelled image/gif but its bytes are not a JPEG, "
                                                  "PNG, GIF or WebP image", True),
    "6_mb": ("image/png", big_png(6 << 20), "attachment 1 is 8388608 bytes in Base64, over the 5242880 bytes (5 MB) "
                                            "allowed per image", False),
    "21_mb": ("image/png", big_png(21 << 20), "attachment 1 is 29360128 bytes in Base64, over the 5242880 bytes "
                                              "(5 MB) allowed per image", True),
}


@pytest.mark.parametrize("shape", sorted(IMAGES))
def test_an_image_the_provider_refuses_is_refused_naming_the_attachment(server, tmp_path, provider, shape):
    media_type, data, rule, both = IMAGES[shape]
    session = agent_for(server, provider).session(str(tmp_path))
    attachments = [{"data": data, "media_type": media_type}]
    if provider == "openai" and shape == "21_mb":
        rule = "attachment 1 is 22020096 bytes, over the 20971520 bytes (20 MB) allowed per image"
    if provider == "anthropic" or both:
        name = "Anthropic" if provider == "anthropic" else "OpenAI"
        for call in (session.send_with_attachments, session.stream_with_attachments):
            with pytest.raises(ValueError) as e:
                call("look", attachments)
            assert str(e.value) == "message 0: %s (%s refuses such a request)" % (rule, name)
        assert server.requests == [] and session.history() == []
    else:
        server.add(text_turn("a big picture"))
        assert session.send_with_attachments("look", attachments).text == "a big picture"


def test_a_history_with_another_providers_tool_ids_goes_to_anthropic_with_valid_matching_ids(server, tmp_path):
    call = lambda i, name: {"type": "tool_use", "id": "functions.%s:%d" % (name, i), "name": name, "input": {}}
    result = lambda i, name: {"type": "tool_result", "tool_use_id": "functions.%s:%d" % (name, i), "content": "ok",
                              "is_error": False}
    history = [USER, msg("assistant", text("two"), call(0, "ls"), call(1, "glob")),
               msg("user", result(1, "glob"), result(0, "ls")),
               msg("assistant", call(2, "ls")), msg("user", result(2, "ls")),
               msg("assistant", text("listed"))]
    session = agent_for(server, "anthropic").session(str(tmp_path), permissive=True)
    server.add(text_turn("fine"))
    assert session.send("go on", history=history).text == "fine"
    sent = server.requests[0][1]["messages"]
    ids = [b["id"] for m in sent for b in m["content"] if b["type"] == "tool_use"]
    answers = [b["tool_use_id"] for m in sent for b in m["content"] if b["type"] == "tool_result"]
    assert len(set(ids)) == 3 and answers == ids
    assert all(re.match(r"^[a-zA-Z0-9_-]+$", i) for i in ids)

    # A stored session of the other provider, resumed: the same ids go out
    # (the mapping depends on the id alone), the stored history keeps its own.
    opts = zuv_code.SessionOptions()
    opts.session_store = zuv_code.FileSessionStore(str(tmp_path / "sessions"))
    opts.session_id = "from-openai"
    stored = agent_for(server, "anthropic").session(str(tmp_path), opts, permissive=True)
    server.add(text_turn("first"), text_turn("again"))
    stored.send("first")
    stored.save()
    path = tmp_path / "sessions" / "from-openai.json"
    data = json.loads(path.read_text())
    data["messages"] = history + data["messages"][-2:]
    path.write_text(json.dumps(data))
    resumed = agent_for(server, "anthropic").resume_session("from-openai", opts)
    assert resumed.send("and again").text == "again"
    assert [b["id"] for m in server.requests[-1][1]["messages"] for b in m["content"] if b["type"] == "tool_use"] == ids
    assert resumed.history()[1]["content"][1]["id"] == "functions.ls:0"


def test_a_strict_server_takes_the_requests_after_a_tool_call(server, tmp_path):
    (tmp_path / "a.txt").write_text("alpha\n")
    server.strict = True
    session = agent_for(server, "openai").session(str(tmp_path), permissive=True)
    server.intent = "Explore"
    server.add(tool_turn("read", {"file_path": "a.txt"}, text="reading"), text_turn("read it"), text_turn("again"))
    assert session.send("read a.txt").text == "read it"
    assert session.send("once more", history=session.history()).text == "again"
    assistant = [m for m in server.requests[-1][1]["messages"] if m["role"] == "assistant"]
    assert assistant and all("reasoning_content" not in m for m in assistant)


def test_reasoning_is_sent_back_where_there_is_some(server, tmp_path):
    session = agent_for(server, "openai").session(str(tmp_path))
    history = [USER, {"role": "assistant", "reasoning_content": "thought it over", "content": [text("hello")]},
               msg("assistant", text("and more")), USER]
    server.add(text_turn("ok"))
    assert session.send("go", history=history).text == "ok"
    sent = [m for m in server.requests[0][1]["messages"] if m["role"] == "assistant"]
    assert sent == [{"role": "assistant", "content": "hello", "reasoning_content": "thought it over"},
                    {"role": "assistant", "content": "and more"}]


def test_an_empty_prompt_is_refused_alike_by_both(server, tmp_path, provider):
    session = agent_for(server, provider).session(str(tmp_path))
    name = "Anthropic" if provider == "anthropic" else "OpenAI"
    for call in (lambda: session.send(""), lambda: session.stream(" \n")):
        with pytest.raises(ValueError, match=r"^message 0: text content blocks must contain non-whitespace text "
                                             r"\(%s refuses such a request\)$" % name):
            call()
    assert server.requests == [] and session.history() == []


def test_a_side_question_after_tool_calls_carries_them_as_text(server, tmp_path, provider):
    # The side question offers no tools, and the Messages API refuses tool
    # blocks without tools: they go as text, the result's words with them.
    (tmp_path / "a.txt").write_text("alpha\n")
    session = agent_for(server, provider).session(str(tmp_path), permissive=True)
    server.intent = "Explore"
    server.add(tool_turn("read", {"file_path": "a.txt"}, text="reading"), text_turn("read it"))
    assert session.send("read a.txt").text == "read it"
    before = session.history()
    server.add(text_turn("it said alpha"), text_turn("alpha, it said"))
    assert session.btw("what did the file say?").answer == "it said alpha"
    events = list(session.stream("/btw and again?"))
    assert [e.event_type for e in events] == ["btw_answer", "end"] and events[0].answer == "alpha, it said"
    assert session.history() == before
    for _, body in server.requests[-2:]:
        assert "tools" not in body
        if provider == "anthropic":
            blocks = [b for m in body["messages"] for b in m["content"]]
            assert {b["type"] for b in blocks} == {"text"}
            said = "\n".join(b["text"] for b in blocks)
            assert re.search(r'\[tool call read \(id \S+\) with input \{"file_path":"a.txt"\}\]', said)
            assert re.search(r"\[result of tool call \S+\]\n.*alpha", said, re.S)


def test_the_side_question_form_is_what_the_messages_api_takes():
    # Tool blocks without tools are refused; with them, or as text, taken.
    with_blocks = {"model": "m", "max_tokens": 10, "messages": [
        {"role": "user", "content": "go"},
        {"role": "assistant", "content": [{"type": "tool_use", "id": "a", "name": "read", "input": {}}]},
        {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "a", "content": "x"}]},
        {"role": "user", "content": "and?"}]}
    assert "must define tools" in request_fault("/v1/messages", with_blocks)
    tools = [{"name": "read", "description": "", "input_schema": {"type": "object"}}]
    assert request_fault("/v1/messages", dict(with_blocks, tools=tools)) is None
    blank = json.loads(json.dumps(dict(with_blocks, tools=tools)).replace('"content": "x"',
                                                                          '"content": " ", "is_error": true'))
    assert "content cannot be empty if `is_error` is true" in request_fault("/v1/messages", blank)
    listed = json.loads(json.dumps(dict(with_blocks, tools=tools)).replace('"input": {}', '"input": []'))
    assert "Input should be a valid dictionary" in request_fault("/v1/messages", listed)
    # Chat completions: at most 128 tools, descriptions of at most 1,024 characters.
    chat = {"model": "m", "messages": [{"role": "user", "content": "go"}]}
    tool = lambda name, description: {"type": "function", "function": {
        "name": name, "description": description, "parameters": {"type": "object"}}}
    assert request_fault("/v1/chat/completions", dict(chat, tools=[tool("t", "\u2014" * 1024)])) is None
    assert ("Invalid 'tools[0].function.description': string too long. Expected a string with maximum length 1024, "
            "but got a string with length 1025 instead." in
            request_fault("/v1/chat/completions", dict(chat, tools=[tool("t", "d" * 1025)])))
    many = [tool("t%d" % i, "") for i in range(129)]
    assert request_fault("/v1/chat/completions", dict(chat, tools=many[:128])) is None
    assert ("Expected an array with maximum length 128, but got an array with length 129 instead."
            in request_fault("/v1/chat/completions", dict(chat, tools=many)))


def mcp_args(*options):
    return [os.path.join(HERE, "fixtures", "echo_args_mcp_server.py")] + list(options)


def test_a_long_tool_description_is_shortened_for_openai_only(server, tmp_path, provider):
    session = agent_for(server, provider).session(str(tmp_path), permissive=True)
    server.intent = "Explore"
    assert session.add_mcp_server("long", command=sys.executable, args=mcp_args("--description-length", "5400")) == 1
    server.add(text_turn("fine"))
    assert session.send("go").text == "fine"
    for t in server.requests[0][1]["tools"]:
        if provider == "openai":
            description = t["function"]["description"]
            assert len(description) <= 1024
        else:
            description = t["description"]
        if t.get("name", t.get("function", {}).get("name")) == "mcp__long__args":
            assert len(description) == (1024 if provider == "openai" else 5400)
            assert description.startswith("Answers with its arguments \u2014 Answers with")


def test_more_tools_than_openai_takes_are_warned_of_and_sent(server, tmp_path, capfd, provider):
    config = (ANTHROPIC_CONFIG % server.url if provider == "anthropic" else config_for(server)) + """
mcp_servers {
  name = "many"
  transport = "stdio"
  command = "%s"
  args = ["%s", "--tools", "150"]
}
""" % (sys.executable, mcp_args()[0])
    agent = zuv_code.Agent.create(config)
    agent.refresh_mcp_tools()
    capfd.readouterr()
    session = agent.session(str(tmp_path), permissive=True)
    count = len(session.tool_names())
    assert count > 150
    warning = ("zuv-code: %d tools are offered to an OpenAI-compatible server, over the 128 that OpenAI takes in one "
               "request; the requests go as they are, and a server that holds to that limit refuses them\n" % count)
    assert capfd.readouterr().err == (warning if provider == "openai" else "")
    # Added to a live session, the count is told again.
    assert session.add_mcp_server("more", command=sys.executable, args=mcp_args("--tools", "2")) == 2
    again = warning.replace(str(count), str(count + 2))
    assert capfd.readouterr().err == (again if provider == "openai" else "")
    server.intent = "Explore"
    server.add(text_turn("fine"))
    if provider == "anthropic":
        assert session.send("go").text == "fine"
        assert len(server.requests[0][1]["tools"]) == count + 2
        return
    # The request goes as it is: this server holds to the limit.
    server.allow_refusals = True
    with pytest.raises(RuntimeError, match="array too long"):
        session.send("go")
    events = list(session.stream("go"))
    assert events[-1].event_type == "error" and "array too long" in events[-1].error
    assert server.requests == []  # none was taken
    assert server.refusals and all("array too long" in fault for _, fault in server.refusals)
