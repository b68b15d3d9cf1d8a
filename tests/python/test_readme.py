"""The README's code runs: every ```hcl block configures an agent that
answers through the loopback model (the one with an MCP server gives its
sessions that server's tools), the ```python blocks, run in order in one
namespace (as a reader would type them) in a fresh directory whose agent.hcl
is the first configuration, do what the text says they do, the commands of
its set-up name Debian's Python, and the files it names exist."""
import contextlib
import io
import os
import re
import shlex
import shutil
import subprocess

import pytest

import zuv_code
from fixtures.model_server import ModelServer, text_turn, tool_turn

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
NODE_BIN = os.path.join(ROOT, "tests", "node", "node_modules", ".bin")


def readme():
    with open(os.path.join(ROOT, "README.md")) as f:
        return f.read()


def blocks(kind):
    return re.findall(r"^```%s\n(.*?)^```$" % kind, readme(), re.S | re.M)


def node_servers_missing():
    return not os.path.exists(os.path.join(NODE_BIN, "mcp-server-filesystem")) or not shutil.which("node")


def skip_or_fail_without_node():
    # Without the npm servers the MCP part cannot run, except under CI, where
    # every peer must be installed.
    if os.environ.get("CI") == "true":
        pytest.fail("node or the npm MCP servers are missing (CI=true: a missing peer fails the test)",
                    pytrace=False)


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


@pytest.mark.parametrize("index,path_end", [(0, "/messages"), (1, "/chat/completions"), (2, "/chat/completions"),
                                            (3, "/messages")])
def test_each_configuration_answers(keys, tmp_path, index, path_end, monkeypatch):
    configs = blocks("hcl")
    assert len(configs) == 4
    with_mcp = "mcp_servers" in configs[index]
    if with_mcp:
        if node_servers_missing():
            skip_or_fail_without_node()
            pytest.skip("node or the npm MCP servers are missing")
        monkeypatch.setenv("PATH", NODE_BIN + os.pathsep + os.environ["PATH"])
        monkeypatch.chdir(tmp_path)  # the server serves ".", the directory the agent is made in
    with ModelServer([text_turn("pong")]) as server:
        agent = zuv_code.Agent.create(on_loopback(configs[index], server))
        session = agent.session(str(tmp_path))
        assert session.send("ping").text == "pong"
        path, body = server.requests[0]
        assert path.endswith(path_end)
        assert body["model"] == re.search(r'id = "([^"]+)"', configs[index]).group(1)
        # A tool as each wire format names it: {"name"} or {"function": {"name"}}.
        offered = [t.get("name") or t["function"]["name"] for t in body.get("tools", [])]
        if with_mcp:
            # The configuration is taken whole: its server is connected and its tools reach the model.
            assert any(name.startswith("mcp__files__") for name in offered), offered
            assert any(name.startswith("mcp__files__") for name in session.tool_names())
        else:
            assert not any(name.startswith("mcp__") for name in offered), offered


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
        if node_servers_missing():
            # The example runs without its MCP part.
            skip_or_fail_without_node()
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


def test_set_up_commands_use_debians_python(tmp_path):
    # The venv line as written, up to its pip install (a whole build, which the
    # packaging test makes from a clone): Debian's interpreter, whose venv
    # sees the setuptools and wheel that the offline build needs; another
    # python3 first on PATH may have neither ("invalid command 'bdist_wheel'").
    lines = [l.strip() for l in readme().splitlines() if " -m venv " in l]
    assert len(lines) == 1, lines
    make_venv, install = [part.strip() for part in lines[0].split("&&")]
    assert shlex.split(make_venv)[0] == "/usr/bin/python3", make_venv
    assert shlex.split(install)[:2] == [".venv/bin/pip", "install"], install
    subprocess.run(shlex.split(make_venv), cwd=str(tmp_path), check=True, timeout=300)
    done = subprocess.run([str(tmp_path / ".venv" / "bin" / "python"), "-c",
                           "import setuptools, wheel.bdist_wheel; print('ok')"],
                          capture_output=True, text=True, timeout=120)
    assert done.stdout.strip() == "ok", done.stdout + done.stderr


def test_files_the_layout_names_exist():
    # A file named in backquotes in a folder's row of the layout table: core/src/<module>/<name>.cpp.
    rows = re.findall(r"^\| `(core/src/[a-z_]+/)` \| (.*) \|$", readme(), re.M)
    named = 0
    for folder, text in rows:
        for name in re.findall(r"\(`([a-z_]+)`", text) + re.findall(r", `([a-z_]+)`", text):
            path = os.path.join(ROOT, folder, name + ".cpp")
            assert os.path.isfile(path) or os.path.isfile(path[:-4] + ".hpp"), "%s names %s" % (folder, name)
            named += 1
    assert named >= 10, rows
