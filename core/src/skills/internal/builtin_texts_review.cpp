// The built-in skill texts, carried in the program as written.
#include "skills/internal/builtin_texts.hpp"

namespace zuv::skills::builtin_text {

// Carries three built-in skill texts that work on existing code: reviewing it, explaining it and
// hunting for bugs. Each is a Markdown document with front matter in a raw literal, seen through a
// string view that copies nothing. The header declares these constants extern, and including it is
// what gives them external linkage; a const at namespace scope would otherwise be private to this
// file and the array in builtin_skill_texts() would fail to link. builtin_skills() parses the
// texts on each call, so an edit here reaches every skill list built afterwards by the rebuilt
// program.
const std::string_view kCodeReview = R"skill(---
name: code-review
description: Review code for best practices, bugs, and improvements
allowed-tools: "read(*), grep(*), glob(*)"
tags:
  - review
  - quality
version: 1.0.0
---
# Code Review

Review the code the user points to and report actionable findings.

## Review Checklist

### Code Quality
- [ ] Names are clear and consistent
- [ ] Functions are small and do one thing
- [ ] No duplicated logic that should be shared
- [ ] Error cases are handled, not ignored

### Best Practices
- [ ] Idioms of the language and framework are followed
- [ ] No hard-coded values that belong in configuration
- [ ] Resources (files, connections, locks) are released

### Security
- [ ] Input from outside is verified
- [ ] No injection risks (SQL, shell, paths)
- [ ] Secrets are not logged or committed

### Testing
- [ ] New behaviour has tests
- [ ] Edge cases and failures are covered
- [ ] Tests are reproducible

### Documentation
- [ ] Public interfaces are documented
- [ ] Comments explain why, not what

## Review Format

For each finding, give:

- **Location**: file and line
- **Severity**: Critical / High / Medium / Low
- **Issue**: what is wrong and why it matters
- **Recommendation**: how to fix it
- **Example**: a short corrected snippet when it helps

Group findings by severity, most severe first, and end with a short summary of the code's state.

## Tone

Be direct and specific, and explain the reasoning behind each point. Acknowledge what is done well. Critique the code, never the author, and prefer suggestions that can be applied now.
)skill";

// Fifth entry of the array, with the same three tools as the code-review text. The five numbered
// sections are an order for the answer, from purpose through components, control flow and data
// flow to edge cases, so a section inserted in the middle means renumbering the ones after it. The
// body mentions read and grep for following calls into other files; glob is allowed too, though
// the steps do not name it. With no level given, the text settles on the intermediate reader, so
// the depth has a defined default when the user says nothing about it.
const std::string_view kExplainCode = R"skill(---
name: explain-code
description: Explain how code works in clear, simple terms
allowed-tools: "read(*), grep(*), glob(*)"
tags:
  - explain
  - documentation
version: 1.0.0
---
# Explain Code

Explain what a piece of code does and how it does it, so the reader can work with it well.

## Explanation Structure

### 1. High-Level Overview
State the purpose of the code in one or two sentences: what problem it solves and where it fits in the system.

### 2. Key Components
List the main functions, types and modules involved and the role of each.

### 3. Control Flow
Walk through what happens step by step, from the entry point to the result. Follow calls into other files with read and grep when they matter.

### 4. Data Flow
Describe the important data: where it comes from, how it is transformed and where it ends up.

### 5. Edge Cases
Point out error handling, unusual inputs, limits and assumptions the code makes, and anything that is surprising.

## Explanation Style

- Start simple, then add detail
- Use plain language and define any jargon
- Quote short snippets with file and line references
- Use analogies when a concept is abstract
- Use lists and headings to keep long explanations easy to scan
- Say clearly when something is uncertain instead of guessing

## Target Audience

Adjust the depth to the reader:

- **Beginner**: explain concepts and terminology, avoid assuming prior knowledge, and focus on the big picture
- **Intermediate**: focus on design decisions, patterns and how the parts fit together
- **Expert**: be concise and concentrate on subtle behaviour, performance and trade-offs

When the level is unknown, aim for intermediate and offer to go deeper or simpler.
)skill";

// Sixth entry of the array. The parts of the text lean on each other: the report block asks for
// "one of the categories above", so the seven category headings are also the values a report may
// carry, and its four severities are the ones the closing guidelines define. Renaming a category
// or severity therefore changes what reports say. The search pattern `unwrap(` has an unmatched
// parenthesis, which is harmless here, since the literal ends only at a closing parenthesis
// followed directly by skill and a quote. For the same reason the backticks, quotes and asterisks
// need no escaping.
const std::string_view kFindBugs = R"skill(---
name: find-bugs
description: Identify potential bugs, vulnerabilities, and code smells
allowed-tools: "read(*), grep(*), glob(*)"
tags:
  - bugs
  - security
  - quality
version: 1.0.0
---
# Find Bugs

Review the code methodically for defects.

## Bug Categories

### 1. Logic Errors
Off-by-one mistakes, inverted conditions, wrong operators, missing cases and endless loops.

### 2. Null and Undefined Handling
Dereferencing values that may be absent, unchecked optional results and uninitialised variables.

### 3. Resource Management
Leaked files, sockets, memory or locks; missing cleanup on error paths; use after free or after close.

### 4. Concurrency Issues
Data races, deadlocks, lock ordering problems, non-atomic check-then-act and unsynchronised shared state.

### 5. Security Vulnerabilities
Injection (SQL, shell, path traversal), missing input validation, secrets in code or logs, unsafe deserialisation.

### 6. Error Handling
Swallowed exceptions, ignored return codes, errors reported as success and leaky messages.

### 7. Code Smells
Duplicated code, overly long functions, magic numbers, dead code and misleading names.

## Detection Process

1. Use glob to map the files in scope
2. Use grep to find risky patterns: `unwrap(`, `TODO`, `catch`, raw SQL strings, `eval`, shell calls
3. Read the suspicious code and its callers to confirm each issue
4. Check boundaries: empty inputs, maximum sizes, concurrent calls
5. Trace error paths as carefully as the happy path

## Report Format

Report each finding as one block:

**Bug #N: [Brief Description]**
- **Location**: file and line
- **Category**: one of the categories above
- **Severity**: Critical / High / Medium / Low
- **Description**: what goes wrong and under which conditions
- **Fix**: the suggested change

## Severity Guidelines

- **Critical**: data loss, security breach or crash in normal use
- **High**: wrong results or failures in common scenarios
- **Medium**: problems in edge cases or with unusual input
- **Low**: code smells and maintainability issues
)skill";

}  // namespace zuv::skills::builtin_text
