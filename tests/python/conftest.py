import os
import sys

import pytest

# The module is built into <build>/python; ctest passes the build directory.
_build = os.environ.get("ZUV_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
sys.path.insert(0, os.path.join(_build, "python"))
sys.path.insert(0, os.path.dirname(__file__))

from fixtures.model_server import ModelServer  # noqa: E402


def config_for(server):
    """An OpenAI-compatible provider served by the loopback model server."""
    return """
default_model = "openai/demo"
providers {
  name = "openai"
  api_key = "sk-test"
  base_url = "%s"
  models { id = "demo" }
}
""" % server.url


@pytest.fixture
def server():
    with ModelServer() as s:
        yield s


@pytest.fixture
def agent(server):
    import zuv_code
    return zuv_code.Agent.create(config_for(server))


def needs_peer(missing, reason):
    """Marks a test that talks to a peer program (node, an npm MCP server, ...):
    when `missing` holds it is skipped, or fails under CI (CI=true), where
    every peer must be installed."""
    return pytest.mark.peer(missing=missing, reason=reason)


def pytest_configure(config):
    # ctest runs these apart, with a longer time limit (CMakeLists.txt).
    config.addinivalue_line("markers", "slow: takes minutes (builds a wheel, opens thousands of sessions)")
    config.addinivalue_line("markers", "peer(missing, reason): needs a peer program (see needs_peer)")


def pytest_runtest_setup(item):
    for mark in item.iter_markers(name="peer"):
        if not mark.kwargs["missing"]:
            continue
        reason = mark.kwargs["reason"]
        if os.environ.get("CI") == "true":
            pytest.fail("%s (CI=true: a missing peer fails the test)" % reason, pytrace=False)
        pytest.skip(reason)
