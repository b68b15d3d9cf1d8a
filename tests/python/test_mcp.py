"""The Session's MCP methods and an agent whose configuration names an MCP
server, with the npm filesystem server (tests/node) and a small stdio server
of our own (in bash, up at once) for time limits, one in Python that answers
with the arguments it was called with, and one whose tools' schemas come in
the shapes the providers refuse."""
import enum
import json
import os
import sys
import time

import pytest

import zuv_code

sys.path.insert(0, os.path.dirname(__file__))
from conftest import config_for, needs_peer  # noqa: E402
from fixtures.model_server import text_turn, tool_turn  # noqa: E402

NODE = "/usr/bin/node"
HERE = os.path.dirname(os.path.abspath(__file__))
FILESYSTEM = os.path.join(HERE, "..", "node", "node_modules", "@modelcontextprotocol", "server-filesystem",
                          "dist", "index.js")
SLOW = os.path.join(HERE, "fixtures", "slow_mcp_server.sh")
SHAPES = os.path.join(HERE, "fixtures", "schema_shapes_mcp_server.py")

needs_filesystem = needs_peer(
    not (os.path.exists(NODE) and os.path.exists(FILESYSTEM)),
    reason="node or server-filesystem is missing (scripts/install runs npm install in tests/node)")


@pytest.mark.parametrize("kwargs, text", [
    (dict(transport="http"), "'url' is required for http transport"),
    (dict(), "'command' is required for stdio transport"),
    (dict(transport="streamable-http"), "'url' is required for streamable-http transport"),
    (dict(transport="streamable_http", command="x"), "'url' is required for streamable-http transport"),
    (dict(transport="STDIO", command="x"), "Unknown transport 'STDIO'. Use 'stdio', 'http', or 'streamable-http'"),
])
def test_add_refuses_incomplete_entries_before_anything_is_registered(agent, tmp_path, kwargs, text):
    session = agent.session(str(tmp_path))
    with pytest.raises(RuntimeError) as e:
        session.add_mcp_server("x", **kwargs)
    assert str(e.value) == text
    assert session.mcp_status() == {}


@pytest.mark.parametrize("kwargs", [
    dict(command="c", args="not-a-list"),
    dict(command="c", headers={"a": 1}),
    dict(command="c", env=["A=1"]),
    dict(command="c", timeout_ms=-1),
    dict(command=5),
])
def test_add_refuses_mistyped_arguments(agent, tmp_path, kwargs):
    session = agent.session(str(tmp_path))
    with pytest.raises((TypeError, OverflowError)):
        session.add_mcp_server("x", **kwargs)


def test_failed_connection_is_reported_and_recorded(agent, tmp_path):
    session = agent.session(str(tmp_path))
    before = session.tool_names()
    with pytest.raises(RuntimeError) as e:
        session.add_mcp_server("bad", command="/nonexistent/zuv-no-such-server")
    assert str(e.value).startswith("add_mcp_server failed: Tool error: bad: Failed to connect MCP server: ")
    status = session.mcp_status()
    assert list(status["bad"]) == ["connected", "tool_count", "error"]
    assert status["bad"]["connected"] is False and status["bad"]["tool_count"] == 0
    assert isinstance(status["bad"]["error"], str)
    assert sorted(session.tool_names()) == sorted(before)


@pytest.mark.parametrize("timeout_ms, secs", [(500, 1), (2999, 2)])
def test_timeout_ms_becomes_whole_seconds(agent, tmp_path, timeout_ms, secs):
    session = agent.session(str(tmp_path))
    assert session.add_mcp_server("slow", command=SLOW, timeout_ms=timeout_ms) == 1
    result = session.tool("mcp__slow__wait", {"seconds": 10})
    assert result.exit_code == 1
    assert result.output == "MCP tool error: MCP request timed out after %ds" % secs
    assert session.tool("mcp__slow__wait", {"seconds": 0}).output == "waited 0"


