/*
 * Parses slash commands typed into a session, finds them in a registry and runs them. A command
 * gets its trimmed arguments and a context, and answers with text, to which it may attach an
 * action for the session to carry out; the built-in commands change no history themselves. The
 * registry guards its table with a mutex but calls into commands only after releasing it, because
 * they may be host code. The scheduling commands work on a scheduler instead of the context and
 * are registered separately, once one exists.
 */
#include "session/commands.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "base/base.hpp"
#include "platform/text.hpp"
#include "session/scheduler.hpp"
#include "platform/thread_exit.hpp"

namespace zuv::commands {

namespace {

constexpr std::string_view kMcpPrefix = "mcp__";

// The text of whatever a command or host threw.
std::string current_error_text() {
  // Must be called from inside a catch handler: a bare throw with no active exception ends the
  // program. ThreadExit is passed on, not turned into text, so the thread can still unwind.
  try {
    throw;
  } catch (const std::exception& e) {
    return error_text(e);
  } catch (const platform::ThreadExit&) {
    throw;
  } catch (...) {
    return "unknown error";
  }
}

std::string trim_end_copy(std::string_view s) { return std::string(platform::trim_end(s)); }

// The index and length of the first Unicode white-space character, or npos.
std::pair<std::size_t, std::size_t> first_whitespace(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // Extends over UTF-8 continuation bytes (10xxxxxx) so that a whole character is tested. An
    // ideographic space, E3 80 80, gives a length of 3, which the caller needs to step past it
    // completely.
    std::size_t next = i + 1;
    while (next < s.size() && (static_cast<unsigned char>(s[next]) & 0xC0) == 0x80) ++next;
    // a character is white space exactly when trimming removes it whole
    if (platform::trim_start(s.substr(i, next - i)).empty()) return {i, next - i};
    i = next;
  }
  return {std::string_view::npos, 0};
}

class HelpCommand final : public SlashCommand {
 public:
  std::string name() const override { return "help"; }
  std::string description() const override { return "List available commands"; }
  CommandOutput execute(const std::string&, const CommandContext&) override {
    return CommandOutput::text_only("Use /help to see available commands.");
  }
};

class BtwCommand final : public SlashCommand {
 public:
  std::string name() const override { return "btw"; }
  std::string description() const override { return "Ask a side question without affecting conversation history"; }
  std::optional<std::string> usage() const override { return "/btw <question>"; }
  CommandOutput execute(const std::string& args, const CommandContext&) override {
    if (args.empty())
      return CommandOutput::text_only("Usage: /btw <question>\nExample: /btw what file was that error in?");
    // The text stays empty because the answer comes later, from whoever handles the action.
    // Without a question only the usage is returned, with no action.
    return CommandOutput::with("", CommandAction::btw_query(args));
  }
};

class CompactCommand final : public SlashCommand {
 public:
  std::string name() const override { return "compact"; }
  std::string description() const override { return "Manually trigger context compaction"; }
  // The session compacts when it answers the action (a summary call it awaits).
  CommandOutput execute(const std::string&, const CommandContext& ctx) override {
    std::string text = fmt::format("Compacting context... ({} messages, {} tokens)", ctx.history_len, ctx.total_tokens);
    return CommandOutput::with(std::move(text), CommandAction::compact());
  }
};

class CostCommand final : public SlashCommand {
 public:
  std::string name() const override { return "cost"; }
  std::string description() const override { return "Show token usage and estimated cost"; }
  CommandOutput execute(const std::string&, const CommandContext& ctx) override {
    // The cost is rounded to four decimals, so 0.01236 shows as $0.0124.
    return CommandOutput::text_only(fmt::format("Session: {}\nModel:   {}\nTokens:  {}\nCost:    ${:.4f}",
                                                short_id(ctx.session_id), ctx.model, ctx.total_tokens,
                                                ctx.total_cost));
  }
};

class ModelCommand final : public SlashCommand {
 public:
  std::string name() const override { return "model"; }
  std::string description() const override { return "Show or switch the current model"; }
  std::optional<std::string> usage() const override { return "/model [provider/model]"; }
  CommandOutput execute(const std::string& args, const CommandContext& ctx) override {
    if (args.empty()) return CommandOutput::text_only("Current model: " + ctx.model);
    // Only the presence of a slash is checked here; whether the provider and model exist is left
    // to the host.
    if (args.find('/') == std::string::npos)
      return CommandOutput::text_only(
          "Usage: /model provider/model (e.g., /model anthropic/claude-sonnet-4-20250514)");
    // The host switches first, and if it throws, the error text goes back without an action, so
    // the session is not told to follow a switch that failed. Without a host the action alone
    // carries the request.
    if (ctx.host) {
      try {
        ctx.host->switch_model(args);
      } catch (const platform::ThreadExit&) {
        throw;
      } catch (...) {
        return CommandOutput::text_only("Error: " + current_error_text());
      }
    }
    return CommandOutput::with("Switching model to: " + args, CommandAction::switch_model(args));
  }
};

class ClearCommand final : public SlashCommand {
 public:
  std::string name() const override { return "clear"; }
  std::string description() const override { return "Clear conversation history"; }
  CommandOutput execute(const std::string&, const CommandContext& ctx) override {
    // The count is the history length in the context passed in, taken before the session acts on
    // the clearing.
    return CommandOutput::with(fmt::format("Cleared {} messages.", ctx.history_len), CommandAction::clear_history());
  }
};

class HistoryCommand final : public SlashCommand {
 public:
  std::string name() const override { return "history"; }
  std::string description() const override { return "Show conversation stats"; }
  CommandOutput execute(const std::string&, const CommandContext& ctx) override {
    return CommandOutput::text_only(fmt::format("Messages: {}\nTokens:   {}\nSession:  {}", ctx.history_len,
                                                ctx.total_tokens, short_id(ctx.session_id)));
  }
};

class ToolsCommand final : public SlashCommand {
 public:
  std::string name() const override { return "tools"; }
  std::string description() const override { return "List registered tools"; }
  CommandOutput execute(const std::string&, const CommandContext& ctx) override {
    if (ctx.tool_names.empty()) return CommandOutput::text_only("No tools registered.");
    // Holds pointers into ctx.tool_names to avoid copying the names; they stay valid because the
    // context is const and outlives this call.
    std::vector<const std::string*> builtin, mcp;
    for (const auto& n : ctx.tool_names) (n.starts_with(kMcpPrefix) ? mcp : builtin).push_back(&n);
    std::string text = fmt::format("Tools: {} total\n", ctx.tool_names.size());
    if (!builtin.empty()) {
      text += fmt::format("\nBuiltin ({}):\n", builtin.size());
      for (const auto* n : builtin) text += fmt::format("  \u2022 {}\n", *n);
    }
    if (!mcp.empty()) {
      text += fmt::format("\nMCP ({}):\n", mcp.size());
      for (const auto* n : mcp) text += fmt::format("  \u2022 {}\n", *n);
    }
    // Each entry ends in a line feed, so the last one is trimmed off.
    return CommandOutput::text_only(trim_end_copy(text));
  }
};

class McpCommand final : public SlashCommand {
 public:
  std::string name() const override { return "mcp"; }
  std::string description() const override { return "List connected MCP servers and their tools"; }
  CommandOutput execute(const std::string&, const CommandContext& ctx) override {
    if (ctx.mcp_servers.empty()) return CommandOutput::text_only("No MCP servers connected.");
    std::uint64_t total = 0;
    for (const auto& [_, count] : ctx.mcp_servers) total += count;
    std::string text = fmt::format("MCP: {} server(s), {} tool(s)\n", ctx.mcp_servers.size(), total);
    for (const auto& [server, count] : ctx.mcp_servers) {
      text += fmt::format("\n  {} ({} tools)", server, count);
      // The closing "__" keeps servers apart: for "fs" the prefix "mcp__fs__" matches
      // "mcp__fs__read", listed as "read", but not "mcp__fs2__read". The count shown comes from
      // the context and not from this loop.
      const std::string prefix = fmt::format("mcp__{}__", server);
      for (const auto& n : ctx.tool_names)
        if (n.starts_with(prefix)) text += fmt::format("\n    \u2022 {}", n.substr(prefix.size()));
    }
    return CommandOutput::text_only(std::move(text));
  }
};

}  // namespace

