// The update server's feed: any body gives a release or a clean error; a release's artifacts are
// accepted only with an https address and 64 hex digits of SHA-256. Version comparison is an
// order: a version equals itself, swapping two turns the answer round, and it is transitive
// (three versions from the body's first lines).
#include <cstdint>
#include <string>

#include "base/strings.h"
#include "fuzz_check.h"
#include "updates/internal.h"

using namespace vl;
using namespace vl::updates;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  for (std::string_view channel : {"stable", "beta"}) {
    auto m = parseManifest(text, channel);
    if (!m) {
      FUZZ_CHECK(!m.error().message().empty(), "body", text);
      continue;
    }
    for (const Artifact& a : m->artifacts) {
      if (!validArtifact(a)) continue;
      FUZZ_CHECK(ToLower(a.url).starts_with("https:"), "body", text, "url", a.url);
      FUZZ_CHECK(a.sha256.size() == 64, "body", text, "sha256", a.sha256);
    }
  }

  std::vector<Version> vs;
  for (std::string_view line : Split(text, "\n")) {
    if (vs.size() == 3) break;
    if (auto v = parseVersion(line)) vs.push_back(std::move(*v));
  }
  for (const Version& a : vs) {
    FUZZ_CHECK(compare(a, a) == 0, "body", text);
    for (const Version& b : vs) {
      FUZZ_CHECK(compare(a, b) == -compare(b, a), "body", text);
      for (const Version& c : vs) {
        if (compare(a, b) <= 0 && compare(b, c) <= 0) {
          FUZZ_CHECK(compare(a, c) <= 0, "body", text);
        }
      }
    }
  }
  return 0;
}
