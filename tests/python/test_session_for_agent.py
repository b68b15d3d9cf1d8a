import os
import re
import sys

import pytest

import zuv_code

sys.path.insert(0, os.path.dirname(__file__))
from fixtures.model_server import ModelServer, text_turn, tool_turn  # noqa: E402


def config_for(server):
    return """
default_model = "anthropic/claude-demo"
providers {
  name = "anthropic"
  api_key = "sk-test"
  base_url = "%s"
  models { id = "claude-demo" }
  models { id = "claude-agent" }
}
""" % server.url


@pytest.fixture
def agent(server):
    return zuv_code.Agent.create(config_for(server))


@pytest.fixture
def agent_dir(tmp_path):
    d = tmp_path / "agents"
    d.mkdir()
    (d / "reviewer.md").write_text(
        "---\nname: reviewer\ndescription: Reviews changes\nmodel:\n  model: claude-agent\nmax_steps: 3\n"
        "permissions:\n  deny: [bash]\n---\n\nYou are the reviewer agent. Say REVIEWED when done.\n")
    (d / "broken.md").write_text("no front matter here\n")
    return d


@pytest.fixture
def workspace(tmp_path):
    w = tmp_path / "ws"
    w.mkdir()
    return w


def last_request(server):
    path, body = server.requests[-1]
    assert path.endswith("/messages")
    return body


def test_signature_and_doc():
    method = zuv_code.Agent.session_for_agent
    assert method.__text_signature__ == "($self, workspace, agent_name, agent_dirs=None, options=None)"
    assert "named agent definition" in method.__doc__ and "layered on top" in method.__doc__


def test_definition_file_shapes_the_session(server, agent, agent_dir, workspace):
    server.add(text_turn("REVIEWED"))
    session = agent.session_for_agent(str(workspace), "reviewer", agent_dirs=[str(agent_dir)])
    assert session.send("Review the change").text == "REVIEWED"
    body = last_request(server)
    # The definition's model carries no provider, so the default provider serves it.
    assert body["model"] == "claude-agent"
    assert "You are the reviewer agent. Say REVIEWED when done." in str(body["system"])


def test_definition_permissions_refuse_denied_tools(server, agent, agent_dir, workspace):
    server.add(tool_turn("bash", {"command": "touch made-by-bash"}), text_turn("gave up"))
    session = agent.session_for_agent(str(workspace), "reviewer", agent_dirs=[str(agent_dir)])
    assert session.send("Try the shell").text == "gave up"
    assert not (workspace / "made-by-bash").exists()
    # The refusal went back to the model as a failed tool result.
    results = [b for m in last_request(server)["messages"] for b in m["content"] if b.get("type") == "tool_result"]
    assert len(results) == 1 and results[0]["is_error"] is True


def test_builtin_explore(server, agent, workspace):
    (workspace / "notes.txt").write_text("secret notes\n")
    server.add(tool_turn("read", {"file_path": "notes.txt"}),
               tool_turn("write", {"file_path": "new.txt", "content": "x"}),
               text_turn("explored"))
    session = agent.session_for_agent(str(workspace), "explore")
    assert session.send("Look around").text == "explored"
    body = last_request(server)
    assert body["model"] == "claude-demo"
    assert "You are an exploration agent focused on understanding codebases." in str(body["system"])
    # Reading is allowed, writing denied.
    results = [b for m in body["messages"] for b in m["content"] if b.get("type") == "tool_result"]
    assert "secret notes" in str(results[0]["content"]) and results[0]["is_error"] is False
    assert results[1]["is_error"] is True
    assert not (workspace / "new.txt").exists()


def test_unknown_name_raises_before_options_are_used(agent, agent_dir, workspace, capfd):
    options = zuv_code.SessionOptions()
    options.model = "not-a-model-reference"
    with pytest.raises(RuntimeError, match=r"^agent 'nobody' not found$"):
        agent.session_for_agent(str(workspace), "nobody", agent_dirs=[str(agent_dir)], options=options)
    # Names are exact: a built-in capitalised is unknown too.
    with pytest.raises(RuntimeError, match=r"^agent 'Explore' not found$"):
        agent.session_for_agent(str(workspace), "Explore")
    # A missing directory is skipped by the reader; the built-ins remain.
    agent.session_for_agent(str(workspace), "general", agent_dirs=[str(workspace / "missing")])
    assert "zuv-code:" not in capfd.readouterr().err


def test_options_are_layered_on_top(server, agent, agent_dir, workspace):
    options = zuv_code.SessionOptions()
    options.model = "anthropic/claude-demo"
    options.extra = "Caller instructions win."
    server.add(text_turn("ok"))
    session = agent.session_for_agent(str(workspace), "reviewer", [str(agent_dir)], options)
    assert session.send("hi").text == "ok"
    body = last_request(server)
    assert body["model"] == "claude-demo"
    assert "Caller instructions win." in str(body["system"])
    assert "You are the reviewer agent" not in str(body["system"])

    # Options that leave the prompt alone keep the definition's.
    options = zuv_code.SessionOptions()
    options.role = "You are a careful engineer."
    server.add(text_turn("ok"))
    agent.session_for_agent(str(workspace), "reviewer", [str(agent_dir)], options).send("hi")
    system = str(last_request(server)["system"])
    assert "You are a careful engineer." in system and "You are the reviewer agent" in system


def test_invalid_model_override_is_the_core_error(agent, workspace):
    options = zuv_code.SessionOptions()
    options.model = "no-slash"
    with pytest.raises(RuntimeError, match=r"^model format must be 'provider/model' \(e\.g\., 'openai/gpt-4o'\)$"):
        agent.session_for_agent(str(workspace), "plan", options=options)


# A definition file the reader refuses is named in the not-found error, with
# the line and column of a YAML refusal; a file that holds no definition at
# all (broken.md: no front matter) is not.
def test_a_refused_definition_is_named_when_its_agent_is_not_found(agent, agent_dir, workspace):
    cases = [
        ("rd.md", "---\nname: rd\ndescription: [unclosed\n---\nPrompt\n",
         "Failed to parse agent frontmatter: flow sequence without a closing bracket at line 4, column 1"),
        ("rd.md", "---\nname: rd\n  description: x\n---\n", "Failed to parse agent frontmatter: "),
        ("rd.yaml", "name: rd\nname: again\ndescription: d\n",
         "Failed to parse agent YAML: duplicate field `name` at line 2, column 1"),
        ("rd.md", "---\n  name: rd\n  description: indented\n---\n", None),
    ]
    for name, text, error in cases:
        for f in agent_dir.iterdir():
            if f.name.startswith("rd."):
                f.unlink()
        (agent_dir / name).write_text(text)
        if error is None:
            assert agent.session_for_agent(str(workspace), "rd", agent_dirs=[str(agent_dir)]) is not None
            continue
        with pytest.raises(RuntimeError) as info:
            agent.session_for_agent(str(workspace), "rd", agent_dirs=[str(agent_dir)])
        message = str(info.value)
        assert message.startswith("agent 'rd' not found; left out: %s: %s" % (agent_dir / name, error)), message
        assert re.search(r" at line \d+, column \d+$", message), message
        assert "broken.md" not in message