// Cuts at a character boundary, so an ID that is not plain ASCII does not end in half a character.
std::string short_id(std::string_view session_id) {
  return std::string(platform::cut_at_char_boundary(session_id, 8));
}

// Derives the servers from the tool names alone. In "mcp__fs__read" the search starts at 5 and
// finds the next "__" at 7, giving "fs". A name without that second separator is not counted, and
// a server with no tools cannot appear.
std::vector<std::pair<std::string, std::uint64_t>> CommandContext::mcp_servers_of(
    const std::vector<std::string>& tool_names) {
  std::map<std::string, std::uint64_t> counts;  // byte order
  for (const auto& n : tool_names) {
    if (!n.starts_with(kMcpPrefix)) continue;
    auto end = n.find("__", kMcpPrefix.size());
    if (end == std::string::npos) continue;
    ++counts[n.substr(kMcpPrefix.size(), end - kMcpPrefix.size())];
  }
  return {counts.begin(), counts.end()};
}

// ---- registry ------------------------------------------------------------------

CommandRegistry::CommandRegistry() {
  // These go through the same path as host commands, so a later registration under one of these
  // names replaces the built-in.
  register_command(std::make_shared<HelpCommand>());
  register_command(std::make_shared<BtwCommand>());
  register_command(std::make_shared<CompactCommand>());
  register_command(std::make_shared<CostCommand>());
  register_command(std::make_shared<ModelCommand>());
  register_command(std::make_shared<ClearCommand>());
  register_command(std::make_shared<HistoryCommand>());
  register_command(std::make_shared<ToolsCommand>());
  register_command(std::make_shared<McpCommand>());
}

