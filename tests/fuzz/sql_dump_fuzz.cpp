// The SQL dump reader on arbitrary text: the splitter gives trimmed, non-empty statements; the
// script runner runs exactly those, in order, on a recording target; a text written on a "-- "
// comment line of a dump never becomes a statement of its own.
#include <cstdint>
#include <string>

#include "base/strings.h"
#include "dbclient/adapter/sql_script.h"
#include "dbclient/transfer/restore.h"
#include "fuzz_check.h"
#include "recording_target.h"

using namespace vl::dbclient;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = vl::fuzz::Text(data, size);
  auto statements = adapter::SplitSQLStatements(text);
  for (const auto& st : statements) {
    FUZZ_CHECK(!st.empty() && vl::TrimSpace(st) == st, "text", text, "statement", st);
  }

  vl::fuzz::RecordingTarget t;
  transfer::Options o;
  o.Structure = o.Data = true;
  o.Format = "sql";
  o.ContinueOnError = true;
  transfer::StringReader in(text);
  auto out = transfer::Import(vl::Context::Background(), t, in, nullptr, o);
  if (statements.empty()) {
    FUZZ_CHECK(out.error && out.error->message() == "the script contains no statements", "text",
               text);
  } else {
    FUZZ_CHECK(!out.error, "text", text);
    FUZZ_CHECK(t.statements == statements, "text", text);
    FUZZ_CHECK(out.result.Objects.size() == 1, "text", text);
  }

  std::string dump = "-- " + transfer::commentText(text) + "\nSELECT 1;\n";
  auto split = adapter::SplitSQLStatements(dump);
  FUZZ_CHECK(split.size() == 1 && split[0] == "SELECT 1", "text", text, "dump", dump);
  return 0;
}
