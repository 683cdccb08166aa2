// Tool arguments as the model writes them: read with their numbers kept as written (writing them
// again reads back to the same text), every reader and every request builder takes any JSON
// value, and what a builder makes is a request to the panel's own API.
#include <cstdint>

#include "assistant/catalog.h"
#include "assistant/literal.h"
#include "base/json/json.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl;
  std::string_view text = fuzz::Text(data, size);
  auto v = assistant::ParseLiteral(text);
  if (!v) return 0;
  const std::string once = assistant::WriteLiteral(*v);
  auto again = assistant::ParseLiteral(once);
  FUZZ_CHECK(again && assistant::WriteLiteral(*again) == once, "input", text, "written", once);
  (void)assistant::intArg(&*v);
  (void)assistant::assistantStrings(&*v);
  if (auto t = assistant::threshold(&*v)) {
    FUZZ_CHECK(!t->empty() && t->find_first_not_of("-0123456789.") == std::string::npos,
               "threshold", *t);
  }
  if (v->is_string()) {
    std::string path = assistant::withQuery("/api/x", {{std::string(v->get_string()), "v"}});
    FUZZ_CHECK(path.find_first_of(" #\n") == std::string::npos, "query", path);
  }
  for (const auto& tool : assistant::Catalog()) {
    auto req = assistant::assistantToolRequest(tool.Name, *v);
    if (!req) continue;
    FUZZ_CHECK(!tool.Mutating, "mutating tool built", tool.Name);
    FUZZ_CHECK(
        req->Path.starts_with("/api/") && req->Path.find_first_of(" #\n") == std::string::npos,
        "path", req->Path);
    if (!req->Body.empty()) FUZZ_CHECK(json::Parse(req->Body).has_value(), "body", req->Body);
  }
  return 0;
}