void CommandRegistry::register_command(std::shared_ptr<SlashCommand> command) {
  if (!command) return;
  // Asked for before the lock is taken, since name() is virtual and may call back into the
  // registry.
  std::string name = command->name();
  std::shared_ptr<SlashCommand> replaced;
  {
    std::lock_guard lk(mu_);
    auto& slot = commands_[std::move(name)];
    // For a new name the slot starts out null, and there is nothing to release.
    replaced = std::move(slot);
    slot = std::move(command);
  }
  // `replaced` is released here, outside the lock: its destructor may be host code
}

std::shared_ptr<SlashCommand> CommandRegistry::find(std::string_view name) const {
  std::lock_guard lk(mu_);
  auto it = commands_.find(std::string(name));
  // Returns a share of ownership, so a caller can go on running the command even if another thread
  // replaces it meanwhile.
  return it == commands_.end() ? nullptr : it->second;
}

// Tests only for a leading slash after white space. An unregistered "/foo" counts as well, and
// dispatch then answers it with an error text.
bool CommandRegistry::is_command(std::string_view text) {
  std::string_view t = platform::trim_start(text);
  return !t.empty() && t.front() == '/';
}

// Returns nullopt only for text that is not a command; an unknown command still gets an answer.
// "/model  a/b " is trimmed and loses its slash, white space is found at 5 with length 1, and the
// result is the name "model" with arguments "a/b". Line feeds separate name and arguments just as
// spaces do.
std::optional<CommandOutput> CommandRegistry::dispatch(std::string_view text, const CommandContext& ctx) const {
  std::string_view t = platform::trim(text);
  if (t.empty() || t.front() != '/') return std::nullopt;
  t.remove_prefix(1);
  auto [ws, ws_len] = first_whitespace(t);
  const std::string name(ws == std::string_view::npos ? t : t.substr(0, ws));
  const std::string args(ws == std::string_view::npos ? std::string_view{} : platform::trim(t.substr(ws + ws_len)));

  std::shared_ptr<SlashCommand> command = find(name);
  if (!command)
    return CommandOutput::text_only(fmt::format("Unknown command: /{}\nType /help for available commands.", name));
  try {
    // Runs without the registry lock, so a command may itself look up or register commands. A
    // failure becomes an error text instead of reaching the caller, except for ThreadExit.
    return command->execute(args, ctx);
  } catch (const platform::ThreadExit&) {
    throw;
  } catch (...) {
    return CommandOutput::text_only("Error: " + current_error_text());
  }
}

