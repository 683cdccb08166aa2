// Scope-relative paths: a resolved path is always the root or below it, and RelOf of it never
// climbs out; anything else is a PathError.
#include <cstdint>

#include "base/files.h"
#include "fuzz_check.h"
#include "hostscope/hostscope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl;
  std::string_view text = fuzz::Text(data, size);
  for (const char* root : {"/srv/panel", "/"}) {
    hostscope::Scope s{"panel", "P", root, "panel", false, 0};
    auto r = hostscope::Resolve(text, s);
    if (!r) continue;
    std::string rel = hostscope::RelOf(*r, s);
    FUZZ_CHECK(*r == CleanPath(*r), "input", text, "resolved", *r);
    FUZZ_CHECK(rel != ".." && !rel.starts_with("../"), "input", text, "resolved", *r, "rel", rel);
    FUZZ_CHECK(rel.empty() ? *r == s.path : *r == JoinPath(s.path, rel), "input", text, "resolved",
               *r, "rel", rel);
  }
  return 0;
}
