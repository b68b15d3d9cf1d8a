import json
import subprocess

import pytest

import zuv_code


def git(repo, *args):
    return subprocess.run(["git", "-C", str(repo), *args], check=True, capture_output=True, text=True).stdout


@pytest.fixture
def repo(tmp_path):
    path = tmp_path / "repo"
    path.mkdir()
    git(path, "init", "-q", "-b", "main")
    git(path, "config", "user.name", "Py Tester")
    git(path, "config", "user.email", "py@example.invalid")
    (path / "a.txt").write_text("1\n")
    git(path, "add", "a.txt")
    git(path, "commit", "-q", "-m", "first")
    return path


def test_git_runs_the_git_tool(agent, repo):
    session = agent.session(str(repo))
    status = session.git("status")
    assert (status.name, status.exit_code) == ("git", 0)
    assert status.output.startswith("Workspace: %s\nBranch:    main\n" % session.workspace)
    assert json.loads(status.metadata_json) == {"branch": "main", "dirty_count": 0, "is_dirty": False,
                                                "is_worktree": False}

    # max_count 0 is sent as such; omitted, the tool's default of ten applies.
    assert session.git("log", max_count=0).output == "No commits found."
    assert session.git("log").metadata == {"count": 1}

    created = session.git("branch", name="dev", base="main")
    assert created.output == "Created branch: dev (based on main)"
    # `reference` travels as "ref".
    assert session.git("checkout", reference="main").output == "Checked out: main"
    missing = session.git("checkout", reference="nope")
    assert missing.exit_code == 1 and missing.output.startswith("Failed to checkout: error: pathspec 'nope'")
    assert missing.metadata_json is None

    (repo / "a.txt").write_text("2\n")
    assert session.git("diff", target="HEAD").output.startswith("diff --git a/a.txt b/a.txt\n")
    assert session.git("stash", message="wip").output == "Created stash"
    assert session.git("stash").output == "Stashes:\n0: On main: wip"
    (repo / "u.txt").write_text("u")
    assert session.git("stash", include_untracked=True).output == "Created stash"
    assert not (repo / "u.txt").exists()

    # Worktrees: new_branch and force are sent only when they differ from the defaults.
    wt = repo.parent / "repo-dev"
    made = session.git("worktree", subcommand="create", name="dev", path=str(wt), new_branch=False)
    assert made.exit_code == 0, made.output
    assert git(wt, "rev-parse", "--abbrev-ref", "HEAD").strip() == "dev"
    (wt / "dirty.txt").write_text("x")
    assert session.git("worktree", subcommand="remove", path=str(wt)).exit_code == 1
    assert session.git("worktree", subcommand="remove", path=str(wt), force=True).exit_code == 0
    assert not wt.exists()

    # Nothing to stash is not a stash.
    nothing = session.git("stash", message="clean")
    assert (nothing.exit_code, nothing.output) == (0, "No local changes to save: nothing was stashed")
    assert session.git("stash").output.count("\n") == 2

    # A worktree stays in the workspace or beside it, in its default place.
    for path in ("../../../escaped", str(repo.parent / "elsewhere")):
        refused = session.git("worktree", subcommand="create", name="esc", path=path)
        assert refused.exit_code == 1 and refused.output.startswith(
            "Failed to create worktree: path '%s' is outside the workspace" % path), refused.output
    assert session.git("worktree", subcommand="create", name="inside", path="trees/inside").exit_code == 0
    assert (repo / "trees" / "inside" / "a.txt").exists()
    assert not (repo.parent / "elsewhere").exists()

    assert session.git("remote").output == "No remotes configured."
    refused = session.git("diff", target="--output=x")
    assert (refused.exit_code, refused.output) == (1, "target must not begin with '-': --output=x")


def test_git_argument_checks(agent, tmp_path):
    session = agent.session(str(tmp_path))
    assert session.git("status").output == "Not a git repository: %s" % session.workspace
    assert zuv_code.Session.git.__text_signature__ == (
        "($self, command, subcommand=None, name=None, path=None, new_branch=True, base=None, force=False, "
        "max_count=None, message=None, include_untracked=False, target=None, reference=None)")
    doc = zuv_code.Session.git.__doc__.split("\n")
    assert doc[:2] == ["Execute a git command (status, log, branch, checkout, diff, stash, remote, worktree).", ""]
    assert all("`%s`" % p in " ".join(doc[2:]) for p in ("subcommand", "name", "path", "new_branch", "base", "force"))
    with pytest.raises(OverflowError):
        session.git("log", max_count=-1)
    with pytest.raises(TypeError, match="new_branch"):
        session.git("worktree", new_branch=None)
    with pytest.raises(TypeError, match="name"):
        session.git("branch", name=3)
    with pytest.raises(TypeError):
        session.git()
    with pytest.raises(TypeError):
        session.git("status", refs="x")
