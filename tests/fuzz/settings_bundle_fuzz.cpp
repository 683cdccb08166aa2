// Uploaded settings files: any text is read or refused cleanly; every document the reader gives
// is written to an in-memory store as it stands in the file, and a JSON document's bytes parse
// to the value the whole file held for it; the same bundle wrapped beside a passphrase reads to
// the same documents.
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
  const json::Value* docs = nullptr;
  const auto* inner = json::Get(*whole, "bundle");
  const auto* pass = json::Get(*whole, "passphrase");
  bool wrapped_file = whole->is_object() && inner != nullptr && inner->is_object() &&
                      (pass == nullptr || pass->is_string() || pass->is_null());
  if (wrapped_file) {
    docs = json::Get(*inner, "documents");
  } else {
    docs = json::Get(*whole, "documents");
  }
  for (const auto& [name, bytes] : store) {
    if (name == "dbclient.yaml") continue;
    auto parsed = json::Parse(bytes);
    FUZZ_CHECK(parsed, "input", text, "document", name, "bytes", bytes);
    FUZZ_CHECK(docs != nullptr && docs->is_object(), "input", text);
    const auto* want = docs->get_object().if_contains(name);
    FUZZ_CHECK(want != nullptr && json::Write(*want) == json::Write(*parsed), "input", text,
               "document", name, "bytes", bytes);
  }
  if (whole->is_object() && !whole->get_object().contains("bundle")) {
    auto wrapped = ReadBundle(R"({"bundle":)" + text + R"(,"passphrase":"p"})");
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