std::vector<CommandInfo> CommandRegistry::list_full() const {
  // The pointers are copied under the lock and the virtual getters called after it, for the same
  // reason as in register_command. The copies keep the commands alive until the list is built.
  std::vector<std::shared_ptr<SlashCommand>> all;
  {
    std::lock_guard lk(mu_);
    all.reserve(commands_.size());
    for (const auto& [_, c] : commands_) all.push_back(c);
  }
  std::vector<CommandInfo> out;
  out.reserve(all.size());
  for (const auto& c : all) out.push_back({c->name(), c->description(), c->usage()});
  // Sorting gives a stable listing that does not depend on how the table orders its entries.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

// ---- scheduling commands -------------------------------------------------------

CommandOutput LoopCommand::execute(const std::string& args, const CommandContext&) {
  if (args.empty())
    return CommandOutput::text_only(
        "Usage: /loop [interval] <prompt> [every <interval>]\n\nExamples:\n"
        "  /loop 5m check the deployment status\n"
        "  /loop monitor memory usage every 2h\n"
        "  /loop check the build   (defaults to every 10m)\n\n"
        "Supported units: s (seconds), m (minutes), h (hours), d (days)");
  // Declared outside the try block because the confirmation below needs them. Both parsing and
  // creating can throw Error, for instance over a bad interval, and then no confirmation is sent;
  // other exceptions go on to the handler in dispatch.
  std::chrono::seconds interval{0};
  std::string prompt, id;
  try {
    std::tie(interval, prompt) = scheduler::parse_loop_args(args);
    id = scheduler_.create_task(prompt, interval, true);
  } catch (const Error& e) {
    return CommandOutput::text_only("Error: " + e.message());
  }
  return CommandOutput::text_only(fmt::format("Scheduled [{}]: \"{}\" \u2014 fires every {}", id, prompt,
                                              scheduler::format_duration(static_cast<std::uint64_t>(interval.count()))));
}

CommandOutput CronListCommand::execute(const std::string&, const CommandContext&) {
  auto tasks = scheduler_.list_tasks();
  if (tasks.empty()) return CommandOutput::text_only("No scheduled tasks. Use /loop to schedule a recurring prompt.");
  std::string text = fmt::format("Scheduled tasks ({}):\n", tasks.size());
  for (const auto& t : tasks) {
    std::string every =
        t.recurring ? fmt::format("every {}", scheduler::format_duration(t.interval_secs)) : std::string("once");
    // The limit is 60 bytes, not characters, and the cut falls on a character boundary, so a long
    // prompt in a multi-byte script shows fewer characters. The ellipsis comes on top of the
    // limit.
    std::string prompt = t.prompt.size() > 60
                             ? std::string(platform::cut_at_char_boundary(t.prompt, 60)) + "\u2026"
                             : t.prompt;
    text += fmt::format("  [{}] {} \u2014 fires in {} (\u00d7{}) \u2014 \"{}\"\n", t.id, every,
                        scheduler::format_duration(t.next_fire_in_secs), t.fire_count, prompt);
  }
  return CommandOutput::text_only(trim_end_copy(text));
}

CommandOutput CronCancelCommand::execute(const std::string& args, const CommandContext&) {
  if (args.empty())
    return CommandOutput::text_only("Usage: /cron-cancel <task-id>\nUse /cron-list to see active task IDs.");
  // The argument is used as the ID as it stands; dispatch has already trimmed it. An unknown ID is
  // reported as text and is not an error.
  if (scheduler_.cancel_task(args)) return CommandOutput::text_only(fmt::format("Cancelled task [{}]", args));
  return CommandOutput::text_only(
      fmt::format("No task found with ID [{}]. Use /cron-list to see active tasks.", args));
}

// The scheduler must not be null, as it is dereferenced without a test. The commands are handed
// the object and not the shared pointer, so the caller should keep it alive for as long as they
// can be run.
void register_cron_commands(CommandRegistry& registry, const std::shared_ptr<scheduler::CronScheduler>& scheduler) {
  registry.register_command(std::make_shared<LoopCommand>(*scheduler));
  registry.register_command(std::make_shared<CronListCommand>(*scheduler));
  registry.register_command(std::make_shared<CronCancelCommand>(*scheduler));
}

}  // namespace zuv::commands
