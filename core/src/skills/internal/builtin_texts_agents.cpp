// The built-in skill texts, carried in the program as written.
#include "skills/internal/builtin_texts.hpp"

namespace zuv::skills::builtin_text {

// Holds two of the nine built-in skill texts, delegating work to sub-agents and finding
// installable skills, as string views over raw literals. No code runs here: builtin_skill_texts()
// copies the views into its array, and builtin_skills() parses each one into a Skill at every
// call. The literals have static storage, so a view handed out stays valid for the whole run and
// nobody owns or frees it. A slip in the front matter still compiles; it shows only when
// builtin_skills() is called, which then prints a message and aborts the process.
const std::string_view kDelegateTask = R"skill(---
name: delegate-task
description: Delegate complex or multi-step tasks to specialized sub-agents using the task tool. Use when work can be parallelized, requires focused exploration, or benefits from isolated execution.
allowed-tools: "task(*), parallel_task(*), run_team(*)"
tags:
  - delegation
  - subagents
version: 1.0.0
---
# Delegate Task

Hand work to sub-agents that run in their own agent loop with their own tools, and use their answers to finish the user's request.

## When to Delegate

- The task has independent parts that can run at the same time
- A broad search of the codebase would flood your own context with file contents
- A sub-task needs focused, step-by-step work with a clear deliverable
- You want an independent plan or review before changing code

Do the work yourself when it is small, when it needs the conversation so far, or when each step depends on the previous one.

## Built-in Agents

| Agent | Capabilities | Permissions |
|---|---|---|
| `explore` | fast codebase search: find files, read code, answer questions about the code | read-only (read, grep, glob, ls) |
| `general` | full multi-step work: edit files, run commands, implement and test changes | full access |
| `plan` | analysis and planning: study the code and produce a step-by-step plan | read-only, no edits |

## Custom Agents

Agent definitions found in the configured agent directories are available by their name, in the same way as the built-in agents. Each definition sets its own instructions, step limit and permission rules.

## Tool Usage

**One sub-agent with `task`:**
```json
{
  "agent": "explore",
  "description": "Find Python sources",
  "prompt": "Search the workspace for Python source files and summarize the package layout."
}
```

Set `"background": true` to run it without waiting, and `"max_steps"` to bound its work.

**Several sub-agents at once with `parallel_task`:**
```json
{
  "tasks": [
    {"agent": "explore", "description": "Find Rust sources", "prompt": "List the Rust source files under src/."},
    {"agent": "explore", "description": "Find tests", "prompt": "List test files and summarize their purpose."}
  ]
}
```

All tasks run concurrently; the results come back together when every task has finished.

**A team with `run_team`:**
```json
{
  "goal": "Fix the failing integration test and explain the root cause.",
  "lead_agent": "general",
  "worker_agent": "explore",
  "reviewer_agent": "general",
  "max_steps": 6
}
```

The lead splits the goal into tasks, workers carry them out, and the reviewer approves the results.

## Best Practices

1. Sub-agents don't share context with the parent session: write self-contained prompts that include the filenames, constraints and expected output
2. Give each task a short, distinct description so results are easy to tell apart
3. Prefer `explore` for research; use `general` only when changes are needed
4. Split work into independent tasks before using `parallel_task`
5. Check the sub-agents' answers before reporting them to the user
6. Keep parallel batches small: each task costs a full run
)skill";

// Last entry of the array in builtin_skill_texts(); that array fixes the order, so moving this
// definition within the file changes nothing. The description is in single quotes, which in YAML
// lets the double quotes around its sample questions stand unescaped; an apostrophe added to it
// would have to be doubled. The two JSON samples form one sequence: the first is a search_skills
// call whose limit of 5 replaces the stated default of 10, and the second, a bare name, serves
// install_skill and then load_skill. Installing and loading stay separate steps because the text
// says an installed skill is available only from the next session on.
const std::string_view kFindSkills = R"skill(---
name: find-skills
description: 'Helps users discover and install agent skills when they ask questions like "how do I do X", "find a skill for X", "is there a skill that can...", or express interest in extending capabilities. This skill should be used when the user is looking for functionality that might exist as an installable skill.'
allowed-tools: "search_skills(*), install_skill(*), load_skill(*)"
tags:
  - skills
  - discovery
  - installation
