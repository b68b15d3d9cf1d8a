"""Answers streamed in shapes servers send them, through `send` and `stream`,
for both providers: an error chunk before "[DONE]", a choice that ends in
error, choices other than the first (and none but those), refusals, a text
block started with its first text, a paused turn, a character outside the BMP
cut between two events as its two surrogate escapes, lines that end in CR
alone, and 200 answers that are no event stream (a proxy's HTML page, a JSON
error body)."""
import asyncio
import json
import re

import pytest

import zuv_code
from conftest import config_for
from fixtures.model_server import text_turn
from test_session import ANTHROPIC_CONFIG

SMILE = "Smile \U0001F600 ok"


def agent_for(server, provider):
    return zuv_code.Agent.create(ANTHROPIC_CONFIG % server.url if provider == "anthropic" else config_for(server))


# ---- the bodies, as each API writes them (json.dumps writes a lone surrogate as its \u escape) ----

def chat_chunk(delta=None, finish=None, index=0, **extra):
    data = {"id": "chatcmpl-1", "object": "chat.completion.chunk", "created": 1, "model": "demo",
            "choices": [{"index": index, "delta": delta or {}, "logprobs": None, "finish_reason": finish}]}
    data.update(extra)
    return data


def chat_body(*chunks, done=True, line_end="\n"):
    text = "".join("data: %s\n\n" % json.dumps(c) for c in chunks) + ("data: [DONE]\n\n" if done else "")
    return text.replace("\n", line_end).encode()


def chat_call(index, name, arguments, choice=0, call_id="call_1"):
    return chat_chunk({"tool_calls": [{"index": index, "id": call_id, "type": "function",
                                       "function": {"name": name, "arguments": arguments}}]}, index=choice)


def chat_args(index, arguments, choice=0):
    return chat_chunk({"tool_calls": [{"index": index, "function": {"arguments": arguments}}]}, index=choice)


def chat_text(*pieces, line_end="\n"):
    return chat_body(chat_chunk({"role": "assistant", "content": ""}),
                     *[chat_chunk({"content": p}) for p in pieces], chat_chunk({}, "stop"), line_end=line_end)


def messages_body(*events, line_end="\n"):
    text = "".join("event: %s\ndata: %s\n\n" % (e["type"], json.dumps(e)) for e in events)
    return text.replace("\n", line_end).encode()


def messages_answer(blocks, stop="end_turn", line_end="\n"):
    """blocks: ("text", [pieces]), ("text", [pieces], text the block starts with)
    or ("tool", id, name, [partial json pieces])."""
    events = [{"type": "message_start", "message": {"id": "msg_1", "type": "message", "role": "assistant",
                                                     "content": [], "model": "demo", "stop_reason": None,
                                                     "usage": {"input_tokens": 10, "output_tokens": 1}}}]
    for i, block in enumerate(blocks):
        if block[0] == "text":
            start = block[2] if len(block) > 2 else ""
            events.append({"type": "content_block_start", "index": i,
                           "content_block": {"type": "text", "text": start}})
            events += [{"type": "content_block_delta", "index": i, "delta": {"type": "text_delta", "text": p}}
                       for p in block[1]]
        else:
            events.append({"type": "content_block_start", "index": i,
                           "content_block": {"type": "tool_use", "id": block[1], "name": block[2], "input": {}}})
            events += [{"type": "content_block_delta", "index": i,
                        "delta": {"type": "input_json_delta", "partial_json": p}} for p in block[3]]
        events.append({"type": "content_block_stop", "index": i})
    events.append({"type": "message_delta", "delta": {"stop_reason": stop, "stop_sequence": None},
                   "usage": {"output_tokens": 5}})
    events.append({"type": "message_stop"})
    return messages_body(*events, line_end=line_end)


# The arguments of a write whose content holds the smile, cut inside its surrogate pair.
WRITE_ARGS = json.dumps({"file_path": "out.txt", "content": SMILE}, ensure_ascii=False)
CUT = WRITE_ARGS.index("\U0001F600")
WRITE_PIECES = [WRITE_ARGS[:CUT] + "\ud83d", "\ude00" + WRITE_ARGS[CUT + 1:]]

PAGE = b"<html><head><title>Busy</title></head>\n<body><h1>Overloaded, try later</h1></body></html>\n"
OVERLOADED = {"type": "error", "error": {"type": "overloaded_error", "message": "Overloaded, try later"}}

