// The CSV importer on arbitrary bytes: it ends with rows or with one of its messages, every row
// it writes has exactly the header's columns, and it never writes more rows than the file has
// line breaks.
#include <algorithm>
#include <cstdint>
#include <string>

#include "dbclient/transfer/restore.h"
#include "fuzz_check.h"
#include "recording_target.h"

using namespace vl::dbclient;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = vl::fuzz::Text(data, size);
  vl::fuzz::RecordingTarget t;
  transfer::Options o;
  o.Data = true;
  o.Format = "csv";
  o.Objects = {"t"};
  o.OnExisting = "append";
  o.BatchSize = 3;
  transfer::StringReader in(text);
  auto out = transfer::Import(vl::Context::Background(), t, in, nullptr, o);
  size_t rows = 0;
  for (const auto& b : t.batches) {
    for (const auto& row : b.Rows) {
      FUZZ_CHECK(row.size() == b.Columns.size(), "text", text);
      ++rows;
    }
  }
  size_t breaks = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) +
                  static_cast<size_t>(std::count(text.begin(), text.end(), '\r'));
  FUZZ_CHECK(rows <= breaks, "text", text);
  if (!out.error) {
    FUZZ_CHECK(out.result.Objects.size() == 1 && out.result.Rows == static_cast<int64_t>(rows),
               "text", text);
  } else {
    FUZZ_CHECK(!out.error->message().empty(), "text", text);
  }
  return 0;
}
