// Session: one workspace-bound conversation; prompts, streaming, side
// questions, history, save and cancel.
#include <functional>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "classes.hpp"
#include "convert.hpp"
#include "base/base.hpp"
#include "events.hpp"
#include "runtime.hpp"
#include "value_classes.hpp"
#include "session/session.hpp"
#include "session_handle.hpp"

namespace zuv::py_module {

namespace {

// None gives an empty optional, meaning no history was passed; an empty list still gives a present
// one. Only a list or a subclass of it is accepted, so a tuple is refused with a TypeError naming
// 'tuple'.
std::optional<std::vector<llm::Message>> history_arg(const py::object& history) {
  if (history.is_none()) return std::nullopt;
  if (!py::isinstance<py::list>(history)) {
    throw py::type_error(std::string("argument 'history': '") + Py_TYPE(history.ptr())->tp_name +
                         "' object cannot be converted to 'PyList'");
  }
  return history_from_python(history);
}

// The attachments argument: a sequence of dicts (a str refused).
std::vector<py::dict> attachment_dicts(const py::object& attachments) {
  // A str has to be refused first: it passes the sequence check below and would then be walked
  // character by character.
  if (PyUnicode_Check(attachments.ptr())) throw py::type_error("argument 'attachments': Can't extract `str` to `Vec`");
  // A generator is refused here, and so is a single dict passed without a list around it, since
  // PySequence_Check is false for dicts.
  if (!PySequence_Check(attachments.ptr())) {
    throw py::type_error(std::string("argument 'attachments': '") + Py_TYPE(attachments.ptr())->tp_name +
                         "' object cannot be converted to 'Sequence'");
  }
  std::vector<py::dict> out;
  for (auto item : attachments) {
    if (!py::isinstance<py::dict>(item)) {
      throw py::type_error(std::string("argument 'attachments': '") + Py_TYPE(item.ptr())->tp_name +
                           "' object cannot be converted to 'PyDict'");
    }
    // The borrow converts nothing, so it depends on the isinstance check above; it takes its own
    // reference, which keeps the dict alive after the loop moves on.
    out.push_back(py::reinterpret_borrow<py::dict>(item));
  }
  return out;
}

// Copies one dict's content into C++ memory, so that the core can use it later without the
// interpreter lock. `data` is checked and converted before `media_type` is looked at, so with both
// missing the error names `data`.
llm::Attachment to_attachment(const py::dict& d) {
  if (!d.contains("data")) throw py::value_error("Attachment missing 'data' field");
  py::object data = d["data"];
  if (PyUnicode_Check(data.ptr())) throw py::type_error("Can't extract `str` to `Vec`");
  std::string bytes;
  if (PyBytes_Check(data.ptr())) {
    // The size is passed explicitly because the data may contain zero bytes, at which a plain C
    // string would end.
    bytes = std::string(PyBytes_AsString(data.ptr()), static_cast<std::size_t>(PyBytes_Size(data.ptr())));
  } else {
    // Anything else iterable, such as a bytearray or a list of ints, is read item by item as 8-bit
    // values: [137, 80] becomes the two bytes 0x89 0x50.
    for (auto item : py::iter(data)) bytes.push_back(static_cast<char>(unsigned_arg(item, "data", 8)));
  }
  if (!d.contains("media_type")) throw py::value_error("Attachment missing 'media_type' field");
  py::object media = d["media_type"];
  if (!PyUnicode_Check(media.ptr())) throw py::type_error("Attachment 'media_type' must be a str");
  return llm::Attachment{std::move(bytes), media.cast<std::string>()};
}

// Checks in order: attachments' types, history, attachment contents, history conversion.
std::pair<std::vector<llm::Attachment>, std::optional<std::vector<llm::Message>>> attachment_args(
    const py::object& attachments, const py::object& history) {
  auto dicts = attachment_dicts(attachments);
  // Called only for the TypeError it raises: the condition holds exactly when history_arg refuses
  // the type. A real list is left until the return below, so a bad attachment is reported before a
  // malformed message inside the history.
  if (!history.is_none() && !py::isinstance<py::list>(history)) history_arg(history);
  std::vector<llm::Attachment> out;
  for (const auto& d : dicts) out.push_back(to_attachment(d));
  return {std::move(out), history_arg(history)};
}

// A run the provider would refuse is refused here, before the core is
// called: ValueError naming the message, the rule and the provider. A slash
// command is the session's to answer and sends no history.
void refuse_unsendable(const PySession& s, const std::string& prompt, const std::vector<llm::Attachment>& attachments,
                       const std::optional<std::vector<llm::Message>>& history, bool commands_apply) {
  // `commands_apply` is true for send and stream. The attachment methods pass false, as they never
  // dispatch commands, so a prompt that looks like one is checked there like any other.
  if (commands_apply && commands::CommandRegistry::is_command(prompt)) return;
  if (auto refusal = s.inner->request_refusal(prompt, attachments, history)) throw py::value_error(*refusal);
}

// The Python result carries no messages: they are let go of here, while the
// interpreter lock is still released, rather than after the conversion.
agent::AgentResult without_messages(agent::AgentResult result) {
  result.messages = {};
  return result;
}

// A prompt sent and waited for on the calling thread. A slash command's
// handlers run here, outside any coroutine: the interpreter's exit may end this
// thread inside a Python handler, and no coroutine frame may stop that
// unwinding.
agent::AgentResult sent(session::AgentSession& session, const std::string& prompt,
                        const std::optional<std::vector<llm::Message>>& history) {
  // An empty result from dispatch_command does not end the call: the prompt then falls through to
  // the ordinary send below. Only a command that gave an output is finished through
  // answer_command.
  if (commands::CommandRegistry::is_command(prompt))
    if (auto out = session.dispatch_command(prompt))
      return platform::block_on(session.answer_command(std::move(*out), history));
  return platform::block_on(session.send(prompt, history));
}

// What stops a stream's run: the session's cancel, without keeping the
// session alive for the stream.
std::function<void()> cancel_of(const PySession& s) {
  // Once the session is gone, lock() gives null and the call does nothing; otherwise `live` keeps
  // the session in existence until cancel has returned.
  return [session = std::weak_ptr<session::AgentSession>(s.inner)] {
    if (auto live = session.lock()) live->cancel();
  };
}

// Put before the core's error text as it is, hence the trailing space. It covers only what is
// thrown while the stream is being started.
constexpr const char* kStreamFailed = "Failed to start stream: ";

constexpr const char* kAttachmentArgs =
    "Args:\n    prompt: The prompt to send\n"
    "    attachments: List of dicts with \"data\" (bytes) and \"media_type\" (str) keys\n"
    "    history: Optional conversation history";

}  // namespace

// The Python object shares ownership of the session. Call this only after register_session has
// run, because the cast needs the registered class; the class itself offers Python no constructor.
py::object make_session(std::shared_ptr<session::AgentSession> s) { return py::cast(PySession{std::move(s)}); }

// The prompt methods share one shape. Python arguments are first turned into C++ values with the
// interpreter lock held, then refuse_unsendable may reject the request, then run_core or
// start_core makes the core call with the lock released, and finally the result or event stream is
// built with the lock held again. Code inside the core lambdas must therefore not touch Python
// objects.
void register_session(py::module_& m) {
  // The docs below carry their own text signatures.
  py::options doc_options;
  doc_options.disable_function_signatures();
  py::class_<PySession> cls(m, "Session", "Workspace-bound session. All LLM and tool operations happen here.");
  no_constructor(cls, "Session");
  // These getters read the session directly, with the lock held. A path need not be valid UTF-8,
  // and pybind11's string caster would raise on one that is not, so the workspace goes through
  // lossy_utf8.
  cls.def_property_readonly(
         "session_id", [](const PySession& s) { return s.inner->session_id(); }, "Return the session ID.")
      .def_property_readonly(
          "workspace", [](const PySession& s) { return lossy_utf8(s.inner->workspace().string()); },
          "Return the workspace path.")
      .def_property_readonly(
          "init_warning", [](const PySession& s) { return s.inner->init_warning(); },
          "Return any deferred init warning (e.g. memory store failed to initialize).");
  cls.def(
      "send",
      [](const PySession& s, const py::object& prompt_arg, py::object history) {
        std::string prompt = str_arg(prompt_arg, "prompt");
        auto messages = history_arg(history);
        refuse_unsendable(s, prompt, {}, messages, true);
        // The lambdas may capture locals by reference because run_core does not return until its
        // body has finished, even when a signal handler raises. In that case the second lambda
        // cancels the session, possibly from another thread, and the handler's exception is raised
        // after send has ended. The prefix is added only to failures thrown by the body; the
        // refusal on a runtime thread comes without it.
        auto result = run_core(
            "Agent execution failed: ", [&] { return without_messages(sent(*s.inner, prompt, messages)); },
            [&] { s.inner->cancel(); });
        return make_agent_result(std::move(result));
      },
      py::arg("prompt"), py::arg("history") = py::none(),
      "send($self, prompt, history=None)\n--\n\nSend a prompt and wait for the complete response.\n\nArgs:\n"
      "    prompt: The prompt to send\n    history: Optional conversation history as list of dicts\n"
      "             `[{\"role\": \"user\", \"content\": [{\"type\": \"text\", \"text\": \"...\"}]}]`");
  cls.def(
      "stream",
      [](const PySession& s, const py::object& prompt_arg, py::object history) {
        std::string prompt = str_arg(prompt_arg, "prompt");
        auto messages = history_arg(history);
        refuse_unsendable(s, prompt, {}, messages, true);
        // Asked here, on the calling thread and before `start` runs: for a slash command run_core
        // may move its body to a pool thread, where the question would be put from the wrong
        // thread.
        const bool driven = stream_driven_here();
        // Used by both branches below. The run_core branch passes no interrupt, so an exception
        // from a signal handler during a slash command is raised only once the command has
        // returned.
        auto start = [&] { return s.inner->stream(prompt, messages, driven); };
        // A prompt only starts the run, on the calling thread; a slash command's
        // handlers (Python callbacks among them) run before it returns, so it is
        // waited for.
        auto started = commands::CommandRegistry::is_command(prompt) ? run_core(kStreamFailed, start)
                                                                   : start_core(kStreamFailed, start);
        // The stream gets a cancel function that holds the session weakly, so an open stream alone
        // does not keep the session alive.
        return make_event_stream(std::move(started.events), cancel_of(s),
                                 std::move(started.done));
      },
      py::arg("prompt"), py::arg("history") = py::none(),
      "stream($self, prompt, history=None)\n--\n\nSend a prompt and get a streaming iterator of events.\n\nArgs:\n"
      "    prompt: The prompt to send\n    history: Optional conversation history (same format as send)");
  // The doc text is a temporary string that dies at the end of this statement; that is enough
  // because pybind11 copies the doc while def runs.
  cls.def(
      "send_with_attachments",
      [](const PySession& s, const py::object& prompt_arg, py::object attachments, py::object history) {
        std::string prompt = str_arg(prompt_arg, "prompt");
        auto [files, messages] = attachment_args(attachments, history);
        refuse_unsendable(s, prompt, files, messages, false);
        // `files` and `messages` are structured bindings, which lambdas could not capture by name
        // before C++20, hence the explicit reference captures.
        auto result = run_core(
            "Agent execution failed: ",
            [&, &files = files, &messages = messages] {
              // Goes straight to the core rather than through `sent`, so no slash command is
              // dispatched for a prompt with attachments.
              return without_messages(platform::block_on(s.inner->send_with_attachments(prompt, files, messages)));
            },
            [&] { s.inner->cancel(); });
        return make_agent_result(std::move(result));
      },
      py::arg("prompt"), py::arg("attachments"), py::arg("history") = py::none(),
      (std::string("send_with_attachments($self, prompt, attachments, history=None)\n--\n\n"
                   "Send a prompt with image attachments and wait for the complete response.\n\n") +
       kAttachmentArgs)
          .c_str());
  cls.def(
      "stream_with_attachments",
      [](const PySession& s, const py::object& prompt_arg, py::object attachments, py::object history) {
        std::string prompt = str_arg(prompt_arg, "prompt");
        auto [files, messages] = attachment_args(attachments, history);
        refuse_unsendable(s, prompt, files, messages, false);
        const bool driven = stream_driven_here();
        // Unlike `stream`, this needs no run_core branch: no command handlers run before the core
        // call returns, so start_core fits every prompt.
        auto started = start_core(kStreamFailed, [&, &files = files, &messages = messages] {
          return s.inner->stream_with_attachments(prompt, files, messages, driven);
        });
        return make_event_stream(std::move(started.events), cancel_of(s),
                                 std::move(started.done));
      },
      py::arg("prompt"), py::arg("attachments"), py::arg("history") = py::none(),
      (std::string("stream_with_attachments($self, prompt, attachments, history=None)\n--\n\n"
                   "Stream a prompt with image attachments.\n\n") +
       kAttachmentArgs)
          .c_str());
  cls.def(
      "btw",
      [](const PySession& s, const py::object& question_arg) {
        std::string question = str_arg(question_arg, "question");
        // No interrupt is passed, so the session's cancel is not called on Ctrl-C; the
        // KeyboardInterrupt is raised after the question has been answered or has failed.
        auto result = run_core("btw query failed: ", [&] { return platform::block_on(s.inner->btw(question)); });
        return make_btw_result(result);
      },
      py::arg("question"),
      "btw($self, question)\n--\n\nAsk an ephemeral side question without affecting conversation history.\n\n"
      "Args:\n    question: The question to ask\n\nReturns:\n    BtwResult with question, answer, and usage");
  cls.def(
      "history", [](const PySession& s) { return history_to_python(s.inner->history()); },
      "history($self)\n--\n\nReturn the session's conversation history as a list of dicts.\n\n"
      "`[{\"role\": str, \"content\": [{\"type\": \"text\", \"text\": str}]}]`");
  // Without an interrupt, a Ctrl-C does not cut the save short; its exception follows once the
  // save has returned.
  cls.def(
      "save", [](const PySession& s) { run_core("Save failed: ", [&] { s.inner->save(); }); },
      "save($self)\n--\n\nSave the session to the configured store.\n\nReturns None if no store is configured (no-op).");
  // Uses wait_released directly, so an exception from the core is not rewritten with a prefix.
  // `send` waits with the lock released, which is what lets another Python thread get here while
  // it runs.
  cls.def(
      "cancel", [](const PySession& s) { return wait_released([&] { return s.inner->cancel(); }); },
      "cancel($self)\n--\n\nCancel the current ongoing operation (send/stream).\n\n"
      "If an operation is in progress, this will trigger cancellation of the LLM streaming\n"
      "and tool execution. The operation will terminate as soon as possible.\n\n"
      ":returns: ``True`` if an operation was cancelled, ``False`` if no operation was in progress.");
  // These receive the same class object, so it must exist by now; `doc_options` is still in effect
  // while they run.
  register_session_tools(cls);
  register_session_hooks(cls);
  register_session_queue(cls);
  register_session_mcp(cls);
  register_session_agents(cls);
  // The path is converted as in the `workspace` property, so that printing a session does not fail
  // on an undecodable path. Example: `Session(id='a1', workspace='/tmp/w')`.
  cls.def("__repr__", [](const PySession& s) {
    return "Session(id='" + s.inner->session_id() + "', workspace='" + lossy_utf8(s.inner->workspace().string()) +
           "')";
  });
}

}  // namespace zuv::py_module
