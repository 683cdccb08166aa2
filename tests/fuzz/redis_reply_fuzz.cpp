// A Redis server's replies: any bytes decode or fail cleanly, whatever counts their headers
// claim; the top-level array keeps at most the keep limit (the first byte picks it) and counts
// the rest as dropped, and a kept prefix equals the same reply read without a limit.
#include <cstdint>
#include <optional>
#include <string>

#include "dbclient/adapter/redis_client.h"
#include "fuzz_check.h"

namespace {

using vl::dbclient::adapter::RedisReply;

bool Same(const RedisReply& a, const RedisReply& b) {
  if (a.kind != b.kind || a.integer != b.integer || a.text != b.text ||
      a.items.size() != b.items.size()) {
    return false;
  }
  for (size_t i = 0; i < a.items.size(); ++i) {
    if (!Same(a.items[i], b.items[i])) return false;
  }
  return true;
}

size_t Nodes(const RedisReply& r) {
  size_t n = 1;
  for (const auto& i : r.items) n += Nodes(i);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl::dbclient::adapter;
  if (size == 0) return 0;
  std::optional<size_t> keep;
  if (data[0] & 0x80) keep = data[0] & 0x0f;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  auto all = redisDecodeAll(bytes, std::nullopt);
  auto kept = redisDecodeAll(bytes, keep);
  FUZZ_CHECK(all.has_value() == kept.has_value(), "bytes", bytes);
  if (!all) return 0;
  FUZZ_CHECK(all->size() == kept->size(), "bytes", bytes);
  for (size_t i = 0; i < all->size(); ++i) {
    const RedisReply& a = (*all)[i];
    const RedisReply& k = (*kept)[i];
    // Every node came from at least three bytes of the reply.
    FUZZ_CHECK(Nodes(a) <= bytes.size() / 3 + 1, "bytes", bytes);
    if (a.kind != RedisReply::Kind::kArray || !keep) {
      FUZZ_CHECK(Same(a, k), "bytes", bytes);
      continue;
    }
    FUZZ_CHECK(k.items.size() <= *keep, "bytes", bytes);
    FUZZ_CHECK(k.items.size() + k.dropped == a.items.size(), "bytes", bytes);
    for (size_t j = 0; j < k.items.size(); ++j) {
      FUZZ_CHECK(Same(a.items[j], k.items[j]), "bytes", bytes);
    }
  }
  return 0;
}