@needs_filesystem
def test_add_list_call_and_remove_a_live_server(agent, tmp_path):
    (tmp_path / "a.txt").write_text("from the server\n")
    session = agent.session(str(tmp_path), permissive=True)
    builtins = session.tool_names()
    assert not [n for n in builtins if n.startswith("mcp__")]

    n = session.add_mcp_server("fs", command=NODE, args=[FILESYSTEM, str(tmp_path)], env={"ZUV_PROBE": "1"})
    names = [t for t in session.tool_names() if t.startswith("mcp__fs__")]
    assert len(names) == n and "mcp__fs__read_text_file" in names
    assert session.mcp_status() == {"fs": {"connected": True, "tool_count": n, "error": None}}
    result = session.tool("mcp__fs__read_text_file", {"path": str(tmp_path / "a.txt")})
    assert (result.exit_code, result.output) == (0, "from the server")

    assert session.remove_mcp_server("fs") is None
    assert sorted(session.tool_names()) == sorted(builtins)
    assert session.mcp_status() == {"fs": {"connected": False, "tool_count": 0, "error": None}}
    assert session.remove_mcp_server("never-added") is None


@needs_filesystem
def test_model_calls_a_configured_servers_tool(server, tmp_path):
    (tmp_path / "notes.txt").write_text("notes kept by the MCP server\n")
    config = config_for(server) + """
mcp_servers {
  name = "fs"
  transport = "stdio"
  command = "%s"
  args = ["%s", "%s"]
}
""" % (NODE, FILESYSTEM, tmp_path)
    agent = zuv_code.Agent.create(config)
    assert agent.refresh_mcp_tools() is None
    session = agent.session(str(tmp_path), permissive=True)
    assert "mcp__fs__read_text_file" in session.tool_names()
    assert session.mcp_status()["fs"]["connected"] is True
    server.add(tool_turn("mcp__fs__read_text_file", {"path": str(tmp_path / "notes.txt")}), text_turn("Done."))
    result = session.send("Read my notes")
    assert result.text == "Done."
    assert result.tool_calls_count == 1
    offered = [t["function"]["name"] for t in server.requests[0][1]["tools"]]
    assert "mcp__fs__read_text_file" in offered
    assert "notes kept by the MCP server" in str(server.requests[1][1]["messages"])


def test_removing_a_server_leaves_the_tools_of_a_server_whose_name_extends_it(agent, tmp_path):
    session = agent.session(str(tmp_path))
    assert session.add_mcp_server("a", command=SLOW) == 1
    assert session.add_mcp_server("a__b", command=SLOW) == 1
    session.remove_mcp_server("a")
    assert [n for n in session.tool_names() if n.startswith("mcp__")] == ["mcp__a__b__wait"]
    assert session.mcp_status()["a__b"] == {"connected": True, "tool_count": 1, "error": None}
    assert session.mcp_status()["a"]["connected"] is False


def test_nul_in_a_server_name_is_refused_before_anything_is_registered(agent, tmp_path):
    session = agent.session(str(tmp_path))
    with pytest.raises(RuntimeError) as e:
        session.add_mcp_server("m\x00x", command=SLOW)
    assert str(e.value) == "add_mcp_server failed: Session error: MCP server name must not contain NUL characters"
    assert session.mcp_status() == {}
    assert not [n for n in session.tool_names() if n.startswith("mcp__")]


def test_nul_in_a_configured_server_name_is_refused(server):
    config = config_for(server) + """
mcp_servers {
  name = "m\\u0000x"
  transport = "stdio"
  command = "%s"
}
""" % SLOW
    with pytest.raises(RuntimeError) as e:
        zuv_code.Agent.create(config)
    assert str(e.value) == "Failed to create agent: Config error: MCP server name must not contain NUL characters"


@pytest.fixture
def closed_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("transport, url, shown", [
    ("streamable-http", "http://127.0.0.1:{port}/mcp?token=SECRET",
     "Streamable HTTP POST to http://127.0.0.1:{port}/mcp?token=*** failed"),
    ("http", "http://u:SECRET@127.0.0.1:{port}/mcp?k=SECRET",
     "HTTP request to http://u:***@127.0.0.1:{port}/mcp/message?k=*** failed"),
])
def test_a_failed_connection_keeps_the_urls_secrets_out_of_the_error_and_status(agent, tmp_path, closed_port,
                                                                                transport, url, shown):
    session = agent.session(str(tmp_path))
    with pytest.raises(RuntimeError) as e:
        session.add_mcp_server("m", transport=transport, url=url.format(port=closed_port), timeout_ms=10000)
    error = session.mcp_status()["m"]["error"]
    for text in (str(e.value), error):
        assert shown.format(port=closed_port) in text
        assert "SECRET" not in text


