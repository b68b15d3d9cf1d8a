"""The MCP client under test of the public conformance runner: a session of
zuv_code adds the scenario's server (streamable HTTP, the URL is the last
argument) and calls its tools as the scenario (MCP_CONFORMANCE_SCENARIO) asks.
No model is ever contacted. Exits non-zero when a step fails."""
import os
import sys
import tempfile

import zuv_code

CONFIG = """
default_model = "openai/unused"
providers {
  name = "openai"
  api_key = "unused"
  base_url = "http://127.0.0.1:9"
  models { id = "unused" }
}
"""

# Calls per scenario: (tool, arguments, text the answer must hold).
CALLS = {
    "tools_call": [("add_numbers", {"a": 5, "b": 3}, "8")],
}


def main():
    url = sys.argv[-1]
    scenario = os.environ.get("MCP_CONFORMANCE_SCENARIO", "")
    agent = zuv_code.Agent.create(CONFIG)
    with tempfile.TemporaryDirectory() as workspace:
        session = agent.session(workspace)
        count = session.add_mcp_server("conformance", transport="streamable-http", url=url, timeout_ms=20000)
        print("connected, %d tools" % count)
        failed = False
        for tool, arguments, expect in CALLS.get(scenario, []):
            result = session.tool("mcp__conformance__" + tool, arguments)
            print("%s -> exit %d: %s" % (tool, result.exit_code, result.output))
            failed |= result.exit_code != 0 or expect not in result.output
        session.remove_mcp_server("conformance")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
