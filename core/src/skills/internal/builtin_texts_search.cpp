// The built-in skill texts, carried in the program as written.
#include "skills/internal/builtin_texts.hpp"

namespace zuv::skills::builtin_text {

// Supplies the three search and reading skills that open the built-in list: search by meaning,
// document parsing and exact code search. The definitions stand in the order of the first three
// array entries in builtin_skill_texts(), but it is the array that sets the order. Each view is
// built from a literal by a constexpr constructor, so it is ready before dynamic initialisation
// starts and can be read from another file's static initialiser. Its length is taken up to the
// first NUL, so a NUL character inside a text would silently cut off the rest.
const std::string_view kAgenticSearch = R"skill(---
name: agentic-search
description: Intelligent multi-phase code search with keyword extraction and relevance ranking
allowed-tools: "agentic_search(*), grep(*), read(*)"
tags: [search, code, intelligent]
version: "1.0.0"
---
# Agentic Search Skill

Find code by meaning rather than by exact text. The `agentic_search` tool turns a natural-language question into keywords, searches the workspace for all of them at once and ranks the files by how well they answer the question.

## When to Use

- You do not know the exact identifier, file name or error text yet
- The question is conceptual: "where is authentication handled?", "how are retries configured?"
- You are new to a codebase and need a map of the relevant files
- A plain `grep` returned too many or too few matches to be useful

## Search Strategy

The tool runs a three-phase pipeline:

1. **Keyword extraction**: the query is split into meaningful terms; stop words are dropped and identifiers in camelCase or snake_case are expanded into their parts.
2. **Parallel search**: every keyword is searched across the workspace concurrently, honouring ignore files, so big trees stay fast.
3. **IDF-weighted ranking**: matches are scored by how rare each keyword is across the workspace (inverse document frequency), so distinctive terms count more than common ones. Files matching several keywords rank above files matching one.

File types are weighted as well: Code files (1.2x) > Config files (1.0x) > Docs (0.9x).

## Mode Selection

### FAST Mode (Default)

One pass of keyword extraction, parallel search and ranking. Use it for most queries; it answers quickly on most repositories.

### DEEP Mode (Monte Carlo Sampling)

Samples several alternative keyword sets from the query, searches each, and merges the rankings. Slower but finds code that uses different vocabulary from the question. Use it when FAST mode comes back empty or off-target.

### FILENAME_ONLY Mode

Matches keywords against file paths only, without reading file contents. Use it to locate modules, tests or configuration files by name.

## Usage Examples

**Example 1: conceptual question (FAST mode)**
```json
{
  "query": "where are database connections pooled"
}
```

**Example 2: deeper search with more results**
```json
{
  "query": "retry with exponential backoff on HTTP errors",
  "mode": "deep",
  "max_results": 20,
  "context_lines": 3
}
```

**Example 3: find files by name, limited to TypeScript**
```json
{
  "query": "user settings page",
  "mode": "filename_only",
  "include": "*.ts"
}
```

Arguments:
- `query` (required): the question or description of the code to find
- `mode` (optional): omit for FAST mode, or `"deep"` or `"filename_only"`
- `max_results` (optional): how many ranked files to return
- `include` (optional): glob that limits the files searched, such as `"*.rs"`
- `context_lines` (optional): lines of context shown around each match

## Relevance Scoring

Each result carries a score. A file's score is the sum, over the keywords it contains, of the keyword's IDF weight times the number of matching lines (with diminishing returns), multiplied by the file-type boost. Results are returned highest score first, with the matching lines and their line numbers.

## Best Practices

1. Ask in plain words and include the domain terms you expect the code to use
2. Start with FAST mode; switch to DEEP only when results are poor
3. Narrow with `include` when you know the language or directory
4. Keep `max_results` small (5-10) for focused questions
5. Always confirm a result by reading the surrounding code with `read`

## Follow-up Actions

After a search:
- Open the top-ranked files with `read` to confirm the match
- Use `grep` with an exact identifier found in the results to see every use
- Repeat the search with refined wording if the results point elsewhere

## Comparison to grep

| | `agentic_search` | `grep` |
|---|---|---|
| Input | natural-language question | regular expression |
| Matching | several keywords, ranked | exact pattern, unranked |
| Best for | discovery, unfamiliar code | precise lookups, every occurrence |
| Output | ranked files with snippets | every matching line |

Use `agentic_search` for initial discovery, then `grep` for precise follow-up searches.
)skill";