class _Args(dict):
    """A dict subclass: its arguments go to the tool through json.dumps and the JSON reader."""


def _nested(depth):
    value = "deep"
    for _ in range(depth):
        value = [value]
    return {"v": value}


@pytest.mark.parametrize("args", [
    {"s": "h\u00e9llo \u2713 \U0001d11e", "nul": "a\x00b", "empty": "", "quote": "\"\\/\n\t"},
    {"zero": 0, "neg": -5, "u64": 2**64 - 1, "beyond": 2**64, "i64": -2**63, "below": -2**63 - 1},
    {"f": 1.5, "whole": 2.0, "negzero": -0.0, "huge": 1.7976931348623157e308, "small": 2.2250738585072014e-308,
     "subnormal": 5e-324, "e": 1e16},
    {"t": True, "f": False, "none": None, "list": [1, [2, (3, "x")], {}], "tuple": ()},
    {1: "int key", "b": {None: 1, True: 2, 1.5: 3}},
    {"enum": enum.IntEnum("E", "A B").B, "sub": _Args(x=1)},
    _nested(99), _nested(120),
], ids=["texts", "ints", "floats", "containers", "non_text_keys", "subclasses", "nested_99", "nested_120"])
def test_tool_arguments_reach_the_server_as_through_json_text(agent, tmp_path, args):
    session = agent.session(str(tmp_path), permissive=True)
    assert session.add_mcp_server("echo", command=sys.executable,
                                  args=[os.path.join(HERE, "fixtures", "echo_args_mcp_server.py")]) == 1
    direct = session.tool("mcp__echo__args", args)
    through_text = session.tool("mcp__echo__args", _Args(args))
    assert direct.exit_code == 0, direct.output
    assert direct.output == through_text.output
    assert set(json.loads(direct.output)) == set(json.loads(json.dumps(args)))


@pytest.mark.parametrize("args, text", [
    ({"v": float("nan")}, "Invalid JSON args: "),
    ({"v": float("inf")}, "Invalid JSON args: "),
    (_nested(130), "Invalid JSON args: recursion limit exceeded"),
    ({"v": "x\ud800"}, "Invalid JSON args: "),
])
def test_tool_arguments_the_reader_refuses_are_refused_alike(agent, tmp_path, args, text):
    session = agent.session(str(tmp_path), permissive=True)
    errors = []
    for given in (args, _Args(args)):
        with pytest.raises(ValueError) as e:
            session.tool("read", given)
        errors.append(str(e.value))
    assert errors[0].startswith(text) and errors[0] == errors[1]


def test_servers_whose_tool_names_would_be_one_are_refused_and_status_and_tools_agree(agent, tmp_path):
    session = agent.session(str(tmp_path))
    assert session.add_mcp_server("my.srv", command=SLOW) == 1
    with pytest.raises(RuntimeError) as e:
        session.add_mcp_server("my_srv", command=SLOW)
    assert "'my_srv'" in str(e.value) and "'my.srv'" in str(e.value)
    status = session.mcp_status()
    assert status["my.srv"] == {"connected": True, "tool_count": 1, "error": None}
    assert status["my_srv"]["connected"] is False and status["my_srv"]["tool_count"] == 0
    assert "'my.srv'" in status["my_srv"]["error"]
    assert [n for n in session.tool_names() if n.startswith("mcp__")] == ["mcp__my_srv__wait"]
    assert session.tool("mcp__my_srv__wait", {"seconds": 0}).output == "waited 0"
    # Once the first is gone, the second takes the name.
    session.remove_mcp_server("my.srv")
    assert session.add_mcp_server("my_srv", command=SLOW) == 1
    assert [n for n in session.tool_names() if n.startswith("mcp__")] == ["mcp__my_srv__wait"]


