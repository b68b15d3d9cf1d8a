// The built-in skill texts, carried in the program as written.
#include "skills/internal/builtin_texts.hpp"

namespace zuv::skills::builtin_text {

// Supplies one complete skill text, fixed for the life of the program: a YAML front matter between
// `---` lines, then the Markdown instructions. When Skill::parse reads it, `name`, `description`,
// `tags` and `version` fill the matching fields, and what follows the second `---` becomes the
// content. The long `tools` list is a key that reader skips, yet it must stay valid YAML, because
// one syntax error there refuses the whole text. No `kind` and no `allowed-tools` are given, so
// the skill is an Instruction that restricts no tool. The raw string ends at the first `)skill"`,
// so the text itself must not contain that sequence.
const std::string_view kBuiltinTools = R"skill(---
name: builtin-tools
description: Built-in file operation and shell tools
tags:
  - tools
  - documentation
version: 1.0.0
tools:
  - name: read
    description: Read the contents of a file. Returns line-numbered output. Supports text files and images.
    backend:
      type: builtin
    parameters:
      type: object
      properties:
        file_path:
          type: string
          description: Path to the file to read, absolute or relative to the workspace
        offset:
          type: integer
          description: Line number to start reading from (0-indexed)
        limit:
          type: integer
          description: Maximum number of lines to read (default 2000)
      required: [file_path]
  - name: write
    description: Write content to a file. Creates the file and parent directories if they don't exist.
    backend:
      type: builtin
    parameters:
      type: object
      properties:
        file_path:
          type: string
          description: Path to the file to write
        content:
          type: string
          description: Full content to write to the file
      required: [file_path, content]
  - name: edit
    description: Edit a file by replacing a specific string with another. The old_string must be unique in the file unless replace_all is true.
    backend:
      type: builtin
    parameters:
      type: object
      properties:
        file_path:
          type: string
          description: Path to the file to edit
        old_string:
          type: string
          description: The exact string to replace
        new_string:
          type: string
          description: The replacement string
        replace_all:
          type: boolean
          description: Replace all occurrences (default false)
      required: [file_path, old_string, new_string]
  - name: patch
    description: Apply a unified diff patch to a file. Use this for complex multi-line edits where the edit tool would be cumbersome.
    backend:
      type: builtin
    parameters:
      type: object
      properties:
        file_path:
          type: string
          description: Path to the file to patch
        diff:
          type: string
          description: Unified diff content with @@ hunk headers
      required: [file_path, diff]
  - name: bash
    description: Execute a shell command in the workspace directory. Use for running commands, installing packages, and running tests.
    backend:
      type: builtin
    parameters:
      type: object
      properties:
        command:
          type: string
          description: The exact shell command to execute
        timeout:
          type: integer
          description: Timeout in milliseconds (default 120000)
      required: [command]
  - name: grep
    description: Search for a pattern in files. Returns matching lines with file paths and line numbers.
    backend:
      type: builtin
    parameters:
      type: object
      properties:
        pattern:
          type: string
          description: Regular expression pattern to search for
        path:
          type: string
          description: Directory or file to search in (default workspace root)
        glob:
          type: string
          description: Glob pattern to filter files, for example '*.rs'
        context:
          type: integer
          description: Number of context lines before and after matches
        "-i":
          type: boolean
          description: Case insensitive search
      required: [pattern]
  - name: glob
    description: Find files matching a glob pattern. Returns a list of file paths.
    backend:
      type: builtin
    parameters:
      type: object
      properties:
        pattern:
          type: string
          description: Glob pattern to match, for example '**/*.rs'
        path:
          type: string
          description: Base directory for the search (default workspace root)
      required: [pattern]
  - name: ls
    description: List the contents of a directory with file types and sizes.
    backend:
      type: builtin
    parameters:
      type: object
      properties:
        path:
          type: string
          description: Directory path to list (default workspace root)
      required: []
  - name: web_fetch
    description: Fetch content from a URL and convert it to text or markdown. 5MB response size limit.
    backend:
      type: builtin
    parameters:
      type: object
      properties:
        url:
          type: string
          description: The URL to fetch; must start with http:// or https://
        format:
          type: string
          enum: [markdown, text, html]
          description: Output format (default markdown)
        timeout:
          type: integer
          description: Timeout in seconds (default 30, max 120)
      required: [url]
  - name: box
    description: Run a command inside an isolated sandbox box instead of on the host. Use for untrusted code, risky experiments and clean-environment builds.
    backend:
      type: builtin
    parameters:
      type: object
      properties:
        command:
          type: string
          description: The shell command to run inside the sandbox
        image:
          type: string
          description: Base image of the sandbox (default a minimal Linux image)
        timeout:
          type: integer
          description: Timeout in seconds (default 300)
        keep:
          type: boolean
          description: Keep the sandbox after the command for follow-up commands (default false)
      required: [command]
  - name: git
    description: Run git operations on the workspace repository - status, log, branches, checkout, diff, stash, remotes and worktrees.
    backend:
      type: builtin
    parameters:
      type: object
      properties:
        command:
          type: string
          enum: [status, log, branch, checkout, diff, stash, remote, worktree]
          description: Git command to execute
        name:
          type: string
          description: Branch name for branch, checkout and worktree operations
        ref:
          type: string
          description: Reference (branch, tag, commit) for checkout
        target:
          type: string
          description: Target ref for diff; if omitted, diffs the working tree
        max_count:
          type: integer
          description: Maximum number of log entries (default 10)
        message:
          type: string
          description: Message for stash
        path:
          type: string
          description: Path for worktree operations
        force:
          type: boolean
          description: Force checkout or create even if it loses changes
        include_untracked:
          type: boolean
          description: Include untracked files in stash (default false)
        remote_name:
          type: string
          description: Remote name (default origin)
        new_branch:
          type: boolean
          description: Create a new branch for worktree (default true)
        base:
          type: string
          description: Base ref for new branch (default HEAD)
      required: [command]
  - name: web_search
    description: Search the web using multiple search engines and return deduplicated, ranked results.
    backend:
      type: builtin
    parameters:
      type: object
      properties:
        query:
          type: string
          description: The search query
        engines:
          type: string
          description: Comma-separated list of engines (default ddg,wiki)
        limit:
          type: integer
          description: Maximum number of results (default 10, max 50)
        format:
          type: string
          enum: [text, json]
          description: Output format (default text)
      required: [query]
---
# Built-in Tools

ZUV Code gives every session these built-in tools for working with files, running commands, searching the web and using git. Paths are relative to the workspace unless they are absolute, and every path must stay inside the workspace.

## Tools

- **read**: read a file with line numbers; use `offset` and `limit` for large files
- **write**: create or overwrite a file with the full content given
- **edit**: replace one exact string in a file (or every occurrence with `replace_all`)
- **patch**: apply a unified diff with `@@` hunk headers to a file
- **bash**: run a shell command in the workspace, with streamed output and a time-out
- **grep**: search file contents with a regular expression, honouring ignore files
- **glob**: find files whose paths match a glob pattern
- **ls**: list a directory with file types and sizes
- **web_fetch**: fetch a web page and convert it to Markdown, text or HTML
- **box**: run a command in an isolated sandbox instead of on the host
- **git**: inspect and change the workspace repository (status, log, branches, diff, stash, worktrees)
- **web_search**: search the web through several engines and get ranked results

## When to Use box vs bash

Use **bash** for ordinary work in the workspace: building, running tests, formatting, listing processes, calling project scripts. Its commands run on the host with the user's permissions and see the real files.

Use **box** when a command should not touch the host:

- running code you do not trust, such as a downloaded script or generated code you have not reviewed
- experiments that install system packages or change global configuration
- builds that must start from a clean environment
- anything that could delete or overwrite files outside the task

Files changed inside a box stay in the box, and the box is removed after the command unless `keep` is true. Copy results back with explicit commands, and prefer bash when the task needs the workspace's real state.

## Windows Shell Rules

On Windows the bash tool runs commands in a hidden PowerShell session, not in GNU bash. When the workspace is on Windows:

- Write PowerShell: `Get-ChildItem` instead of `ls -la`, `Select-String` instead of `grep`, `$env:NAME` instead of `$NAME`
- Join commands with `;` rather than `&&` on older PowerShell versions
- Quote paths that contain spaces with double quotes
- Use `\` or `/` as path separators; both work in PowerShell
- `curl`, `wget`, `which`, `head` and the bare HTTP verbs (GET, POST, PUT, PATCH, DELETE, OPTIONS) go through a small compatibility shim; other Unix commands are not available
- Prefer the read, grep, glob and ls tools over shell commands for files: they behave the same on every platform

## Usage

1. Look before you change: use ls, glob and grep to find the files, then read them
2. Prefer edit for small, unique replacements and patch for multi-line changes; use write for new files or complete rewrites
3. Read a file again after changing it when later edits depend on its exact content
4. Keep bash commands non-interactive; pass flags such as `-y` and avoid commands that wait for input
5. Set `timeout` for long builds and test runs
6. Use git status and git diff to review your changes before you report them
7. Run independent read-only calls (several reads or searches) together when the model supports parallel tool calls

Every tool returns a text result; a failed call says what went wrong, so read the message and adjust the arguments rather than repeating the same call.

## Examples

### File operations

Read the first 80 lines after line 40:
```json
{"file_path": "src/main.rs", "offset": 40, "limit": 80}
```

Write a new file:
```json
{"file_path": "notes.txt", "content": "hello world"}
```

Replace a unique string:
```json
{"file_path": "src/lib.rs", "old_string": "old_value", "new_string": "new_value"}
```

Apply a diff:
```json
{"file_path": "src/lib.rs", "diff": "@@ -1,3 +1,3 @@\n line1\n-old_line\n+new_line\n line3"}
```

### Search operations

Find TODO comments in Rust files with two lines of context:
```json
{"pattern": "TODO", "path": "src", "glob": "*.rs", "context": 2}
```

Find all Markdown files under docs:
```json
{"pattern": "*.md", "path": "docs"}
```

List a directory:
```json
{"path": "src"}
```

### Sandbox execution

Run an unreviewed script in a fresh sandbox:
```json
{"command": "python3 generated_script.py", "timeout": 120}
```

Install a package and keep the sandbox for a follow-up command:
```json
{"command": "apt-get install -y jq", "keep": true}
```

### Execution

Run the test suite:
```json
{"command": "npm test", "timeout": 300000}
```

Build quietly:
```json
{"command": "make -j4 2>&1 | tail -20"}
```

### Web operations

Fetch a page as text:
```json
{"url": "https://example.com/docs", "format": "text", "timeout": 15}
```

Search the web:
```json
{"query": "ZUV Code GitHub", "engines": "ddg,wiki", "limit": 5, "format": "json"}
```

### Git operations

Show the state of the working tree:
```json
{"command": "status"}
```

Show the last five commits:
```json
{"command": "log", "max_count": 5}
```

Create a branch and switch to it:
```json
{"command": "branch", "name": "feature-x"}
```
```json
{"command": "checkout", "ref": "feature-x"}
```

Compare with the previous commit:
```json
{"command": "diff", "target": "HEAD~1"}
```

Save work in progress, untracked files included:
```json
{"command": "stash", "message": "WIP: work in progress", "include_untracked": true}
```

List the remotes:
```json
{"command": "remote"}
```

Add a worktree on a new branch based on main:
```json
{"command": "worktree", "name": "fix-login", "path": "../fix-login", "base": "main"}
```
)skill";

}  // namespace zuv::skills::builtin_text
