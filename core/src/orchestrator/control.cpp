/*
 * Turns a control signal into a JSON object by picking the writer for the alternative it holds.
 */
#include "orchestrator/control.hpp"

namespace zuv::orchestrator {

namespace {
struct SignalWriter {
  Value operator()(const signals::Pause&) const { return {{"type", "pause"}}; }
  Value operator()(const signals::Resume&) const { return {{"type", "resume"}}; }
  Value operator()(const signals::Cancel&) const { return {{"type", "cancel"}}; }
  Value operator()(const signals::AdjustParams& s) const {
    Value out{{"type", "adjust_params"}};
    // Each limit is tested for presence, so a limit of 0 is still written.
    if (s.max_steps) out["max_steps"] = *s.max_steps;
    if (s.timeout_ms) out["timeout_ms"] = *s.timeout_ms;
    return out;
  }
  Value operator()(const signals::InjectPrompt& s) const { return {{"type", "inject_prompt"}, {"prompt", s.prompt}}; }
};
}  // namespace

// std::visit needs an overload for every alternative, so a new signal without one fails to
// compile.
Value to_json(const ControlSignal& signal) { return std::visit(SignalWriter{}, signal.value); }

}  // namespace zuv::orchestrator
