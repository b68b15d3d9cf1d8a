// What the configuration reader says on standard error about a file it reads
// anyway: names it does not know (with their block and line), and providers
// whose requests go to the default OpenAI endpoint. Each once, as written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/base.hpp"
#include "config/config.hpp"
#include "support/temp_workspace.hpp"

using zuv::config::CodeConfig;

namespace {

// Reads the text through from_hcl with standard error captured and returns what was written there.
// The configuration itself is discarded, since the tests that use this helper compare nothing but
// the warnings.
std::string warnings_of(const char* hcl) {
  ::testing::internal::CaptureStderr();
  // GoogleTest permits a single stderr capture at a time and aborts when a second one starts, so
  // the capture has to be ended on the failing path as well as on the normal one.
  try {
    (void)CodeConfig::from_hcl(hcl);
  } catch (...) {
    ::testing::internal::GetCapturedStderr();
    // The exception goes on to the test unchanged. The captured text is thrown away first, so a
    // case that fails to read shows up as an exception and the next capture can start.
    throw;
  }
  return ::testing::internal::GetCapturedStderr();
}

}  // namespace

// The variables cover three states of env() in a base_url: not set, set to the empty string, and
// set to an address. They have to be in place before the loop, because the warnings depend on the
// environment at the time each text is read.
TEST(ConfigWarnings, UnknownNamesAndDefaultEndpointsAreNamedOnce) {
  ::unsetenv("ZUV_TEST_UNSET_BASE_URL");
  ::setenv("ZUV_TEST_EMPTY_BASE_URL", "", 1);
  ::setenv("ZUV_TEST_SET_BASE_URL", "http://127.0.0.1:9/v1", 1);
  struct Case {
    const char* name;
    const char* hcl;
    // The complete expected output, compared as a whole, so the order of the lines and the absence
    // of further lines are checked too. An empty string means the reader must stay silent.
    const char* stderr_text;
  };
  const Case cases[] = {
      {"a misspelt attribute in a provider", R"(default_model = "openai/m"
providers {
  name = "openai"
  base_ulr = "http://my-gateway/v1"
  models { id = "m" }
}
)",
       "zuv-code: unknown configuration attribute `base_ulr` in block `providers` at line 4 \u2014 ignored\n"},
      {"at the top level, an attribute and a block", R"(defualt_model = "openai/m"

sesions_dir = "/tmp/s"
serch {
  timeout = 3
}
)",
       "zuv-code: unknown configuration attribute `defualt_model` at line 1 \u2014 ignored\n"
       "zuv-code: unknown configuration attribute `sesions_dir` at line 3 \u2014 ignored\n"
       "zuv-code: unknown configuration block `serch` at line 4 \u2014 ignored\n"},
      {"nested blocks, an engine entry and an object value", R"(providers {
  name = "openai"
  models {
    id = "a"
    limits { output = 5 }
  }
  models {
    id = "b"
    reasonning = true
  }
}
search {
  engine {
    ddg { wieght = 2 }
  }
}
document_parser = { enabled = true, max_size = 3 }
)",
       "zuv-code: unknown configuration block `limits` in block `providers.models` at line 5 \u2014 ignored\n"
       "zuv-code: unknown configuration attribute `reasonning` in block `providers.models` at line 9 \u2014 ignored\n"
       "zuv-code: unknown configuration attribute `wieght` in block `search.engine.ddg` at line 14 \u2014 ignored\n"
       "zuv-code: unknown configuration attribute `max_size` in block `document_parser` at line 17 \u2014 ignored\n"},
      {"an MCP server entry", R"(mcp_servers {
  name = "fs"
  transport = "stdio"
  command = "/bin/true"
  descripton = "files"
  env { ANY_NAME = "kept" }
}
)",
       "zuv-code: unknown configuration attribute `descripton` in block `mcp_servers` at line 5 \u2014 ignored\n"},
      {"a provider the factory does not know, without base_url", R"(providers {
  name = "mistral"
  api_key = "k"
  models { id = "a" }
  models { id = "b" }
}
providers {
  name = "gateway"
  base_url = env("ZUV_TEST_UNSET_BASE_URL")
  models { id = "c" }
}
)",
       "zuv-code: provider `mistral` has no base_url: its requests go to https://api.openai.com/v1/chat/completions\n"
       "zuv-code: provider `gateway` has base_url = env(\"ZUV_TEST_UNSET_BASE_URL\"), but ZUV_TEST_UNSET_BASE_URL is not "
       "set: its requests go to https://api.openai.com/v1/chat/completions\n"},
      {"a base_url from a variable that gives none, for providers of their own endpoints too", R"(providers {
  name = "openai"
  api_key = "k"
  base_url = env("ZUV_TEST_UNSET_BASE_URL")
  models { id = "a" }
}
providers {
  name = "anthropic"
  models {
    id = "c"
    base_url = env("ZUV_TEST_UNSET_BASE_URL")
  }
}
providers {
  name = "zhipu"
  base_url = env("ZUV_TEST_EMPTY_BASE_URL")
  models { id = "g" }
}
)",
       "zuv-code: provider `openai` has base_url = env(\"ZUV_TEST_UNSET_BASE_URL\"), but ZUV_TEST_UNSET_BASE_URL is not "
       "set: its requests go to https://api.openai.com/v1/chat/completions\n"
       "zuv-code: provider `anthropic` has base_url = env(\"ZUV_TEST_UNSET_BASE_URL\"), but ZUV_TEST_UNSET_BASE_URL is "
       "not set: its requests go to https://api.anthropic.com/v1/messages\n"
       "zuv-code: provider `zhipu` has base_url = env(\"ZUV_TEST_EMPTY_BASE_URL\"), but ZUV_TEST_EMPTY_BASE_URL is "
       "empty: its requests have no address\n"},
      {"a variable that gives none where another address stands", R"(providers {
  name = "openai"
  base_url = env("ZUV_TEST_SET_BASE_URL")
  models {
    id = "a"
    base_url = env("ZUV_TEST_UNSET_BASE_URL")
  }
}
providers {
  name = "gpt"
  base_url = env("ZUV_TEST_UNSET_BASE_URL")
  models {
    id = "b"
    base_url = "http://127.0.0.1:9/v1"
  }
}
)",
       ""},
      {"nothing to say", R"(default_model = "mistral/a"
providers {
  name = "mistral"
  headers { X_Custom_Header = "v" }
  models {
    id = "a"
    base_url = "http://127.0.0.1:9/v1"
    limit { output = 5 }
  }
}
providers {
  name = "anthropic"
  models { id = "claude" }
}
providers {
  name = "zhipu"
  models { id = "glm" }
}
mcp_servers {
  name = "h"
  transport = "http"
  url = "http://127.0.0.1:9"
  tool_timeout_secs = 5
  headers { X_Key = "k" }
}
search {
  engine {
    ddg { weight = 2 }
  }
}
)",
       ""},
  };
  for (const auto& c : cases) {
    // The cases share one assertion, so the trace is what tells which of them failed.
    SCOPED_TRACE(c.name);
    // One line per provider is part of the check: `mistral` has models `a` and `b` and still
    // yields a single warning. Neighbouring cases show that a model's own base_url silences the
    // provider's warning, even when the provider's variable is unset.
    EXPECT_EQ(warnings_of(c.hcl), c.stderr_text);
  }
}

// From a file the line is that file's; a configuration that fails to read
// still names the unknown names first (they may be why it fails).
TEST(ConfigWarnings, FileNamedAndWarningsBeforeAFailure) {
  zuv::testing::TempWorkspace ws("zuv-config-warn");
  const auto path = ws.write("agent.hcl", "providers {\n  nme = \"openai\"\n}\n");
  ::testing::internal::CaptureStderr();
  // Since `nme` is ignored, the provider has no name and the read must fail. EXPECT_THROW catches
  // the error here, so control still reaches the statement that ends the capture.
  EXPECT_THROW(CodeConfig::from_file(path), zuv::CodeError);
  // The text has been written although from_file threw. Compared with the from_hcl cases, the line
  // number is followed by `of` and the path.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "zuv-code: unknown configuration attribute `nme` in block `providers` at line 2 of " + path.string() +
                " \u2014 ignored\n");
}
