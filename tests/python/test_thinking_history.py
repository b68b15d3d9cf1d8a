"""Thinking blocks in a stored session, as Python's history shows them."""
import json
import os
import sys

import zuv_code

sys.path.insert(0, os.path.dirname(__file__))
from fixtures.model_server import text_turn  # noqa: E402

THOUGHT = {"type": "thinking", "thinking": "weigh the options", "signature": "c2ln"}
REDACTED = {"type": "redacted_thinking", "data": "T1BBUVVF"}


def test_thinking_blocks_load_show_and_stay_out_of_other_providers(server, agent, tmp_path):
    server.add(text_turn("noted"), text_turn("again"))
    opts = zuv_code.SessionOptions()
    opts.session_store = zuv_code.FileSessionStore(str(tmp_path / "sessions"))
    opts.session_id = "with-thinking"
    session = agent.session(str(tmp_path), opts)
    session.send("remember this")
    session.save()
    texts_before = [b["text"] for m in session.history() for b in m["content"] if b["type"] == "text"]

    # The stored file gains the blocks an Anthropic reply would have left.
    path = tmp_path / "sessions" / "with-thinking.json"
    data = json.loads(path.read_text())
    reply = data["messages"][-1]
    assert reply["role"] == "assistant"
    reply["content"] = [THOUGHT, REDACTED] + reply["content"]
    path.write_text(json.dumps(data))

    resumed = agent.resume_session("with-thinking", opts)
    history = resumed.history()
    assert history[-1]["content"] == [THOUGHT, REDACTED, {"type": "text", "text": "noted"}]
    # Callers that read only text blocks see what they saw before.
    assert [b["text"] for m in history for b in m["content"] if b["type"] == "text"] == texts_before

    # The OpenAI-compatible provider is sent the history without them.
    assert resumed.send("and now?").text == "again"
    sent = json.dumps(server.requests[-1][1]["messages"])
    assert "weigh the options" not in sent and "T1BBUVVF" not in sent
    assert {"role": "assistant", "content": "noted"} in server.requests[-1][1]["messages"]