@pytest.mark.parametrize("provider", ["openai", "anthropic"])
def test_tools_whose_schemas_are_no_objects_leave_the_sessions_requests_valid(server, tmp_path, provider):
    from test_session import ANTHROPIC_CONFIG
    agent = zuv_code.Agent.create(ANTHROPIC_CONFIG % server.url if provider == "anthropic" else config_for(server))
    server.intent = "Explore"
    session = agent.session(str(tmp_path), permissive=True)
    # The three tools that no provider would take are left out; the others are offered as objects.
    assert session.add_mcp_server("shapes", command=sys.executable, args=[SHAPES]) == 4
    assert sorted(n for n in session.tool_names() if n.startswith("mcp__")) == [
        "mcp__shapes__nullable", "mcp__shapes__plain", "mcp__shapes__union", "mcp__shapes__untyped"]
    server.add(tool_turn("mcp__shapes__nullable", {"q": "x"}), text_turn("done"))
    assert session.send("use the tool").text == "done"
    assert not server.refusals
    body = server.requests[0][1]
    if provider == "anthropic":
        offered = {t["name"]: t["input_schema"] for t in body["tools"]}
    else:
        offered = {t["function"]["name"]: t["function"]["parameters"] for t in body["tools"]}
    q = {"q": {"type": "string"}}
    assert offered["mcp__shapes__nullable"] == {"type": "object", "properties": q, "required": ["q"]}
    assert offered["mcp__shapes__untyped"] == {"type": "object", "properties": q}
    assert offered["mcp__shapes__union"] == {"type": "object", "properties": q}
    assert len([n for n in offered if n.startswith("mcp__shapes__")]) == 4
    assert "nullable ran" in str(server.requests[1][1]["messages"])


FAULTY = os.path.join(HERE, "fixtures", "faulty_mcp_server.py")
LEFT_OUT = "zuv-code: MCP tool '%s' of server 'shapes' left out: its input schema is not an object schema"


def test_tools_left_out_are_told_on_stderr_and_every_count_agrees(agent, tmp_path, capfd):
    session = agent.session(str(tmp_path))
    capfd.readouterr()
    offered = session.add_mcp_server("shapes", command=sys.executable, args=[SHAPES])
    lines = capfd.readouterr().err.splitlines()
    assert offered == 4 == session.mcp_status()["shapes"]["tool_count"]
    assert len([n for n in session.tool_names() if n.startswith("mcp__shapes__")]) == 4
    for tool in ("text", "maybe_text", "listed"):
        assert lines.count(LEFT_OUT % tool) == 1, lines


def _faulty(session, timeout_ms=60000):
    assert session.add_mcp_server("faulty", command=sys.executable, args=[FAULTY], timeout_ms=timeout_ms) == 4


def test_a_long_result_is_cut_at_the_shells_cap_with_what_was_left_out(agent, tmp_path):
    session = agent.session(str(tmp_path), permissive=True)
    _faulty(session)
    cases = [(100, "b" * 100), (102400, "b" * 102400),
             (20000000, "b" * 102400 + "\n[... 19897600 bytes of output left out ...]\n")]
    for n, expected in cases:
        result = session.tool("mcp__faulty__big", {"n": n})
        assert result.exit_code == 0
        assert result.output == expected, (n, len(result.output), result.output[-80:])


def _peak_kb():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))


def test_a_server_that_never_ends_its_line_is_dropped_at_the_size_limit(agent, tmp_path):
    session = agent.session(str(tmp_path), permissive=True)
    _faulty(session, timeout_ms=600000)
    before = _peak_kb()
    started = time.monotonic()
    result = session.tool("mcp__faulty__flood", {"n": 200 << 20})
    elapsed = time.monotonic() - started
    growth_mb = (_peak_kb() - before) / 1024
    assert result.exit_code == 1
    assert result.output == ("MCP tool error: MCP server dropped: a message of more than 67108864 bytes "
                             "(the limit of one message)")
    assert elapsed < 120, "the call waited %.0f s" % elapsed  # not the time-out of 600 s
    assert growth_mb < 400, "peak memory grew by %.0f MB" % growth_mb
    status = session.mcp_status()["faulty"]
    assert status["connected"] is False
    assert session.tool("mcp__faulty__pid", {}).output == result.output  # every later call alike, at once


