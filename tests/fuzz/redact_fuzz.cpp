// Redaction: the settings document's secrets (hidden, then put back from the stored document:
// sent back unchanged, every secret returns and nothing else changes), the audit log's secret
// hiding and the Kubernetes describe output's.
#include <cstdint>

#include "actions/k8s_describe.h"
#include "api/core/config/redact.h"
#include "audit/redact.h"
#include "base/json/json.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl;
  std::string_view text = fuzz::Text(data, size);
  (void)audit::Redact(text);
  (void)actions::RedactDescribe(text);
  auto v = json::Parse(text);
  if (!v || !v->is_object()) return 0;
  const json::Object stored = v->get_object();
  json::Object page = stored;
  api::core::RedactConfigSecrets(page);
  const std::string shown = json::Write(json::Value(page));
  auto restored_ok = api::core::RestoreConfigSecrets(page, stored);
  // A document that already holds the placeholder, a flag or an id of its own is changed on
  // purpose (or refused: two items with one id).
  const std::string original = json::Write(json::Value(stored));
  if (original.find("[REDACTED]") != std::string::npos ||
      original.find("Set\"") != std::string::npos || original.find("\"id\"") != std::string::npos) {
    return 0;
  }
  FUZZ_CHECK(restored_ok.has_value(), "stored", original, "shown", shown, "error",
             restored_ok ? std::string() : restored_ok.error().message());
  // The ids the save gives to list items are the only change.
  for (auto list : {api::core::ConfigChannels(page), api::core::ConfigTargets(page)}) {
    for (auto* item : list) {
      json::Object without;
      for (const auto& kv : *item) {
        if (kv.key() != api::core::kItemRef) without[kv.key()] = kv.value();
      }
      *item = std::move(without);
    }
  }
  const std::string restored = json::Write(json::Value(page));
  FUZZ_CHECK(restored == original, "stored", original, "shown", shown, "restored", restored);
  return 0;
}
