// The build sequence and its traps: the tool-name snapshot without "Skill",
// AGENTS.md joining (and refusing a link out of the workspace), start-up
// warnings, model resolution errors, resuming errors, saving, direct tool
// calls, registries and the one-line JSON rendering.
#include <filesystem>

#include "base/base.hpp"
#include "platform/log.hpp"
#include "session_fixture.hpp"
#include "session/data.hpp"
#include "session/store.hpp"
#include "subagent/subagent.hpp"
#include "support/log_capture.hpp"
#include "tools/executor.hpp"

namespace zuv::session::test {
namespace {

using platform::log::Level;
using testing::LogCapture;

// The match is exact and case-sensitive, so "Skill" and "skill" count as different names.
bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The context a slash command of the session is handed, as one registered on it sees it.
commands::CommandContext command_context(AgentSession& s) {
  struct Capture final : commands::SlashCommand {
    // Held through a shared pointer because execute gets the context by const reference: the copy
    // lands in an object that is still readable once the dispatch has returned.
    std::shared_ptr<commands::CommandContext> seen = std::make_shared<commands::CommandContext>();
    std::string name() const override { return "capture-context"; }
    std::string description() const override { return "Keeps the context it is handed"; }
    commands::CommandOutput execute(const std::string&, const commands::CommandContext& ctx) override {
      *seen = ctx;
      return commands::CommandOutput::text_only("");
    }
  };
  auto capture = std::make_shared<Capture>();
  s.registries().register_command(capture);
  // If the dispatch did not run the command, the returned context would be a default-constructed
  // one and the callers would compare against empty fields. This check tells the two cases apart.
  EXPECT_TRUE(s.dispatch_command("/capture-context"));
  return *capture->seen;
}

// Compares three views of the tool names: the definitions in the session's config, the live
// registry and the command context. Only the registry may list "Skill".
TEST_F(SessionTest, ToolSnapshotLeavesOutSkillButRegistryHasIt) {
  auto store = store::MemorySessionStore::create();
  auto s = open(agent(), agent_api::SessionOptions().with_session_store(store));
  std::vector<std::string> snapshot;
  for (const auto& d : s->config().tools) snapshot.push_back(d.name);
  EXPECT_TRUE(has(snapshot, "bash"));
  EXPECT_FALSE(has(snapshot, "Skill"));
  EXPECT_TRUE(has(s->registries().tool_names(), "Skill"));
  // Vector equality also covers the order, so the context has to carry the snapshot itself and not
  // a list rebuilt from the registry.
  EXPECT_EQ(command_context(*s).tool_names, snapshot);

  // Saving records the snapshot's names, and the fixed values.
  s->save();
  auto stored = store->load(s->session_id());
  // Has to stop the test on failure, because every check below dereferences the loaded record.
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->tool_names, snapshot);
  EXPECT_EQ(stored->config.storage_type, config::StorageBackend::File);
  EXPECT_EQ(stored->config.max_context_length, 200000u);
  EXPECT_FLOAT_EQ(stored->config.auto_compact_threshold, 0.8f);
  EXPECT_EQ(stored->config.name, "");
  // On the first save both times must be the same value, so they cannot come from two separate
  // clock readings.
  EXPECT_EQ(stored->created_at, stored->updated_at);
  EXPECT_TRUE(stored->messages.empty());
  // The record keeps the finished prompt text built from the slots, not the slots one by one.
  EXPECT_EQ(stored->config.system_prompt, s->config().prompt_slots.build());
}

// Sets both sources of the extra slot, the caller's text and the workspace file, and checks the
// order and the separators between them.
TEST_F(SessionTest, AgentsMdJoinsExtraAfterCallerText) {
  ws.write("AGENTS.md", "Use tabs.\n");
  prompts::SystemPromptSlots slots;
  slots.extra = "Caller text";
  // Must exist before the session is opened, since the message is logged while the session is
  // being built.
  LogCapture logs;
  auto s = open(agent(), agent_api::SessionOptions().with_prompt_slots(slots));
  // The caller's text, a blank line, the heading, another blank line, then the file's content with
  // its final newline kept.
  const std::string expected = "Caller text\n\n# Project Instructions (AGENTS.md)\n\nUse tabs.\n";
  ASSERT_TRUE(s->config().prompt_slots.extra);
  // Only the beginning is compared, so the slot may hold more text after the AGENTS.md section.
  EXPECT_EQ(s->config().prompt_slots.extra->substr(0, expected.size()), expected);
  EXPECT_TRUE(logs.contains(Level::Info, "Auto-loaded AGENTS.md from workspace root"));
}

TEST_F(SessionTest, AgentsMdEdgeCases) {
  // A second directory beside the workspace, so that the link made in one of the cases has a real,
  // readable target that lies outside.
  TempWorkspace outside{"zuv-outside"};
  auto secret = outside.write("secret.md", "Do not read me.");
  struct Case {
    std::string name;
    std::function<void(const TempWorkspace&)> setup;
    Level level;
    std::string log;  // "" for no AGENTS.md event
  };
  // In the last case no message is expected, so its level is never looked at. It checks that a
  // directory with that name is passed over without a log entry that mentions it.
  const std::vector<Case> cases = {
      {"white space only", [](const TempWorkspace& w) { w.write("AGENTS.md", " \n\t\n"); }, Level::Debug,
       "AGENTS.md exists but is empty \u2014 skipping"},
      {"link out of the workspace", [&](const TempWorkspace& w) { w.symlink("AGENTS.md", secret); }, Level::Warn,
       "AGENTS.md resolves outside the workspace \u2014 skipping"},
      {"a directory", [](const TempWorkspace& w) { w.mkdir("AGENTS.md"); }, Level::Info, ""},
  };
  auto a = agent();
  for (const auto& c : cases) {
    // Every case gets its own workspace; otherwise the AGENTS.md left by one case would be in the
    // way of the next.
    TempWorkspace w{"zuv-agents-md"};
    c.setup(w);
    LogCapture logs;
    auto s = open(a, {}, w.str());
    std::string extra = s->config().prompt_slots.extra.value_or("");
    // Neither the section heading nor the outside file's text may reach the prompt. Checking both
    // catches content that was joined without its heading.
    EXPECT_EQ(extra.find("Project Instructions"), std::string::npos) << c.name;
    EXPECT_EQ(extra.find("Do not read me"), std::string::npos) << c.name;
    if (!c.log.empty()) EXPECT_TRUE(logs.contains(c.level, c.log)) << c.name;
    else EXPECT_FALSE(logs.contains("AGENTS.md")) << c.name;
  }
  // A workspace that does not exist is used as given.
  auto s = open(a, {}, "/nonexistent/zuv/ws");
  EXPECT_EQ(s->workspace(), std::filesystem::path("/nonexistent/zuv/ws"));
}

TEST_F(SessionTest, InitWarningIsLoggedAtEverySendButNotForCommands) {
  server.set_handler([](const testing::RecordedRequest&) { return Reply::sse({text_stream("ok")}); });
  // A regular file stands where a parent directory is needed, so creating "memory" beneath it has
  // to fail.
  auto blocker = ws.write("not-a-dir", "file");
  agent_api::SessionOptions options = permissive();
  options.file_memory_dir = (blocker / "memory").string();
  LogCapture logs;
  auto s = open(agent(), std::move(options));
  ASSERT_TRUE(s->init_warning());
  // A search from position 0 that must return 0 is a prefix test; what follows the prefix is the
  // store's own error text and is left open.
  EXPECT_EQ(s->init_warning()->rfind("Failed to create file memory store: ", 0), 0u) << *s->init_warning();
  // The failure does not stop the session from opening. It runs without a memory store, and the
  // warning is the trace that remains.
  EXPECT_FALSE(s->config().memory);

  // Counts only warnings whose text is exactly this one, so other warnings logged by the sends do
  // not disturb the result.
  auto count = [&] {
    std::size_t n = 0;
    for (const auto& r : logs.at(Level::Warn))
      if (r.message == "Session init warning: " + *s->init_warning()) ++n;
    return n;
  };
  platform::block_on(s->send("one"));
  platform::block_on(s->send("/help"));
  platform::block_on(s->send("two"));
  // Three sends, two warnings: "one" and "two" each log it, "/help" between them does not.
  EXPECT_EQ(count(), 2u);

  // Outside the runtime (where only a direct call of the build sequence runs:
  // an awaited session is always inside) the file memory store is skipped
  // with its own warning.
  agent_api::SessionOptions plain;
  plain.file_memory_dir = (ws.path() / "mem").string();
  auto bare = platform::block_on(agent_api::Agent::create(hcl(false)));
  // Called straight from the test thread and not through block_on, which is what puts the build
  // outside the runtime. The client has to be resolved first, because build_session takes it as an
  // argument.
  auto off = bare->build_session(ws.str(), bare->resolve_session_llm_client(plain, "off"), plain);
  EXPECT_EQ(off->init_warning().value_or(""), "No async runtime available for file memory store \u2014 memory disabled");
}

TEST_F(SessionTest, StoresThatCannotBeCreatedLeaveAnInitWarning) {
  auto blocker = ws.write("blocker", "file");
  // sessions_dir points below a regular file, so the directory cannot be made and the fallback
  // store fails for each session of this agent.
  const std::string hcl_text = "default_model = \"anthropic/claude-test\"\nsessions_dir = \"" +
                               (blocker / "sessions").string() + "\"\nproviders {\n  name = \"anthropic\"\n" +
                               "  api_key = \"sk-test\"\n  base_url = \"" + server.url() +
                               "\"\n  models { id = \"claude-test\" }\n}\n";
  auto a = platform::block_on(agent_api::Agent::create(hcl_text));

  auto s = open(a, permissive());
  EXPECT_THROW(s->save(), CodeError);  // no store: the one asked for could not be made
  ASSERT_TRUE(s->init_warning());
  EXPECT_EQ(s->init_warning()->rfind("Failed to create session store from sessions_dir: ", 0), 0u)
      << *s->init_warning();

  // Outside the runtime (a direct call of the build sequence) the
  // sessions_dir store is skipped, and says so.
  auto off = a->build_session(ws.str(), a->resolve_session_llm_client(permissive(), "off"), permissive());
  EXPECT_EQ(off->init_warning().value_or(""), "No async runtime for sessions_dir store \u2014 persistence disabled");

  // The options' file store that failed is reported together with the fallback's failure.
  agent_api::SessionOptions failed = permissive().with_file_session_store(blocker / "mine");
  auto both = open(a, std::move(failed));
  ASSERT_TRUE(both->init_warning());
  EXPECT_EQ(both->init_warning()->rfind("No async runtime available for file session store", 0), 0u)
      << *both->init_warning();
  // Both reasons share one string, joined by "; " with the options' store first. Opening the
  // session through the helper gives the sessions_dir half its path error.
  EXPECT_NE(both->init_warning()->find("; Failed to create session store from sessions_dir: "), std::string::npos);

  // A store given in the options leaves no warning.
  agent_api::SessionOptions given = permissive().with_session_store(store::MemorySessionStore::create());
  // sessions_dir is still unusable here. The absence of a warning shows that a store from the
  // options keeps the failing fallback out of the result.
  EXPECT_FALSE(open(a, std::move(given))->init_warning());
}

// A store that was asked for but could not be made is not a session without
// persistence: save() throws the store's own error, each auto-save says so on
// standard error while the turn itself succeeds, and resuming with the same
// options names that error rather than a missing store.
TEST_F(SessionTest, AStoreThatCouldNotBeMadeFailsSaveAndResumeWithItsReason) {
  auto blocker = ws.write("blocker", "file");
  const std::string mine = (blocker / "mine").string();
  const std::string from_config = (blocker / "sessions").string();
  // in_runtime decides where the store builder is called, and with that which of the two errors it
  // records. The session itself is opened in the same way in each case.
  struct Case {
    std::string name;
    std::shared_ptr<agent_api::Agent> agent;
    bool in_runtime;
    std::string reason;
  };
  // This agent has a failing sessions_dir of its own, while the next one has none. The pair
  // separates an error from the options from one that comes from the configuration.
  auto with_sessions_dir = platform::block_on(agent_api::Agent::create(
      "default_model = \"anthropic/claude-test\"\nsessions_dir = \"" + from_config + "\"\nproviders {\n" +
      "  name = \"anthropic\"\n  api_key = \"sk-test\"\n  base_url = \"" + server.url() +
      "\"\n  models { id = \"claude-test\" }\n}\n"));
  auto without = platform::block_on(agent_api::Agent::create(hcl(false)));
  const std::vector<Case> cases = {
      {"options' store", without, true,
       "Failed to create file session store: Failed to create session directory: " + mine + ": Not a directory"},
      {"options' store without a runtime", without, false,
       "No async runtime available for file session store \u2014 persistence disabled"},
      // Both fail: the options' store is the one named.
      {"options' store and sessions_dir", with_sessions_dir, true,
       "Failed to create file session store: Failed to create session directory: " + mine + ": Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds a new set of options at each call, since the first set is moved into open and the
    // resume below needs another with the same failure in it.
    auto options = [&] {
      agent_api::SessionOptions o = permissive();
      return c.in_runtime ? platform::block_on([&] { return std::move(o).with_file_session_store(mine); })
                          : std::move(o).with_file_session_store(mine);
    };
    agent_api::SessionOptions o = options();
    o.auto_save = true;
    auto s = open(c.agent, std::move(o));
    try {
      s->save();
      ADD_FAILURE() << "save() returned";
    } catch (const CodeError& e) {
      // save() passes the store's reason on unchanged, as an Internal error without a prefix. The
      // resume further down wraps the same reason in a "Session error: " text.
      EXPECT_EQ(e.variant(), CodeError::Variant::Internal);
      EXPECT_EQ(e.display(), c.reason);
    }
    // Queued only now, after save() has failed, so that the turn has a good model answer and the
    // auto-save is the one thing in it that can fail.
    server.enqueue(Reply::sse({text_stream("answered")}));
    ::testing::internal::CaptureStderr();
    auto result = platform::block_on(s->send("go"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.text, "answered");
    // The full line is matched, with session id, reason and line end, but as a substring, so other
    // output on standard error is allowed.
    EXPECT_NE(err.find("zuv-code: Auto-save failed for session " + s->session_id() + ": " + c.reason + "\n"),
              std::string::npos)
        << err;
    try {
      agent_api::SessionOptions again = options();
      // Runs inside block_on because a resume outside the runtime is refused with a different
      // message, which would hide the reason under test.
      platform::block_on([&] { c.agent->resume_session("earlier", std::move(again)); });
      ADD_FAILURE() << "resume_session returned";
    } catch (const CodeError& e) {
      EXPECT_EQ(e.display(), "Session error: Failed to load session earlier: " + c.reason);
    }
  }

  // sessions_dir alone failing: save() names its error too.
  auto s = open(with_sessions_dir, permissive());
  try {
    s->save();
    ADD_FAILURE() << "save() returned";
  } catch (const CodeError& e) {
    EXPECT_EQ(e.display(), "Failed to create session store from sessions_dir: Failed to create session directory: " +
                               from_config + ": Not a directory");
  }
  // Without any store asked for, save() still does nothing.
  EXPECT_NO_THROW(open(without, permissive())->save());
}

// Tries each id by three routes: as the id of a new session, as the id to resume, and as the id
// inside a stored record.
TEST_F(SessionTest, SessionIdsWithLineBreaksOrNulAreRefused) {
  auto a = agent();
  agent_api::SessionOptions with_store = permissive();
  auto memory = store::MemorySessionStore::create();
  with_store.session_store = memory;
  const std::string kRefused = "Session error: session_id must not contain NUL, CR or LF characters";
  // The last id needs its explicit length of 3. Built from the literal alone it would end at the
  // NUL and become a plain "a".
  for (const std::string& id : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
    agent_api::SessionOptions o = permissive();
    o.session_id = id;
    try {
      open(a, std::move(o));
      ADD_FAILURE() << "created a session with a hostile id";
    } catch (const CodeError& e) {
      EXPECT_EQ(e.display(), kRefused);
    }
    // The record is put straight into the store under the bad id, so the resume cannot fail merely
    // because nothing is found.
    store::SessionData data;
    data.id = id;
    memory->save(data);
    try {
      platform::block_on([&] { a->resume_session(id, with_store); });
      ADD_FAILURE() << "resumed a session with a hostile id";
    } catch (const CodeError& e) {
      EXPECT_EQ(e.display(), kRefused);
    }
  }

  // A stored record whose own id carries a line break is refused too.
  auto file_store = store::FileSessionStore::create(sessions.path());
  store::SessionData data;
  data.id = "plain";
  file_store->save(data);
  std::string text = sessions.read("plain.json");
  // The needle depends on how the store lays out its JSON, with one space after the colon. The
  // ASSERT below stops the test if that layout changes, before replace is called with npos.
  const std::string needle = "\"id\": \"plain\"";
  auto at = text.find(needle);
  ASSERT_NE(at, std::string::npos);
  // The doubled backslash writes the two characters \n into the file. The JSON text stays valid,
  // and the line break appears only once it is parsed.
  text.replace(at, needle.size(), "\"id\": \"pl\\nain\"");
  sessions.write("plain.json", text);
  agent_api::SessionOptions from_file = permissive();
  from_file.session_store = file_store;
  try {
    // The id asked for is harmless, so the refusal can only come from checking the id that was
    // read from the record.
    platform::block_on([&] { a->resume_session("plain", from_file); });
    ADD_FAILURE() << "resumed a record whose id has a line break";
  } catch (const CodeError& e) {
    EXPECT_EQ(e.display(), kRefused);
  }
}

TEST_F(SessionTest, PathsWithNulAreRefusedAndNothingIsCreated) {
  auto a = agent();
  // The length 2 keeps the NUL and the "x" after it. An interface that takes C strings would see
  // only the part before, for example "w" in the workspace, which is why those short names are
  // looked for at the end.
  const auto with_nul = [&](const char* name) { return (ws.path() / name).string() + std::string("\0x", 2); };
  const std::string refused = " must not contain NUL characters";
  // Takes a function that makes the options, not the options themselves, so that a builder which
  // throws does so inside the try block. The workspace is a separate argument because it is not
  // part of the options.
  auto refusal_of = [&](auto make_options, std::optional<std::string> workspace = std::nullopt) -> std::string {
    try {
      open(a, make_options(), workspace);
    } catch (const CodeError& e) {
      EXPECT_EQ(e.variant(), CodeError::Variant::Session);
      return e.detail();
    }
    // A text that matches no refusal, so a session that opens by mistake shows up in the failed
    // comparison.
    return "(opened)";
  };
  EXPECT_EQ(refusal_of([] { return permissive(); }, with_nul("w")), "workspace" + refused);
  EXPECT_EQ(refusal_of([&] {
              auto o = permissive();
              o.agent_dirs.push_back(with_nul("agents"));
              return o;
            }),
            "agent_dirs" + refused);
  EXPECT_EQ(refusal_of([&] {
              auto o = permissive();
              o.skill_dirs.push_back(with_nul("skills"));
              return o;
            }),
            "skill_dirs" + refused);
  EXPECT_EQ(refusal_of([&] {
              auto o = permissive();
              o.file_memory_dir = with_nul("memory");
              return o;
            }),
            "memory store directory" + refused);
  // The builders that open their directory at once refuse it there.
  EXPECT_EQ(refusal_of([&] { return permissive().with_file_session_store(with_nul("store")); }),
            "session store directory" + refused);
  EXPECT_EQ(refusal_of([&] { return permissive().with_skills_from_dir(with_nul("skills")); }), "skill_dirs" + refused);
  EXPECT_EQ(refusal_of([&] { return permissive().with_agent_dir(with_nul("agents")); }), "agent_dirs" + refused);
  // Looks for each path as it would be if cut off at the NUL: a directory made before the check,
  // or from the shortened name, would be found here.
  for (const char* name : {"w", "agents", "skills", "memory", "store"}) EXPECT_FALSE(ws.exists(name)) << name;
}

TEST_F(SessionTest, ModelResolutionErrors) {
  auto a = agent();
  struct Case {
    std::optional<std::string> model;
    std::string message;
  };
  // Without a "/" the text is a format error. "anthropic/" does have one, so it splits into a
  // provider and an empty model name and fails in the lookup instead.
  const std::vector<Case> cases = {
      {"claude-test", "model format must be 'provider/model' (e.g., 'openai/gpt-4o')"},
      {"anthropic/", "provider 'anthropic' or model '' not found in config"},
      {"openai/gpt-4o", "provider 'openai' or model 'gpt-4o' not found in config"},
  };
  for (const auto& c : cases) {
    agent_api::SessionOptions o;
    o.model = c.model;
    try {
      open(a, std::move(o));
      ADD_FAILURE() << "opened with " << *c.model;
    } catch (const CodeError& e) {
      EXPECT_EQ(e.variant(), CodeError::Variant::Internal);
      EXPECT_EQ(e.display(), c.message);
    }
  }
  // A model whose own name holds "/" splits at the first one.
  agent_api::SessionOptions o;
  // Splits into provider "anthropic" and model "other/model". A split at the last slash would look
  // for a provider called "anthropic/other".
  o.model = "anthropic/other/model";
  EXPECT_EQ(open(a, std::move(o))->model_name(), "anthropic/other/model");

  // Changes the agent that the whole test shares, so it has to come last: from here on, opening
  // without a model in the options fails.
  a->code_config.default_model.reset();
  try {
    open(a, {});
    ADD_FAILURE() << "opened without a default model";
  } catch (const CodeError& e) {
    EXPECT_EQ(e.display(), "default_model must be set in 'provider/model' format");
  }
}

TEST_F(SessionTest, EntryPointsSettleIdsAndDefinitions) {
  auto a = agent();
  auto s1 = open(a, {});
  auto s2 = open(a, {});
  EXPECT_NE(s1->session_id(), s2->session_id());
  // Each session gets a client object of its own, even when the agent and the options are the
  // same.
  EXPECT_NE(s1->build_agent_loop().llm_client(), s2->build_agent_loop().llm_client());
  agent_api::SessionOptions named;
  named.session_id = "my-id";
  EXPECT_EQ(open(a, std::move(named))->session_id(), "my-id");

  subagent::AgentDefinition shape("shape", "A shaped agent");
  // Names the model without a provider; the session below still reports it as
  // "anthropic/claude-test".
  shape.model = subagent::ModelConfig{"claude-test", std::nullopt};
  shape.max_steps = 4;
  shape.prompt = "You explore.";
  shape.permissions.ask.push_back(permissions::PermissionRule("bash"));
  prompts::SystemPromptSlots slots;
  slots.role = "Explorer";
  // Passes slots along with the definition to see how they merge: the role from the options is
  // kept, and the definition's prompt goes to the front of the extra slot.
  auto s =
      platform::block_on(a->session_for_agent(ws.str(), shape, agent_api::SessionOptions().with_prompt_slots(slots)));
  EXPECT_EQ(s->model_name(), "anthropic/claude-test");
  // The definition's max_steps arrives as the session's limit on tool rounds.
  EXPECT_EQ(s->config().max_tool_rounds, 4u);
  EXPECT_FALSE(s->config().permission_checker);  // ask rules alone install nothing
  EXPECT_EQ(s->config().prompt_slots.role.value_or(""), "Explorer");
  EXPECT_EQ(s->config().prompt_slots.extra.value_or("").rfind("You explore.", 0), 0u);
}

// Each step removes the cause of the previous error, so the next check is reached: first no store,
// then no runtime, then no such record, and last a record that cannot be read.
TEST_F(SessionTest, ResumeErrors) {
  auto a = agent();
  try {
    platform::block_on([&] { a->resume_session("x", {}); });
    FAIL();
  } catch (const CodeError& e) {
    EXPECT_EQ(e.display(), "Session error: resume_session requires a session_store in SessionOptions");
  }
  agent_api::SessionOptions o;
  o.session_store = store::MemorySessionStore::create();
  try {
    // The store is set by now, so calling from outside the runtime is the only thing left to
    // refuse.
    a->resume_session("x", o);  // this thread is not inside the runtime
    FAIL();
  } catch (const CodeError& e) {
    EXPECT_EQ(e.display(), "Session error: No async runtime available for session resume");
  }
  try {
    platform::block_on([&] { a->resume_session("missing", o); });
    FAIL();
  } catch (const CodeError& e) {
    EXPECT_EQ(e.display(), "Session error: Session not found: missing");
  }
  // The file exists under the right name but does not parse, which must give a load error and not
  // "Session not found".
  sessions.write("broken.json", "{not json");
  o.session_store = store::FileSessionStore::create(sessions.path());
  try {
    platform::block_on([&] { a->resume_session("broken", o); });
    FAIL();
  } catch (const CodeError& e) {
    // Only the prefix is fixed, since the rest is the wording of the underlying error.
    EXPECT_EQ(e.detail().rfind("Failed to load session broken: ", 0), 0u) << e.detail();
  }
}

TEST_F(SessionTest, DirectToolCallsUseTheWorkspaceBoundary) {
  ws.write("a.txt", "alpha\n");
  ws.write("sub/b.txt", "beta\n");
  auto s = open(agent(), {});
  // Returns just the output and lets exceptions through; the calls that need the exit code or the
  // metadata use tool() directly.
  auto call = [&](const std::string& name, const char* key, const std::string& value) {
    return platform::block_on(s->tool(name, Value{{key, value}})).output;
  };
  EXPECT_NE(call("read", "file_path", "a.txt").find("alpha"), std::string::npos);
  // outside the workspace
  EXPECT_THROW(platform::block_on(s->tool("read", Value{{"file_path", "/etc/hostname"}})), CodeError);
  EXPECT_EQ(call("glob", "pattern", "**/*.txt").rfind("a.txt\nsub/b.txt", 0), 0u) << call("glob", "pattern", "**/*.txt");
  EXPECT_NE(call("grep", "pattern", "beta").find("b.txt"), std::string::npos) << call("grep", "pattern", "beta");
  EXPECT_NE(call("bash", "command", "echo direct-ok").find("direct-ok"), std::string::npos);
  auto unknown = platform::block_on(s->tool("nope", Value::object()));
  EXPECT_EQ(unknown.name, "nope");
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.output, "Unknown tool: nope");
  auto written = platform::block_on(s->tool("write", Value{{"file_path", "c.txt"}, {"content", "gamma"}}));
  EXPECT_EQ(written.exit_code, 0);
  EXPECT_EQ(ws.read("c.txt"), "gamma");
  // Must hold before the next line, which dereferences the optional.
  ASSERT_TRUE(written.metadata);
  EXPECT_TRUE(written.metadata->contains("file_path"));
  // Direct calls stay out of the conversation: after all of them the history still has no message.
  EXPECT_TRUE(s->history().empty());
}

TEST_F(SessionTest, SandboxConfigWithoutHandleRefusesBash) {
  agent_api::SessionOptions o;
  o.sandbox_config = agent_api::SandboxConfig{};
  LogCapture logs;
  auto s = open(agent(), std::move(o));
  // The command leaves a file behind if it runs, so its absence below shows that bash did not fall
  // back to the host. The refusal comes back as output and not as an exception.
  std::string out = platform::block_on(s->tool("bash", Value{{"command", "touch ran-on-host"}})).output;
  EXPECT_NE(out.find("no sandbox handle"), std::string::npos) << out;
  EXPECT_FALSE(ws.exists("ran-on-host"));
  EXPECT_TRUE(logs.contains(Level::Warn, "sandbox_config is set but no sandbox_handle was provided"));
}

TEST_F(SessionTest, RegistriesAndCommandContext) {
  auto s = open(agent(), {});
  EXPECT_EQ(s->registries().hook_count(), 0u);
  s->registries().register_hook(hooks::Hook("h1", hooks::HookEventType::PreToolUse));
  // Has the same id as the hook before it but another event type. The count stays at 1, so the id
  // alone is the key and the second registration replaces the first.
  s->registries().register_hook(hooks::Hook("h1", hooks::HookEventType::PostToolUse));
  EXPECT_EQ(s->registries().hook_count(), 1u);
  EXPECT_FALSE(s->registries().unregister_hook("unknown"));
  EXPECT_TRUE(s->registries().unregister_hook("h1"));
  EXPECT_EQ(s->registries().hook_count(), 0u);

  // One message is put in so that history_len in the context has a value other than zero to show.
  s->replace_history({llm::Message::user("x")});
  auto ctx = command_context(*s);
  EXPECT_EQ(ctx.history_len, 1u);
  EXPECT_EQ(ctx.session_id, s->session_id());
  EXPECT_EQ(ctx.workspace, ws.str());
  EXPECT_EQ(ctx.model, "anthropic/claude-test");
  EXPECT_TRUE(ctx.mcp_servers.empty());
  // Compares addresses: the context points back at this very session.
  EXPECT_EQ(ctx.host, s.get());
  {
    // The inner block lets the guard on the registry go as soon as the two lookups are done.
    auto guard = s->registries().command_registry();
    EXPECT_TRUE(guard->find("loop"));
    EXPECT_TRUE(guard->find("cron-cancel"));
  }
}

TEST_F(SessionTest, AgentDefinitionsFromDirectoriesAndLaterRegistration) {
  // Four separate directories: two define the same agent name, one is registered only after the
  // session is open, and one stays empty.
  testing::TempWorkspace first("zuv-agents-a"), second("zuv-agents-b"), late("zuv-agents-c"), empty("zuv-agents-d");
  first.write("reviewer.md", "---\nname: reviewer\ndescription: first\n---\nReview from A.\n");
  second.write("reviewer.md", "---\nname: reviewer\ndescription: second\n---\nReview from B.\n");
  late.write("fixer.yaml", "name: fixer\ndescription: fixes\n");
  late.write("notes.txt", "not a definition\n");
  auto s = open(agent(), agent_api::SessionOptions().with_agent_dir(first.path()).with_agent_dir(second.path()));
  // A reference and not a copy, so the agent registered further down becomes visible through it.
  const subagent::AgentRegistry& registry = s->registries().agent_registry();
  EXPECT_TRUE(registry.get("explore"));  // built-ins stay
  auto reviewer = registry.get("reviewer");
  ASSERT_TRUE(reviewer);
  EXPECT_EQ(reviewer->description, "second");  // the later directory wins
  EXPECT_FALSE(registry.get("fixer"));

  // Starts after the session is open, so the build's own Info messages are not among those counted
  // below.
  LogCapture logs;
  // Returns the number of agents registered: fixer.yaml counts, notes.txt is passed over.
  EXPECT_EQ(s->registries().register_agent_dir(late.path()), 1u);
  EXPECT_TRUE(registry.get("fixer"));
  auto infos = logs.at(Level::Info);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].message, "Dynamically registered agent");
  EXPECT_EQ(s->registries().register_agent_dir(empty.path()), 0u);
  // Still the one entry from before, so an empty directory adds no message.
  EXPECT_EQ(logs.at(Level::Info).size(), 1u);
}