def test_a_reply_nested_past_the_readers_limit_fails_its_call_at_once(agent, tmp_path):
    session = agent.session(str(tmp_path), permissive=True)
    _faulty(session, timeout_ms=600000)
    started = time.monotonic()
    result = session.tool("mcp__faulty__deep", {"depth": 100000})
    elapsed = time.monotonic() - started
    assert result.exit_code == 1
    assert result.output.startswith("MCP tool error: Unreadable MCP reply: recursion limit exceeded"), result.output
    assert elapsed < 120, "the call waited %.0f s" % elapsed  # not the time-out of 600 s
    # The server goes on answering; a reply within the limit is read.
    assert session.tool("mcp__faulty__deep", {"depth": 100}).output == "deep"
    assert session.tool("mcp__faulty__pid", {}).output.isdigit()


SPAWN_UNTIL_FULL = r"""
import resource, sys
import zuv_code
from conftest import config_for
from fixtures.model_server import ModelServer

resource.setrlimit(resource.RLIMIT_NOFILE, (256, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
server = ModelServer().start()
session = zuv_code.Agent.create(config_for(server)).session(sys.argv[1])
for i in range(256):
    try:
        session.add_mcp_server("s%d" % i, command=sys.argv[2])
    except RuntimeError as e:
        print(str(e))
        print(session.mcp_status()["s%d" % i]["error"])
        break
"""


def test_a_server_that_cannot_start_for_want_of_descriptors_says_so(tmp_path):
    import subprocess
    import zuv_code as module
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(module.__file__), HERE]))
    done = subprocess.run([sys.executable, "-c", SPAWN_UNTIL_FULL, str(tmp_path), SLOW], capture_output=True,
                          text=True, timeout=300, env=env)
    assert done.returncode == 0, done.stderr
    error, status = done.stdout.splitlines()
    assert "Failed to spawn MCP server: %s []: Too many open files" % SLOW in error
    assert status == "Failed to spawn MCP server: %s []: Too many open files" % SLOW


SECRETS = ("URLSECRET1", "HDRTOKEN123", "XKEYSECRET9")


@pytest.mark.parametrize("status", [401, 500])
@pytest.mark.parametrize("transport", ["streamable-http", "http"])
def test_secrets_a_server_echoes_stay_out_of_the_error_and_status(agent, tmp_path, transport, status):
    from fixtures.answering_server import AnsweringServer

    def refuse(request):
        # The request's path and credential headers, echoed back.
        return status, "text/plain", "refused %s with Authorization %s and X-Api-Key %s" % (
            request.path, request.headers.get("Authorization"), request.headers.get("X-Api-Key"))

    with AnsweringServer(refuse) as peer:
        session = agent.session(str(tmp_path))
        with pytest.raises(RuntimeError) as e:
            session.add_mcp_server("m", transport=transport, url=peer.url + "/mcp?token=URLSECRET1",
                                   headers={"Authorization": "Bearer HDRTOKEN123", "X-Api-Key": "XKEYSECRET9"},
                                   timeout_ms=10000)
        error = session.mcp_status()["m"]["error"]
    for text in (str(e.value), error):
        assert "refused /mcp" in text and "token=***" in text and "Bearer ***" in text, text
        assert not any(secret in text for secret in SECRETS), text


@pytest.mark.parametrize("where", ["mcp", "provider"])
def test_a_configuration_error_quotes_no_header_value(server, where):
    if where == "mcp":
        config = config_for(server) + """
mcp_servers {
  name = "m"
  transport = { type = "http", url = "http://127.0.0.1:1/mcp", headers = "HDR-SECRET" }
}
"""
    else:
        config = config_for(server).replace('api_key = "sk-test"', 'api_key = "sk-test"\n  headers = "HDR-SECRET"')
    with pytest.raises(Exception) as e:
        zuv_code.Agent.create(config)
    text = str(e.value)
    assert 'Failed to deserialize HCL config: invalid type: string "***", expected a map' in text, text
    assert "HDR-SECRET" not in text, text
