// Uploaded settings files: any text is read or refused cleanly; every document the reader gives
// is written to an in-memory store as it stands in the file (a JSON document's bytes are valid
// JSON taken from the file); the same bundle wrapped beside a passphrase reads to the same
// documents.
#include <cstdint>
#include <map>
#include <string>

#include "api/modules/settings/backup/backup.h"
#include "base/json/json.h"
#include "fuzz_check.h"

namespace {

using namespace vl;
using modules::settings::backup::ReadBundle;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto bundle = ReadBundle(text);
  if (!bundle) return 0;
  std::map<std::string, std::string> store;
  for (const auto& [name, doc] : bundle->documents) {
    if (doc) store[name] = *doc;
  }
  auto whole = json::Parse(text);
  FUZZ_CHECK(whole, "input", text);
  // A JSON document is written as the bytes its value takes in the file.
  for (const auto& [name, bytes] : store) {
    if (name == "dbclient.yaml") continue;
    FUZZ_CHECK(json::Parse(bytes), "input", text, "document", name, "bytes", bytes);
    FUZZ_CHECK(text.find(bytes) != std::string::npos, "input", text, "document", name, "bytes",
               bytes);
  }
  if (whole->is_object() && !whole->get_object().contains("bundle")) {
    // Only the value itself is wrapped: the reader may accept trailing text that is no JSON
    // white space.
    auto first = json::ParseFirst(text);
    FUZZ_CHECK(first, "input", text);
    auto wrapped =
        ReadBundle(R"({"bundle":)" + text.substr(0, first->consumed) + R"(,"passphrase":"p"})");
    FUZZ_CHECK(wrapped && wrapped->passphrase == "p", "input", text);
    FUZZ_CHECK(wrapped->documents.size() == bundle->documents.size(), "input", text);
    for (const auto& [name, doc] : wrapped->documents) {
      auto it = bundle->documents.find(name);
      FUZZ_CHECK(it != bundle->documents.end() && it->second.has_value() == doc.has_value() &&
                     (!doc || *doc == *it->second),
                 "input", text, "document", name);
    }
  }
  return 0;
}
