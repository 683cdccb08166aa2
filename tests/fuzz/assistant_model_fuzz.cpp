// The hosted model's answers: the event-stream reader fed the same bytes whole and split at a
// position the input chooses gives the same reply, and the one-shot decoder never fails other
// than with its own message.
#include <cstdint>

#include "assistant/anthropic.h"
#include "fuzz_check.h"

namespace {

std::string outcome(const vl::Result<vl::assistant::Reply>& r, const std::string& deltas) {
  if (!r) return "error: " + r.error().message();
  std::string out = r->Text + "|" + deltas + "|" + std::to_string(r->usage.InputTokens) + "|" +
                    std::to_string(r->usage.OutputTokens);
  for (const auto& c : r->Calls) out += "|" + c.ID + ":" + c.Name;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl;
  std::string_view text = fuzz::Text(data, size);
  auto once = assistant::decodeAnthropicAnswer(text);
  FUZZ_CHECK(
      once || once.error().message().starts_with("unexpected response from the model endpoint"),
      "input", text);

  std::string whole_deltas;
  assistant::AnthropicStreamReader whole([&](std::string_view d) { whole_deltas += d; });
  (void)whole.Feed(text);
  auto a = whole.Finish();

  size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  std::string split_deltas;
  assistant::AnthropicStreamReader split([&](std::string_view d) { split_deltas += d; });
  if (split.Feed(text.substr(0, cut))) (void)split.Feed(text.substr(cut));
  auto b = split.Finish();
  FUZZ_CHECK(outcome(a, whole_deltas) == outcome(b, split_deltas), "input", text, "whole",
             outcome(a, whole_deltas), "split", outcome(b, split_deltas));
  return 0;
}
