"""A session store that fails is never silent. On a full disk every turn
still answers, but each auto-save that fails is told on standard error, an
explicit save raises, the file keeps the last state written, and the next
save once there is room writes every turn. A store whose directory cannot be
made makes save() and resume_session raise with the store's own reason."""
import json
import os
import subprocess
import sys

import pytest

import zuv_code
from fixtures.model_server import text_turn

HERE = os.path.dirname(os.path.abspath(__file__))

# The child's files may grow no larger than the first saved file (plus a
# little): the disk is full for every later save. The limit is the process's
# own, so it holds for root too; SIGXFSZ is ignored, so a write past it fails
# with EFBIG instead of ending the process.
FULL_DISK = r"""
import json, os, resource, signal, sys
import zuv_code
from conftest import config_for
from fixtures.model_server import ModelServer, text_turn

signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
workspace, store_dir = sys.argv[1], sys.argv[2]
server = ModelServer().start()
agent = zuv_code.Agent.create(config_for(server))
server.intent = "Explore"  # no planned runs: each turn is its exchange alone
options = zuv_code.SessionOptions()
options.session_store = zuv_code.FileSessionStore(store_dir)
options.auto_save = True
session = agent.session(workspace, options, permissive=True)
path = os.path.join(store_dir, session.session_id + ".json")

def saved_messages():
    with open(path) as f:
        return len(json.load(f)["messages"])

def mark(text):
    sys.stderr.write("-- %s --\n" % text)
    sys.stderr.flush()

server.add(text_turn("one"))
session.send("first")
report = {"id": session.session_id, "before": saved_messages(), "history_before": len(session.history())}
soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
resource.setrlimit(resource.RLIMIT_FSIZE, (os.path.getsize(path) + 64, hard))
mark("disk full")
server.add(text_turn("two"))
report["answer"] = session.send("second").text
mark("explicit save")
try:
    session.save()
    report["save_error"] = None
except RuntimeError as e:
    report["save_error"] = str(e)
report["on_full_disk"] = saved_messages()
report["history"] = len(session.history())
resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
mark("room again")
server.add(text_turn("three"))
session.send("third")
report["after"] = saved_messages()
report["history_after"] = len(session.history())
print(json.dumps(report))
server.close()
"""


def test_a_full_disk_is_told_at_each_failed_auto_save_and_the_next_save_writes_everything(tmp_path):
    workspace, store = tmp_path / "ws", tmp_path / "sessions"
    workspace.mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(zuv_code.__file__), HERE]))
    done = subprocess.run([sys.executable, "-c", FULL_DISK, str(workspace), str(store)], capture_output=True,
                          text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stdout + done.stderr
    report = json.loads(done.stdout.splitlines()[-1])
    sid = report["id"]
    # The turn itself answers and stays in memory: raising would lose the answer.
    assert report["answer"] == "two"
    assert report["history"] > report["history_before"]
    # The file keeps the last state that fitted.
    assert report["before"] == report["history_before"] == report["on_full_disk"]
    failure = "Failed to write session data: %s: File too large" % sid
    _, _, rest = done.stderr.partition("-- disk full --\n")
    auto_save_part, _, rest = rest.partition("-- explicit save --\n")
    assert "zuv-code: Auto-save failed for session %s: %s\n" % (sid, failure) in auto_save_part, done.stderr
    assert report["save_error"] == "Save failed: " + failure
    # With room again the next auto-save writes every turn, and says nothing.
    _, _, after = rest.partition("-- room again --\n")
    assert report["after"] == report["history_after"] > report["history"]
    assert "Auto-save failed" not in after, done.stderr


def test_a_store_whose_directory_cannot_be_made_fails_save_and_resume_with_its_reason(agent, tmp_path):
    # A directory under a plain file cannot be made, for root too.
    blocker = tmp_path / "afile"
    blocker.write_text("not a directory")
    where = str(blocker / "sessions")
    reason = ("Failed to create file session store: Failed to create session directory: %s: Not a directory"
              % where)
    options = zuv_code.SessionOptions()
    options.session_store = zuv_code.FileSessionStore(where)
    session = agent.session(str(tmp_path), options)
    assert session.init_warning == reason
    with pytest.raises(RuntimeError) as raised:
        session.save()
    assert str(raised.value) == "Save failed: " + reason
    with pytest.raises(RuntimeError) as raised:
        agent.resume_session(session.session_id, options)
    assert str(raised.value) == "Failed to resume session: Session error: Failed to load session %s: %s" % (
        session.session_id, reason)
    # Without a store asked for, saving is still a no-op and resuming names the missing store.
    plain = agent.session(str(tmp_path))
    assert plain.save() is None
    with pytest.raises(RuntimeError) as raised:
        agent.resume_session(plain.session_id, zuv_code.SessionOptions())
    assert "requires a session_store in SessionOptions" in str(raised.value)


def test_auto_save_without_the_store_it_asked_for_is_told_at_each_turn(server, agent, tmp_path, capfd):
    blocker = tmp_path / "afile"
    blocker.write_text("not a directory")
    options = zuv_code.SessionOptions()
    options.session_store = zuv_code.FileSessionStore(str(blocker / "sessions"))
    options.auto_save = True
    session = agent.session(str(tmp_path), options)
    capfd.readouterr()
    server.add(text_turn("answered"))
    assert session.send("go").text == "answered"
    err = capfd.readouterr().err
    assert ("zuv-code: Auto-save failed for session %s: Failed to create file session store: "
            "Failed to create session directory: %s: Not a directory\n" % (session.session_id, blocker / "sessions")
            in err), err