TEST_F(SessionTest, DroppingTheSessionFreesItsExecutorAndClient) {
  // The skill tool's child runner sits in the executor's own registry; it
  // must not keep the executor (and with it the session's parts) alive.
  auto s = open(agent(), {});
  // The loop object is a temporary that is gone at the end of the statement, so only the weak
  // pointer remains and the test itself keeps nothing alive.
  std::weak_ptr<tools::ToolExecutor> executor = s->build_agent_loop().parts().tool_executor;
  std::weak_ptr<llm::LlmClient> client = s->build_agent_loop().llm_client();
  // Makes sure the skill tool is really there. Without it, the ownership loop this test looks for
  // could not arise and the checks would pass for nothing.
  ASSERT_TRUE(has(s->registries().tool_names(), "Skill"));
  s.reset();
  EXPECT_TRUE(executor.expired());
  EXPECT_TRUE(client.expired());
}

TEST(CompactJsonValue, Renderings) {
  const std::string letters(200, 'a');
  // "é" is two bytes: put its first byte at index 179 so the cut falls inside it.
  const std::string accented = std::string(179, 'b') + "\xc3\xa9" + "tail";
  struct Case {
    Value value;
    std::string expected;
  };
  // Null gives an empty text, and a string comes without quotes, with its ends trimmed and each
  // run of white space, the wide U+3000 included, made into one space. The 200 letters show the
  // limit: 180 are kept and "..." is added on top.
  const std::vector<Case> cases = {
      {Value(nullptr), ""},
      {Value("  two\nwords  "), "two words"},
      {Value{{"k", "v"}}, R"({"k":"v"})"},
      {Value(letters), std::string(180, 'a') + "..."},
      {Value(accented), std::string(179, 'b') + "..."},
      {Value("a\u3000\u3000b"), "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact_json_value(c.value), c.expected) << c.value.dump();
}

}  // namespace
}  // namespace zuv::session::test
