// Arbitrary response heads and bodies through a step's asserts and extracts: nothing crashes,
// a passing check returns no message, and every extract either sets its variable or leaves it.
#include <re2/re2.h>

#include <cstdint>

#include "base/clock.h"
#include "fuzz_check.h"
#include "loadgen/cookies.h"
#include "loadgen/engine_internal.h"

// Turns the input into a response, runs one fixed set of asserts on it, then stores its cookies
// and applies four extracts that share one variable map. Two properties are checked: an empty
// message from the asserts means status 200 or 201, and at most four variables exist at the end.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl;
  using namespace vl::loadgen;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The head is everything before the first blank line: a status then header lines.
  auto split = in.find("\n\n");
  // Without a blank line split is npos, so the whole input becomes the head and the body stays
  // empty.
  std::string_view head = in.substr(0, split);
  std::string_view body = split == std::string_view::npos ? "" : in.substr(split + 2);
  http::async::Response resp;
  resp.url = *http::async::ParseURL("http://fuzz.test/a/b");
  size_t pos = 0;
  bool first = true;
  // With <= an empty head still gets one pass, on an empty line.
  while (pos <= head.size()) {
    auto nl = head.find('\n', pos);
    std::string_view line = head.substr(pos, nl == std::string_view::npos ? head.npos : nl - pos);
    if (first) {
      resp.status = 0;
      // Non-digits are skipped, so "2x0" gives 20, and three characters keep the status within 0
      // to 999.
      for (char c : line.substr(0, 3))
        if (c >= '0' && c <= '9') resp.status = resp.status * 10 + (c - '0');
      first = false;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      resp.headers.emplace_back(std::string(line.substr(0, colon)),
                                std::string(line.substr(colon + 1)));
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  resp.body = std::string(body.substr(0, kKeptBody));
  resp.bytes = static_cast<int64_t>(body.size());

  static const auto bodyRe = std::make_shared<const RE2>("(v[0-9]+)");
  Assert a;
  a.Status = {200, 201};
  a.BodyContains = "ok";
  a.BodyMatches = "(v[0-9]+)";
  a.bodyRe = bodyRe;
  a.MaxMs = 500;
  std::string msg = check(a, resp, resp.body, std::chrono::milliseconds(10));
  if (msg.empty()) FUZZ_CHECK(resp.status == 200 || resp.status == 201, "body", resp.body);

  UserJar jar(&SystemClock());
  // Stored before the extracts run, since the first of them names a cookie and is handed this jar.
  jar.Store(resp.url, resp.Values("Set-Cookie"));
  std::vector<Extract> ex(4);
  ex[0].Var = "c";
  ex[0].Cookie = "sid";
  ex[1].Var = "h";
  ex[1].Header = "x-token";
  ex[2].Var = "j";
  ex[2].JsonPath = "data.items.0.id";
  ex[3].Var = "r";
  ex[3].Regex = "(v[0-9]+)";
  ex[3].re = bodyRe;
  Vars vars;
  for (const auto& e : ex) apply(e, resp, resp.body, vars, &jar);
  // The four names differ, so a fifth entry would be one no extract asked for.
  FUZZ_CHECK(vars.size() <= 4, "body", resp.body);
  return 0;
}
