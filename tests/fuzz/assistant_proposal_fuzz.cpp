// Arguments a model proposes a call with: the stored copy writes back to the same text as the
// arguments, the summary is one line, and a call the request builder accepts becomes a POST to
// the panel's own API with a JSON body.
#include <cstdint>

#include "api/modules/assistant/executor.h"
#include "assistant/literal.h"
#include "assistant/pending.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl;
  std::string_view text = fuzz::Text(data, size);
  auto args = assistant::ParseLiteral(text);
  if (!args) return 0;
  assistant::PendingStore store;
  for (std::string_view tool :
       {"run_shell", "service.restart", "service.setenv", "service.scale"}) {
    std::string summary = assistant::Summarize(tool, *args);
    FUZZ_CHECK(!summary.empty(), "summary", summary);
    auto p = store.Propose(assistant::Owner{"", "u"}, std::string(tool), std::string(tool), *args);
    if (p) {
      FUZZ_CHECK(assistant::WriteLiteral(p->Args) == assistant::WriteLiteral(*args), "copy",
                 assistant::WriteLiteral(p->Args));
      FUZZ_CHECK(p->Summary == summary, "summary", p->Summary);
      FUZZ_CHECK(store.Take(assistant::Owner{"", "u"}, std::string(tool), p->ID).has_value(),
                 "take", p->ID);
    }
    auto req = modules::assistant::assistantConfirmRequest(tool, *args);
    if (!req) continue;
    FUZZ_CHECK(tool != "service.scale", "scale built", req->Body);
    FUZZ_CHECK(req->Method == "POST" && req->Path.starts_with("/api/"), "path", req->Path);
    FUZZ_CHECK(json::Parse(req->Body).has_value(), "body", req->Body);
  }
  return 0;
}