// Second entry of the array. Of the five strategies in the table four are concrete, and auto, the
// stated default, picks one of them; samples 1 and 2 leave strategy out and so rely on it. Leaving
// out query matters more, since by this text it means a structural overview without model calls,
// while giving one turns on the LLM-enhanced extraction. The last sample sets max_chars to 30000
// in place of the stated default of 8000, for a large manual. These defaults are repeated here as
// text, so they have to be kept in step with the tool by hand.
const std::string_view kAgenticParse = R"skill(---
name: agentic-parse
description: Intelligent document parsing with LLM-enhanced extraction for PDFs, Word docs, spreadsheets, code, and more
allowed-tools: "agentic_parse(*), read(*)"
tags: [parse, document, pdf, extraction, llm]
version: "1.0.0"
---
# Agentic Parse Skill

Turn documents into structured, readable content with the `agentic_parse` tool. It detects the document type, picks a strategy and, given a question, extracts what was asked.

## When to Use

- Reading PDFs, Word documents, spreadsheets or slide decks
- Extracting specific facts (dates, totals, requirements) from long documents
- Getting an overview of a large source file
- Files that `read` shows as binary

## Parse Strategies

| Strategy | Best for | Output |
|---|---|---|
| `auto` | unknown documents (default) | picks one of the others |
| `structured` | reports, specifications, manuals | headings and sections as an outline |
| `narrative` | articles, letters, prose | paragraphs with a short summary |
| `tabular` | spreadsheets, CSV, tables in PDFs | rows and columns as Markdown tables |
| `code` | source files | symbols, signatures and doc comments |

## Usage Examples

**Example 1: overview of a document**
```json
{"path": "docs/design.pdf"}
```

**Example 2: targeted extraction**
```json
{"path": "contracts/agreement.docx", "query": "termination clauses and notice periods"}
```

**Example 3: a spreadsheet as tables**
```json
{"path": "data/budget.xlsx", "strategy": "tabular"}
```

**Example 4: a large manual**
```json
{"path": "manuals/guide.pdf", "strategy": "structured", "max_chars": 30000}
```

## Best Practices

1. Give a `query` when you need specific information: extraction is then LLM-enhanced and focused
2. Omit `query` for a fast structural overview without model calls
3. Let `auto` choose the strategy unless you know the document's shape
4. Raise `max_chars` (default: 8000 characters) for large documents
5. Use `read` for plain text sources
)skill";

// Third entry of the array, and the exact-match counterpart of the agentic-search text. The
// backslash in `parse_config\(` depends on the raw literal: an ordinary string would treat it as
// the start of an escape sequence. It has to reach the reader, because in a regular expression a
// bare parenthesis opens a group, while the escaped one matches the character itself. So the
// pattern finds `parse_config(path)` but passes over a mere mention such as `parse_config;`. It
// also matches a definition written `fn parse_config(`, so the hits of the last step can include
// the line found in step 2.
const std::string_view kCodeSearch = R"skill(---
name: code-search
description: Search codebase for patterns, functions, or types
allowed-tools: "read(*), grep(*), glob(*)"
tags:
  - search
  - code
version: 1.0.0
---
# Code Search

Locate code in the workspace precisely.

## Capabilities

- Find function, class and type definitions
- Find every use of an identifier
- Locate files by name or extension
- Search for text patterns with regular expressions

## Tools Available

- **grep**: search file contents with regular expressions
- **glob**: find files whose paths match a pattern
- **read**: read a file to examine the code around a match

## Best Practices

1. Start broad with glob to learn the layout, then narrow down
2. Use specific patterns: `fn name`, `class Name`, `struct Name`
3. Filter by file type with grep's `glob` argument
4. Use context lines to see matches in their surroundings
5. Always verify matches by reading the file context

## Example Workflow

To find where a function is defined and used:

1. `glob` with `**/*.rs` to see which source files exist
2. `grep` with `fn parse_config` to locate its definition
3. `read` the file at that line to understand its logic
4. `grep` with `parse_config\(` to find every call site
)skill";

}  // namespace zuv::skills::builtin_text
