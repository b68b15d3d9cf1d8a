/*
 * Assembles the text sent to the model as its system prompt. build_augmented_system_prompt takes
 * the base text from system_prompt, then appends the MCP tool list, the project block and the
 * context results, in that order, leaving out empty sections. The base text comes from a small
 * process-wide cache guarded by a mutex; the tool list and the workspace are read again on each
 * call.
 */
#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "agent/system_prompt.hpp"
#include "platform/text.hpp"
#include "tools/executor.hpp"
#include "tools/registry.hpp"

namespace zuv::agent {

namespace fs = std::filesystem;

namespace {

struct Marker {
  std::string_view file;
  std::string_view project_type;
  std::string_view sentence;
};

// Order is priority, as project_context stops at the first file found: a workspace with both
// Cargo.toml and package.json is Rust, and Makefile counts only when nothing above it matched.
// Keep the array size equal to the number of entries: a missing entry would have an empty file
// name, which joins to the workspace itself and so matches any existing directory.
constexpr std::array<Marker, 11> PROJECT_MARKERS = {{
    {"Cargo.toml", "Rust",
     "Use `cargo build`, `cargo test`, `cargo clippy`, and `cargo fmt`. Prefer `anyhow` / `thiserror` for error "
     "handling. Follow the Microsoft Rust Guidelines (no panics in library code, async-first with Tokio)."},
    {"package.json", "Node.js / TypeScript",
     "Check `package.json` for the package manager (npm/yarn/pnpm/bun) and available scripts. Prefer TypeScript "
     "with strict mode. Use ESM imports unless the project is CommonJS."},
    {"pyproject.toml", "Python",
     "Use the package manager declared in `pyproject.toml` (uv, poetry, hatch, etc.). Prefer type hints and "
     "async/await for I/O."},
    {"setup.py", "Python", "Legacy Python project. Prefer type hints and async/await for I/O."},
    {"requirements.txt", "Python", "Python project with pip-style dependencies. Prefer type hints and async/await for I/O."},
    {"go.mod", "Go",
     "Use `go build ./...` and `go test ./...`. Follow standard Go project layout. Use `gofmt` for formatting."},
    {"pom.xml", "Java / Maven", "Use `mvn compile`, `mvn test`, `mvn package`. Follow standard Maven project structure."},
    {"build.gradle", "Java / Gradle",
     "Use `./gradlew build` and `./gradlew test`. Follow standard Gradle project structure."},
    {"build.gradle.kts", "Kotlin / Gradle",
     "Use `./gradlew build` and `./gradlew test`. Prefer Kotlin coroutines for async work."},
    {"CMakeLists.txt", "C / C++",
     "Use `cmake -B build && cmake --build build`. Check for `compile_commands.json` for IDE tooling."},
    {"Makefile", "C / C++ (or generic)",
     "Use `make` or `make <target>`. Check available targets with `make help` or by reading the Makefile."},
}};

constexpr std::string_view CSHARP_BLOCK =
    "## Project Context\n\nThis is a **C# / .NET** project. Use `dotnet build`, `dotnet test`, and `dotnet run`. "
    "Follow C# coding conventions and async/await patterns.";

constexpr std::string_view MCP_HEADING = "## MCP Tools";
constexpr std::string_view MCP_INTRO =
    "The following MCP (Model Context Protocol) tools are available. Use them when the task requires external "
    "capabilities beyond the built-in tools:";

bool is_mcp_tool_name(std::string_view name) { return name.size() > 4 && name.starts_with("mcp__"); }

bool is_csharp_workspace(const fs::path& ws) {
  std::error_code ec;
  if (fs::exists(ws / "*.csproj", ec)) return true;
  fs::directory_iterator it(ws, ec);
  // A missing or unreadable workspace means no C# match, not an exception, so the prompt is still
  // built.
  if (ec) return false;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = platform::utf8_lossy(it->path().filename().native());
    if (name.ends_with(".csproj") || name.ends_with(".sln")) return true;
  }
  return false;
}

std::string project_context(const fs::path& ws) {
  // Tested ahead of the marker table, so a workspace holding both App.sln and package.json is
  // described as C#.
  if (is_csharp_workspace(ws)) return std::string(CSHARP_BLOCK);
  for (const auto& m : PROJECT_MARKERS) {
    std::error_code ec;
    if (fs::exists(ws / m.file, ec))
      return "## Project Context\n\nThis is a **" + std::string(m.project_type) + "** project. " +
             std::string(m.sentence);
  }
  return {};
}

}  // namespace

std::shared_ptr<const std::string> system_prompt(const LoopParts& parts) {
  // The loops of one configuration build the same text run after run: the
  // last few texts are kept with the slots they came from.
  struct Built {
    // The key: a copy of the whole slots, compared by value, so separate configurations with equal
    // slots share one text.
    prompts::SystemPromptSlots slots;
    std::shared_ptr<const std::string> text;
  };
  // A ring of four texts; next is the place to overwrite, and mu guards both it and the array.
  struct Kept {
    std::mutex mu;
    std::array<Built, 4> built;
    std::size_t next = 0;
  };
  // Leaked on purpose: pooled threads may still build prompts while the process exits.
  static Kept* const kept = new Kept;
  const prompts::SystemPromptSlots& slots = parts.config->prompt_slots;
  {
    // The lock is dropped before the build, so a slow build holds up no other run. Two threads
    // that miss together may each build and store the same text, which only costs a place in the
    // ring.
    std::lock_guard lk(kept->mu);
    for (const auto& b : kept->built)
      if (b.text && b.slots == slots) return b.text;
  }
  auto text = std::make_shared<const std::string>(slots.build());
  std::lock_guard lk(kept->mu);
  kept->built[kept->next] = Built{slots, text};
  // After indexes 0 to 3 the fifth text replaces the first. Runs still holding the replaced text
  // keep it alive through their shared pointer.
  kept->next = (kept->next + 1) % kept->built.size();
  return text;
}

std::string build_augmented_system_prompt(const LoopParts& parts,
                                          const std::vector<context::ContextResult>& context_results) {
  const auto& tool_executor = parts.tool_executor;
  const auto base = system_prompt(parts);

  std::string mcp_section;
  if (tool_executor) {
    for (const auto& def : *tool_executor->registry()->shared_definitions()) {
      if (!is_mcp_tool_name(def.name)) continue;
      // The heading waits for the first matching tool, so without MCP tools the section stays
      // empty and is left out below.
      if (mcp_section.empty()) {
        mcp_section += MCP_HEADING;
        mcp_section += "\n\n";
        mcp_section += MCP_INTRO;
        mcp_section += "\n";
      }
      mcp_section += "\n- `" + def.name + "` \xE2\x80\x94 " + def.description;
    }
  }

  std::string prompt_parts = *base;
  if (!mcp_section.empty()) {
    if (!prompt_parts.empty()) prompt_parts += "\n\n";
    prompt_parts += mcp_section;
  }

  // A configured guidelines slot takes the place of the detected block, and the workspace is then
  // not looked at.
  const std::string project =
      parts.config->prompt_slots.guidelines ? std::string() : project_context(parts.tool_context.workspace);

  std::string context_text;
  for (std::size_t i = 0; i < context_results.size(); ++i) {
    // Blank lines go between results only: three results get two separators, and the one before
    // the first is added at the end.
    if (i) context_text += "\n\n";
    context_text += context_results[i].to_xml();
  }

  std::string out = prompt_parts;
  if (!project.empty()) out += "\n\n" + project;
  if (!context_results.empty()) out += "\n\n" + context_text;
  return out;
}

}  // namespace zuv::agent
