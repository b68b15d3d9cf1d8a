#pragma once
// The blocking and the awaitable form of one model call side by side, each
// answered alike by a loopback server speaking the Messages wire format: the
// blocking form on the test's thread, the awaitable one on a runtime worker
// (where a blocking wait aborts the test). What each ended with and the
// request each sent, for the test to compare.
#include <functional>
#include <string>

#include "llm/llm.hpp"
#include "platform/async.hpp"

namespace zuv::testing {

struct BothForms {
  std::string blocking;  // the call's result as the test renders it, or "error: " and the error's long form
  std::string awaited;
  std::string blocking_request;  // the body each form sent
  std::string awaited_request;
};

// `answer` is the model's text; a `status` other than 200 answers with an
// error of the provider instead (not retried).
BothForms run_both_forms(const std::string& answer, int status,
                         const std::function<std::string(llm::LlmClient&)>& blocking,
                         const std::function<platform::Async<std::string>(llm::LlmClient&)>& awaited);

}  // namespace zuv::testing
