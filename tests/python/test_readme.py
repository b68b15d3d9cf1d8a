"""The README's code runs: every ```hcl block configures an agent that
answers through the loopback model, and the ```python blocks, run in order in
one namespace (as a reader would type them) in a fresh directory whose
agent.hcl is the first configuration, do what the text says they do."""
import contextlib
import io
import os
import re
import shutil

import pytest

import zuv_code
from fixtures.model_server import ModelServer, text_turn, tool_turn

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
NODE_BIN = os.path.join(ROOT, "tests", "node", "node_modules", ".bin")


def blocks(kind):
    with open(os.path.join(ROOT, "README.md")) as f:
        return re.findall(r"^```%s\n(.*?)^```$" % kind, f.read(), re.S | re.M)


def on_loopback(hcl, server):
    """The configuration with its provider's base URL pointing at the loopback model."""
    url = 'base_url = "%s"' % server.url
    if "base_url" in hcl:
        return re.sub(r'base_url\s*=\s*"[^"]*"', url, hcl)
    return re.sub(r'(\n(\s*)name\s*=\s*"[^"]*"[^\n]*\n)', r'\1\2%s\n' % url, hcl, count=1)


@pytest.fixture
def keys(monkeypatch):
    for name in ("ANTHROPIC_API_KEY", "OPENAI_API_KEY", "ZHIPU_API_KEY"):
        monkeypatch.setenv(name, "sk-readme")


@pytest.mark.parametrize("index,path_end", [(0, "/messages"), (1, "/chat/completions"), (2, "/chat/completions")])
def test_each_configuration_answers(keys, tmp_path, index, path_end):
    configs = blocks("hcl")
    assert len(configs) == 3
    with ModelServer([text_turn("pong")]) as server:
        agent = zuv_code.Agent.create(on_loopback(configs[index], server))
        assert agent.session(str(tmp_path)).send("ping").text == "pong"
        path, body = server.requests[0]
        assert path.endswith(path_end)
        assert body["model"] == re.search(r'id = "([^"]+)"', configs[index]).group(1)


def test_python_blocks_run_in_order(keys, tmp_path, monkeypatch):
    code = blocks("python")
    assert len(code) == 3
    monkeypatch.chdir(tmp_path)
    with ModelServer() as server:
        (tmp_path / "agent.hcl").write_text(on_loopback(blocks("hcl")[0], server))
        namespace = {}

        def run(block, *turns):
            server.add(*turns)
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                exec(compile(block, "README.md", "exec"), namespace)
            return out.getvalue()

        out = run(code[0],
                  text_turn("A small project."),
                  tool_turn("write", {"file_path": "hello.py", "content": "print('hello')\n"}),
                  tool_turn("bash", {"command": "python3 hello.py"}),
                  text_turn("It printed hello."),
                  text_turn("hello.py prints hello."))
        assert out.startswith("A small project. 0 ")
        assert "[write]" in out and "[bash exit 0] hello" in out and "It printed hello." in out
        assert "tokens" in out and out.rstrip().endswith("hello.py prints hello.")
        assert (tmp_path / "hello.py").read_text() == "print('hello')\n"

        out = run(code[1], tool_turn("bash", {"command": "touch ran-tests"}), text_turn("I may not run commands."))
        assert not (tmp_path / "ran-tests").exists()
        refused = [b for m in server.requests[-1][1]["messages"] for b in m["content"]
                   if b.get("type") == "tool_result"]
        assert len(refused) == 1 and refused[0]["is_error"] is True
        first, listing = out.split("\n", 1)
        assert first == "I may not run commands."
        assert "1\tprint('hello')" in listing  # the read tool numbers its lines
        assert namespace["session"].hook_count() == 1

        mcp = code[2]
        if not os.path.exists(os.path.join(NODE_BIN, "mcp-server-filesystem")) or not shutil.which("node"):
            # The npm servers are not installed: the example runs without its MCP part, except
            # under CI, where every peer must be installed.
            if os.environ.get("CI") == "true":
                pytest.fail("node or the npm MCP servers are missing (CI=true: a missing peer fails the test)",
                            pytrace=False)
            mcp = mcp[:mcp.index("count = session.add_mcp_server")]
        monkeypatch.setenv("PATH", NODE_BIN + os.pathsep + os.environ["PATH"])
        out = run(mcp, text_turn("Noted."), text_turn("42"))
        lines = out.splitlines()
        assert lines[0] == "True 42"  # the resumed session holds the saved history
        assert (tmp_path / "sessions" / (namespace["first"].session_id + ".json")).is_file()
        if "add_mcp_server" in mcp:
            count, status = lines[1].split(" ", 1)
            assert int(count) > 0
            assert status == "{'connected': True, 'tool_count': %s, 'error': None}" % count
