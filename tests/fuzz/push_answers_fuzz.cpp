// Answers of the push services: any Firebase error answer gives a text that starts with the
// status code and is marked unregistered only for the two codes that say so; any relay answer
// reads as results or fails with the relay's own error text.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "push/fcm.h"
#include "push/relay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  auto [text, unregistered] = vl::push::FirebaseErrorText(404, body);
  FUZZ_CHECK(text.starts_with("404"), "text", text);
  FUZZ_CHECK(!unregistered || text.starts_with("404 UNREGISTERED") ||
                 text.starts_with("404 SENDER_ID_MISMATCH"),
             "text", text);
  FUZZ_CHECK(text.size() <= 3 + 1 + size + 1 + 200, "text", text);
  auto results = vl::push::ReadRelayResults(body);
  if (!results) {
    FUZZ_CHECK(results.error().message().starts_with("push: unreadable relay answer: "), "error",
               results.error().message());
  }
  return 0;
}