version: 1.0.0
---
# Find Skills

Help the user find, evaluate and install skills that extend what the agent can do. A skill is a Markdown file with instructions (and optionally an allowed-tools list) that the agent loads when a task calls for it.

## When to Use This Skill

Use this skill when the user:

- Asks "how do I do X?" where X is a specialised task (deploying, generating reports, working with a particular file format)
- Asks "is there a skill for X?" or "find a skill that can ..."
- Wants to extend the agent with new capabilities or workflows
- Mentions a tool, service or framework that the built-in skills do not cover
- Asks what skills are available or installed

Do not use it for tasks that the current tools already handle well; just do the task.

## Built-in Tools

- **`search_skills`**: search the skill catalog by keywords. Arguments: `query` (required), `limit` (optional, default 10). Returns matching skills with their name, description, tags and source.
- **`install_skill`**: install a skill from the catalog into the user's skill directory. Arguments: `name` (required), `source` (optional, when several catalogs list the same name). The skill is available from the next session on.
- **`load_skill`**: load an installed or downloaded skill into the current session right away. Arguments: `name` (required). Use it after installing when the user wants to use the skill now.

Typical sequence:

```json
{"query": "pdf report generation", "limit": 5}
```

```json
{"name": "pdf-reports"}
```

The first object goes to `search_skills`, the second to `install_skill` and then to `load_skill`.

## Skill Catalog Mode

When the user wants to browse rather than search, switch to catalog mode:

1. Call `search_skills` with a broad query for the area of interest (for example "testing" or "documentation")
2. Present the results as a short list: name, one-line description, and tags
3. Group related skills together and point out the ones that fit the user's project
4. Offer to show details or install any of them

Keep the list short (five to ten entries). Offer to show more instead of printing the whole catalog, and remember which entries the user has already seen so that later pages do not repeat them.

## How to Help Users Find Skills

### Step 1: Understand the need
Ask what the user is trying to accomplish, not which skill they want. Identify the domain (for example testing, deployment, data processing), the technologies involved and the expected result.

### Step 2: Search
Call `search_skills` with two to four specific keywords taken from the need. If the first search returns nothing useful, try synonyms or a broader term.

### Step 3: Evaluate and present
Compare the results with the need. For each promising skill, explain in one sentence what it does and why it fits. Mention the tools it asks for in its allowed-tools list, so the user knows what it will be allowed to do.

### Step 4: Install and use
With the user's agreement, call `install_skill`, then `load_skill` if the skill is needed in this session. Confirm that it is installed and show how to invoke it.

Never install a skill without the user's agreement, and never install one whose source the user has not seen. A skill's instructions become part of the agent's prompt, so review them as you would review code.

## Common Skill Categories

| Category | Example needs | Search keywords |
|---|---|---|
| Code quality | reviews, linting, refactoring | review, lint, refactor |
| Testing | unit tests, coverage, test data | test, coverage, fixtures |
| Documentation | READMEs, API docs, changelogs | docs, readme, changelog |
| DevOps | CI pipelines, containers, deployment | ci, docker, deploy |
| Data | CSV, JSON, spreadsheets, reports | data, csv, report |
| Security | audits, secret scanning, dependencies | security, audit, secrets |
| Frontend | components, styling, accessibility | react, css, a11y |
| Git workflow | commits, branches, pull requests | git, commit, pr |

## Tips for Effective Searches

- Use specific terms: "pytest fixtures" finds more relevant skills than "testing"
- Search for the technology as well as the task ("terraform plan", "kubernetes deploy")
- Try both the full name and common abbreviations ("continuous integration" and "ci")
- Look at the tags of good results and search for them to find related skills
- Prefer skills with clear descriptions and narrow allowed-tools lists

## When No Skills Are Found

If no skill matches:

1. Tell the user plainly that no matching skill exists in the catalog
2. Offer to do the task directly with the tools that are available
3. Suggest writing a custom skill: a Markdown file with a front matter holding `name` and `description`, placed in a skills directory
4. Offer to draft that skill file with the user, based on the steps you just took
)skill";

}  // namespace zuv::skills::builtin_text
