// The MongoDB shell-argument reader and the call parser on arbitrary text: nothing crashes, a
// successful rewrite that is JSON is a fixed point (rewriting its output gives it back), and the
// call parser's pieces stay within the text.
#include <cstdint>
#include <string>

#include "base/json/json.h"
#include "dbclient/adapter/mongo_shell.h"
#include "dbclient/adapter/mongo_shell_syntax.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl::dbclient::adapter;
  std::string_view text = vl::fuzz::Text(data, size);

  // Only a rewrite that is JSON must be a fixed point: trailing commas are dropped only before
  // "}" or "]", so ",,]" becomes ",]", which the JSON reader after the rewrite refuses, and a
  // second rewrite would drop what is left.
  auto once = mongoShellJSON(text);
  if (once && vl::json::Parse(*once)) {
    auto twice = mongoShellJSON(*once);
    FUZZ_CHECK(twice && *twice == *once, "text", text, "once", *once);
  }
  for (auto kind : {MongoArgKind::kDocument, MongoArgKind::kArray, MongoArgKind::kText}) {
    (void)unmarshalMongoArg(text, kind);
  }

  for (const auto& piece : splitTopLevelArgs(text)) {
    FUZZ_CHECK(!piece.empty() && piece.size() <= text.size(), "text", text, "piece", piece);
  }
  auto call = parseMongoCall(text);
  if (call) {
    FUZZ_CHECK(!call->Collection.empty() && !call->Method.empty(), "text", text);
    FUZZ_CHECK(call->Collection.size() + call->Method.size() + 4 <= text.size(), "text", text);
  }
  return 0;
}
