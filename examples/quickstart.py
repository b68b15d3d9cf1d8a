"""Quick start: an agent writes and runs a small program in a temporary workspace.

Uses the provider configured in the environment: ANTHROPIC_API_KEY (model from
ANTHROPIC_MODEL) or OPENAI_API_KEY (model from OPENAI_MODEL, base URL from
OPENAI_BASE_URL). With neither set, it starts the bundled loopback demo model.
"""
import os
import sys
import tempfile

import zuv_code

HERE = os.path.dirname(os.path.abspath(__file__))
PROMPT = ("Write a Python program primes.py that prints the first ten prime numbers, "
          "then run it with bash and tell me what it printed.")

DEMO_PROGRAM = (
    "primes = []\n"
    "n = 2\n"
    "while len(primes) < 10:\n"
    "    if all(n % p for p in primes):\n"
    "        primes.append(n)\n"
    "    n += 1\n"
    "print(*primes)\n"
)


def provider_config():
    """The HCL configuration and, for the demo, the running demo server."""
    if os.environ.get("ANTHROPIC_API_KEY"):
        model = os.environ.get("ANTHROPIC_MODEL", "claude-sonnet-4-20250514")
        return 'default_model = "anthropic/%s"\nproviders {\n  name = "anthropic"\n  api_key = env("ANTHROPIC_API_KEY")\n' \
               '  models { id = "%s" }\n}\n' % (model, model), None
    if os.environ.get("OPENAI_API_KEY"):
        model = os.environ.get("OPENAI_MODEL", "gpt-4o")
        base = os.environ.get("OPENAI_BASE_URL")
        base_line = '  base_url = "%s"\n' % base if base else ""
        return 'default_model = "openai/%s"\nproviders {\n  name = "openai"\n  api_key = env("OPENAI_API_KEY")\n%s' \
               '  models { id = "%s" }\n}\n' % (model, base_line, model), None

    sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
    from fixtures.model_server import ModelServer, text_turn, tool_turn

    server = ModelServer([
        tool_turn("write", {"file_path": "primes.py", "content": DEMO_PROGRAM}, "I'll write the program first. "),
        tool_turn("bash", {"command": "python3 primes.py"}, "Now I'll run it. "),
        text_turn("The program printed the first ten primes: 2 3 5 7 11 13 17 19 23 29."),
    ]).start()
    print("No ANTHROPIC_API_KEY or OPENAI_API_KEY set: using the bundled loopback demo model at %s" % server.url)
    return 'default_model = "openai/demo"\nproviders {\n  name = "openai"\n  api_key = "demo"\n' \
           '  base_url = "%s"\n  models { id = "demo" }\n}\n' % server.url, server


def main():
    config, server = provider_config()
    try:
        agent = zuv_code.Agent.create(config)
        with tempfile.TemporaryDirectory(prefix="zuv-quickstart-") as workspace:
            session = agent.session(workspace, permissive=True)
            print("Workspace: %s\nPrompt: %s\n" % (workspace, PROMPT))
            for event in session.stream(PROMPT):
                kind = event.event_type
                if kind == zuv_code.EventType.TEXT_DELTA:
                    print(event.text, end="", flush=True)
                elif kind == zuv_code.EventType.TOOL_START:
                    print("\n[tool %s]" % event.tool_name, flush=True)
                elif kind == zuv_code.EventType.TOOL_END:
                    print("[tool %s exit %s]\n%s" % (event.tool_name, event.exit_code, event.tool_output.rstrip()),
                          flush=True)
                elif kind == zuv_code.EventType.ERROR:
                    print("\n[error] %s" % event.error, flush=True)
                    return 1
                elif kind == zuv_code.EventType.END:
                    print("\n\nDone. Tokens: %s" % event.total_tokens)
            print("Files in the workspace: %s" % ", ".join(sorted(os.listdir(workspace))))
    finally:
        if server:
            server.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
