/*
 * Sends requests straight into the handler that OnThisMachine returns and compares status, error
 * sentence, audit entries and hook text with a table of cases. Serve runs one request with its own
 * recorder and audit capture and condenses the result into an Outcome. The hook's reason comes
 * back through a variable at namespace scope, so the loop clears it before each request.
 */
#include "api/core/gate/machine_rule.h"

#include <gtest/gtest.h>

#include "api/core/gate/gate_test_support.h"
#include "base/json/json.h"
#include "base/testing/scoped_env.h"

namespace vl::api::core {
namespace {

using testing::AuditCapture;
using testing::GateScope;
using vl::testing::ScopedEnv;

// The first string is the variable the cases set, and the second opens the sentence expected when
// the switch is off.
const DesktopGate kGate{"VL_TEST_MACHINE_RULE", "the test feature", "not in a workspace"};

// MachineRule::Refused is a plain function pointer and can't capture, so the reason has to be left
// here.
std::string refused_with;
void Remember(const http::Request&, const std::string& reason) { refused_with = reason; }

struct Outcome {
  int code;
  std::string error;
  size_t denied;  // request.denied entries written
};

Outcome Serve(const MachineRule& rule, const std::string& method, const std::string& remote,
              const auth::Token* token = nullptr) {
  AuditCapture audit;
  auto r = http::NewRequest(method, "/api/thing", "");
  r->remote_addr = remote;
  // Stands in for RequireRole, which is not part of this chain; GateMinRole is therefore
  // Role::kNone in these cases.
  if (token != nullptr) RequestWithToken(*r, *token);
  http::Recorder w;
  // No refusal answers 204, so that status shows that `next` ran.
  OnThisMachine(rule, [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); })(w, *r);
  auto v = json::ParseFirst(w.body);
  size_t denied = 0;
  for (const auto& e : audit.Take()) denied += e.Action == "request.denied";
  return {w.code, v ? json::GetString(v->value, "error") : "", denied};
}

TEST(MachineRule, ChecksInOrderAndAnswersAsDeclared) {
  GateScope scope;
  ScopedEnv unset("VL_TEST_MACHINE_RULE", nullptr);
  const std::string here = "127.0.0.1:1", away = "203.0.113.9:1";
  // Expected for "off" as well as "0": the sentence ends in =0 for both spellings.
  const std::string off =
      "the test feature is switched off on this install (VL_TEST_MACHINE_RULE=0)";
  // An admin, so that the refusal comes from the scope, which lists prod and not local.
  auth::Token scoped;
  scoped.Name = "ci";
  scoped.Role = "admin";
  scoped.Envs = {"prod"};

  const MachineRule plain{.Methods = {"GET"}, .Gate = &kGate, .Elsewhere = "come to the machine"};
  // Shares the gate and sentences of `plain`, so the denied count of a switched-off request, 0
  // there and 1 here, differs through AuditRefusals alone.
  MachineRule audited = plain;
  audited.AuditRefusals = true;
  audited.Refused = Remember;

  struct Case {
    const char* name;
    const MachineRule* rule;
    const char* gate;  // the variable's value; nullptr: unset
    std::string method, remote;
    bool scoped;
    Outcome want;
  } cases[] = {
      {"on this machine", &plain, nullptr, "GET", here, false, {204, "", 0}},
      {"a token scoped elsewhere, before the method",
       &plain,
       nullptr,
       "PUT",
       here,
       true,
       {403, "this token is not scoped to environment local", 1}},
      {"the method before the switch",
       &plain,
       "0",
       "PUT",
       here,
       false,
       {405, "method PUT not allowed", 0}},
      {"switched off", &plain, "0", "GET", here, false, {403, off, 0}},
      {"switched off, audited", &audited, "off", "GET", here, false, {403, off, 1}},
      // A refusal for the caller's place is about who asked: audited whatever the rule says.
      {"a caller elsewhere", &plain, nullptr, "GET", away, false, {403, "come to the machine", 1}},
      {"a caller elsewhere, audited",
       &audited,
       nullptr,
       "GET",
       away,
       false,
       {403, "come to the machine", 1}},
      {"a caller elsewhere, forced on", &plain, " Yes ", "GET", away, false, {204, "", 0}},
      {"no rule but the scope", &kPanelHostOnly, "0", "PUT", away, false, {204, "", 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv gate("VL_TEST_MACHINE_RULE", c.gate);
    refused_with.clear();
    Outcome got = Serve(*c.rule, c.method, c.remote, c.scoped ? &scoped : nullptr);
    EXPECT_EQ(got.code, c.want.code);
    EXPECT_EQ(got.error, c.want.error);
    EXPECT_EQ(got.denied, c.want.denied);
    // The route's own hook hears of the refusals of the switch and the caller's place only.
    bool hook = c.rule->Refused != nullptr && c.want.code == 403;
    // `plain` has no hook, so even its 403 cases expect the cleared string.
    EXPECT_EQ(refused_with, hook ? c.want.error : "");
  }
}

}  // namespace
}  // namespace vl::api::core