# (provider, answer body or (body, content type), what the run comes to). The
# expected answer text, or the error a failed run shows; "wrote" for a run
# that writes out.txt; "refusal" for an answer that is the model's refusal
# (its stop reason says so); "continued" for a paused turn the next request
# goes on from.
SHAPES = {
    "openai: a choice that ends in error": (
        "openai", chat_body(chat_chunk({"role": "assistant", "content": "partial "}),
                            {"choices": [{"index": 0, "delta": {}, "finish_reason": "error",
                                          "error": {"message": "Provider returned error"}}]}),
        ("error", "Provider returned error")),
    "openai: only a choice of index 1": (
        "openai", chat_body(chat_chunk({"role": "assistant", "content": ""}, index=1),
                            chat_chunk({"content": "another answer"}, index=1), chat_chunk({}, "stop", index=1)),
        ("error", "no choice with index 0")),
    "openai: a refusal": (
        "openai", chat_body(chat_chunk({"role": "assistant", "content": None, "refusal": ""}),
                            chat_chunk({"content": None, "refusal": "I'm sorry, "}),
                            chat_chunk({"refusal": "I can't help with that."}), chat_chunk({}, "stop")),
        ("refusal", "I'm sorry, I can't help with that.")),
    "anthropic: a refusal without text": (
        "anthropic", messages_answer([], stop="refusal"),
        ("error", 'The model refused to answer (stop reason "refusal") and gave no text')),
    "anthropic: a refusal with text": (
        "anthropic", messages_answer([("text", ["I won't ", "do that."])], stop="refusal"),
        ("refusal", "I won't do that.")),
    "anthropic: a text block started with its first text": (
        "anthropic", messages_answer([("text", ["more"], "Start ")]), ("text", "Start more")),
    "anthropic: a paused turn": (
        "anthropic", messages_answer([("text", ["Looking it up."])], stop="pause_turn"),
        ("continued", "Looking it up.wrote it")),
    "openai: an error chunk before [DONE]": (
        "openai", chat_body(chat_chunk({"role": "assistant", "content": "partial "}),
                            {"choices": [], "error": {"message": "The server had an error while processing"}}),
        ("error", "The server had an error while processing")),
    "openai: a second choice": (
        "openai", chat_body(chat_chunk({"role": "assistant", "content": ""}), chat_chunk({"content": "first "}),
                            chat_chunk({"content": "choice"}, index=1), chat_chunk({"content": "only"}),
                            chat_call(0, "write", '{"file_path": "out.txt", "content": "x"}', choice=1),
                            chat_chunk({}, "tool_calls", index=1), chat_chunk({}, "stop")),
        ("text", "first only")),
    "openai: a surrogate pair cut between two events": (
        "openai", chat_text("Smile \ud83d", "\ude00 ok"), ("text", SMILE)),
    "openai: tool arguments cut inside a surrogate pair": (
        "openai", chat_body(chat_call(0, "write", ""), *[chat_args(0, p) for p in WRITE_PIECES],
                            chat_chunk({}, "tool_calls")),
        ("wrote", SMILE)),
    "openai: lines ending in CR": ("openai", chat_text("Hello, ", "all done.", line_end="\r"),
                                   ("text", "Hello, all done.")),
    "anthropic: a surrogate pair cut between two events": (
        "anthropic", messages_answer([("text", ["Smile \ud83d", "\ude00 ok"])]), ("text", SMILE)),
    "anthropic: tool input cut inside a surrogate pair": (
        "anthropic", messages_answer([("tool", "toolu_1", "write", WRITE_PIECES)], stop="tool_use"),
        ("wrote", SMILE)),
    "anthropic: lines ending in CR": (
        "anthropic", messages_answer([("text", ["Hello, ", "all done."])], line_end="\r"),
        ("text", "Hello, all done.")),
    # A 200 answer that is no event stream: the error names what came back.
    "openai: a proxy's html page": (
        "openai", (PAGE, "text/html; charset=utf-8"),
        ("error", "OpenAI API answered 200 OK with text/html; charset=utf-8 instead of an event stream: "
                  "Busy Overloaded, try later")),
    "anthropic: a proxy's html page": (
        "anthropic", (PAGE, "text/html"),
        ("error", "Anthropic API answered 200 OK with text/html instead of an event stream: "
                  "Busy Overloaded, try later")),
    "anthropic: a json error body": (
        "anthropic", (json.dumps(OVERLOADED).encode(), "application/json"),
        ("error", "Anthropic API answered 200 OK with application/json instead of an event stream: "
         + json.dumps(OVERLOADED))),
}


@pytest.mark.parametrize("how", ["send", "stream", "stream async"])
@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_a_streamed_answer_comes_to_what_the_server_sent(server, tmp_path, shape, how):
    provider, body, (kind, want) = SHAPES[shape]
    session = agent_for(server, provider).session(str(tmp_path), permissive=True)
    server.intent = "Explore"
    server.add([("raw",) + (body if isinstance(body, tuple) else (body,))], text_turn("wrote it"))
    if how == "send":
        if kind == "error":
            with pytest.raises(RuntimeError, match=re.escape(want)):
                session.send("go")
            return
        result = session.send("go")
        text, stop_reason = result.text, result.stop_reason
    else:
        async def read_async():
            return [e async for e in session.stream("go")]
        events = list(session.stream("go")) if how == "stream" else asyncio.run(read_async())
        if kind == "error":
            assert events[-1].event_type == "error" and want in events[-1].error, events[-1].error
            assert [e.event_type for e in events].count("error") == 1
            return
        assert events[-1].event_type == "end", [(e.event_type, e.text, e.error) for e in events]
        deltas = "".join(e.text for e in events if e.event_type == "text_delta")
        text = deltas if kind in ("text", "refusal", "continued") else None
        stop_reason = events[-1].stop_reason
        if kind in ("text", "refusal", "continued"):
            assert events[-1].text == want
    if kind == "refusal":
        assert (text, stop_reason) == (want, "refusal")
        assert server.requests[1:] == []
    elif kind == "continued":
        # The paused answer goes back as it was, and the run's answer holds both parts.
        assert text == want and stop_reason == "end_turn"
        assert len(server.requests) == 2
        assert server.requests[1][1]["messages"][-1] == {
            "role": "assistant", "content": [{"type": "text", "text": "Looking it up."}]}
    elif kind == "text":
        assert text == want
        assert server.requests[1:] == []  # no call of another choice was run
        assert not (tmp_path / "out.txt").exists()
    else:
        assert (tmp_path / "out.txt").read_text() == want
        assert len(server.requests) == 2
