"""NUL characters and lone surrogates in paths, commands and other strings.

A NUL would make the system act on the text before it; each is refused with
an error naming the argument, and nothing is read, written or run. A lone
surrogate has no UTF-8 form and gives a ValueError naming the argument."""
import pytest

import zuv_code
from conftest import config_for


@pytest.fixture
def workspace(tmp_path):
    (tmp_path / "inside.txt").write_text("original")
    (tmp_path / "a").write_text("secret of a")
    return tmp_path


@pytest.mark.parametrize("call, refusal", [
    (lambda s: s.read_file("a\x00b.txt"), "file_path must not contain NUL characters"),
    (lambda s: s.bash("touch ran\x00b"), "command must not contain NUL characters"),
    (lambda s: s.tool("write", {"file_path": "inside.txt\x00.bak", "content": "overwritten"}).output,
     "file_path must not contain NUL characters"),
    (lambda s: s.tool("read", {"file_path": "a\x00"}).output, "file_path must not contain NUL characters"),
    (lambda s: s.tool("bash", {"command": "touch ran\x00"}).output, "command must not contain NUL characters"),
])
def test_nul_in_direct_tool_calls_is_refused(agent, workspace, call, refusal):
    session = agent.session(str(workspace), permissive=True)
    assert call(session) == refusal
    assert (workspace / "inside.txt").read_text() == "original"
    assert not (workspace / "ran").exists()
    assert sorted(p.name for p in workspace.iterdir()) == ["a", "inside.txt"]


def test_nul_in_session_paths_is_refused(agent, tmp_path):
    with pytest.raises(RuntimeError, match="^Session error: workspace must not contain NUL characters$"):
        agent.session(str(tmp_path / "ws") + "\x00x")
    with pytest.raises(RuntimeError, match="^Session error: skill_dirs must not contain NUL characters$"):
        agent.session(str(tmp_path), skill_dirs=[str(tmp_path / "skills") + "\x00x"])
    with pytest.raises(RuntimeError, match="^Session error: agent_dirs must not contain NUL characters$"):
        agent.session(str(tmp_path), agent_dirs=[str(tmp_path / "agents") + "\x00x"])
    opts = zuv_code.SessionOptions()
    opts.session_store = zuv_code.FileSessionStore(str(tmp_path / "store") + "\x00x")
    with pytest.raises(RuntimeError, match="^Session error: session store directory must not contain NUL"):
        agent.session(str(tmp_path), opts)
    opts = zuv_code.SessionOptions()
    opts.memory_store = zuv_code.FileMemoryStore(str(tmp_path / "memory") + "\x00x")
    with pytest.raises(RuntimeError, match="^Session error: memory store directory must not contain NUL"):
        agent.session(str(tmp_path), opts)
    with pytest.raises(ValueError, match="^agent_dirs must not contain NUL characters$"):
        agent.session_for_agent(str(tmp_path), "x", agent_dirs=[str(tmp_path) + "\x00x"])
    assert list(tmp_path.iterdir()) == []


def test_nul_in_config_file_path_is_refused(server, tmp_path):
    # The system would read the file named by the text before the NUL.
    (tmp_path / "a").write_text(config_for(server))
    with pytest.raises(RuntimeError, match="^Failed to create agent: Config error: config file path must not "
                                           "contain NUL characters$"):
        zuv_code.Agent.create(str(tmp_path / "a") + "\x00b.hcl")


@pytest.mark.parametrize("call, name", [
    (lambda a, s, d: s.read_file("a\ud800.txt"), "path"),
    (lambda a, s, d: s.bash("echo \udfff"), "command"),
    (lambda a, s, d: s.tool("write\ud800", {}), "name"),
    (lambda a, s, d: a.session(str(d) + "\ud800"), "workspace"),
    (lambda a, s, d: zuv_code.Agent.create(str(d / "c\ud800.hcl")), "config_source"),
    (lambda a, s, d: zuv_code.FileSessionStore(str(d) + "\ud800"), "dir"),
    (lambda a, s, d: zuv_code.StdioTransport("python3\ud800", []), "program"),
    (lambda a, s, d: zuv_code.StdioTransport("python3", ["x\udfff"]), "args"),
    (lambda a, s, d: zuv_code.HttpTransport("http://h/\ud800"), "url"),
    (lambda a, s, d: zuv_code.HttpTransport("http://h/", "t\ud800"), "auth_token"),
    (lambda a, s, d: zuv_code.WebSocketTransport("ws://h/\ud800"), "url"),
])
def test_lone_surrogates_give_a_value_error_naming_the_argument(agent, tmp_path, call, name):
    session = agent.session(str(tmp_path), permissive=True)
    with pytest.raises(ValueError, match="^argument '%s': str contains a lone surrogate" % name):
        call(agent, session, tmp_path)


def test_lone_surrogate_in_tool_arguments_is_a_value_error(agent, tmp_path):
    session = agent.session(str(tmp_path), permissive=True)
    with pytest.raises(ValueError):
        session.tool("write", {"file_path": "x\ud800", "content": "x"})
    assert list(tmp_path.iterdir()) == []
