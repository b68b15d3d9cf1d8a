/*
 * Checks how a ConfirmationPolicy is written to JSON and read back. Writing is compared with exact
 * text, compact and pretty, so key order and spacing are part of the contract. Reading is more
 * lenient: it takes keys in any order, an array of the fields, and variants given as objects, and
 * its failures are compared by message through read_error.
 */
#include "security/hitl.hpp"

#include <gtest/gtest.h>

#include "platform/json/json.hpp"

namespace zuv::hitl {
namespace {

using queue::SessionLane;

std::string read_error(const std::string& text) {
  try {
    json::from_str<ConfirmationPolicy>(text);
  } catch (const json::JsonError& e) {
    std::string m = e.message();
    // Drops the trailing position so that cases compare only the reason. Without such a suffix,
    // find returns npos and substr keeps the whole message.
    return m.substr(0, m.find(" at line "));
  }
  return "no error";
}

TEST(ConfirmationPolicyJson, WritesKeysInOrder) {
  ConfirmationPolicy p{true, 30000, TimeoutAction::AutoApprove, {SessionLane::Query}};
  EXPECT_EQ(json::to_string(p),
            R"({"enabled":true,"default_timeout_ms":30000,"timeout_action":"AutoApprove","yolo_lanes":["Query"]})");
  EXPECT_EQ(json::to_string_pretty(ConfirmationPolicy{}),
            "{\n  \"enabled\": false,\n  \"default_timeout_ms\": 0,\n  \"timeout_action\": \"Reject\",\n"
            "  \"yolo_lanes\": []\n}");
}

TEST(ConfirmationPolicyJson, RoundTrip) {
  // The timeout is the largest 64-bit unsigned value, which a detour through a double would round.
  ConfirmationPolicy p{true, 18446744073709551615ull, TimeoutAction::Reject,
                       {SessionLane::Generate, SessionLane::Control, SessionLane::Execute}};
  EXPECT_EQ(json::from_str<ConfirmationPolicy>(json::to_string_pretty(p)), p);
  EXPECT_EQ(json::from_value<ConfirmationPolicy>(json::to_value(p)), p);
}

TEST(ConfirmationPolicyJson, AcceptedForms) {
  // Unknown keys are ignored, a repeated lane counts once, and a variant may be an object with a
  // null value.
  auto p = json::from_str<ConfirmationPolicy>(
      R"({"yolo_lanes":["Execute","Query","Execute",{"Control":null}],"other":[1],"timeout_action":{"AutoApprove":null},)"
      R"("default_timeout_ms":5,"enabled":false})");
  EXPECT_EQ(p, (ConfirmationPolicy{false, 5, TimeoutAction::AutoApprove,
                                   {SessionLane::Execute, SessionLane::Query, SessionLane::Control}}));

  // The array form follows the order in which the fields are written.
  auto positional = json::from_str<ConfirmationPolicy>(R"([true,100,"Reject",["Generate"]])");
  EXPECT_EQ(positional, (ConfirmationPolicy{true, 100, TimeoutAction::Reject, {SessionLane::Generate}}));
}

TEST(ConfirmationPolicyJson, ReaderErrors) {
  struct Case {
    const char* label;
    const char* text;
    const char* error;
  };
  // The duplicate key case also lacks other fields, so the repeat must be reported before anything
  // missing. Variant names are matched with case.
  const Case cases[] = {
      {"no yolo_lanes", R"({"enabled":true,"default_timeout_ms":1,"timeout_action":"Reject"})",
       "missing field `yolo_lanes`"},
      {"lower-case action", R"({"enabled":true,"default_timeout_ms":1,"timeout_action":"reject","yolo_lanes":[]})",
       "unknown variant `reject`, expected `Reject` or `AutoApprove`"},
      {"action object with a value",
       R"({"enabled":true,"default_timeout_ms":1,"timeout_action":{"Reject":1},"yolo_lanes":[]})",
       "invalid type: integer `1`, expected unit"},
      {"lower-case lane", R"({"enabled":true,"default_timeout_ms":1,"timeout_action":"Reject","yolo_lanes":["query"]})",
       "unknown variant `query`, expected one of `Control`, `Query`, `Execute`, `Generate`"},
      {"duplicate key", R"({"enabled":true,"enabled":true})", "duplicate field `enabled`"},
      {"negative timeout", R"({"enabled":true,"default_timeout_ms":-1,"timeout_action":"Reject","yolo_lanes":[]})",
       "invalid value: integer `-1`, expected u64"},
      {"neither object nor array", R"("Reject")",
       "invalid type: string \"Reject\", expected struct ConfirmationPolicy"},
      {"short array", R"([true,1,"Reject"])", "invalid length 3, expected struct ConfirmationPolicy with 4 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.label;
}

}  // namespace
}  // namespace zuv::hitl
