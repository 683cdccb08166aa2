#include "base/http/request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vl::http {
namespace {

TEST(Request, CookieValueReadsAsTheCookieParserDoes) {
  struct Case {
    std::vector<std::string> lines;  // Cookie header lines, in order
    std::string name;
    std::optional<std::string> want;
  } cases[] = {
      {{"vl_session=abc"}, "vl_session", "abc"},
      {{"a=1; vl_session=abc; b=2"}, "vl_session", "abc"},
      {{"  vl_session = abc  ;b=2"}, "vl_session", " abc"},  // the value keeps its inner space
      {{"vl_session=\"q v\""}, "vl_session", "q v"},
      {{"vl_session=\""}, "vl_session", "\""},
      {{"vl_session="}, "vl_session", ""},
      {{"vl_session=a=b"}, "vl_session", "a=b"},
      {{"vl_session=first; vl_session=second"}, "vl_session", "first"},
      {{"other=1", "vl_session=later"}, "vl_session", "later"},
      {{";;vl_session;=x; vl_session=y"}, "vl_session", "y"},
      {{"xvl_session=1; vl_sessionx=2; VL_SESSION=3"}, "vl_session", std::nullopt},
      {{"=x; a=1"}, "", std::nullopt},
      {{}, "vl_session", std::nullopt},
  };
  for (const auto& c : cases) {
    Request req;
    for (const auto& line : c.lines) req.header.Add("Cookie", line);
    EXPECT_EQ(req.CookieValue(c.name), c.want) << (c.lines.empty() ? "" : c.lines.front());
    // The same answer as the full parse gives.
    std::optional<std::string> parsed;
    for (const auto& line : c.lines) {
      for (const auto& [k, v] : ParseCookies(line)) {
        if (!parsed && k == c.name) parsed = v;
      }
    }
    EXPECT_EQ(parsed, c.want) << (c.lines.empty() ? "" : c.lines.front());
  }
}

// A worker's request is cleared and filled again for every request it serves: a rare large one
// must not leave its room behind, while usual ones keep theirs.
TEST(Request, ClearGivesBackTheRoomOfLargeValues) {
  Request req;
  auto texts = [&req] {
    return std::vector<std::string*>{&req.method,    &req.target, &req.path,       &req.raw_path,
                                     &req.raw_query, &req.host,   &req.remote_addr};
  };
  for (auto* s : texts()) s->assign(1 << 20, 'a');
  req.header.Add("Cookie", std::string(1 << 20, 'c'));
  req.Clear();
  for (auto* s : texts()) {
    EXPECT_TRUE(s->empty());
    EXPECT_LE(s->capacity(), 1024u);
  }
  EXPECT_TRUE(req.header.empty());
  req.header.Add("Cookie", "c");
  EXPECT_LE(req.header.entries()[0].second[0].capacity(), 1024u);

  for (auto* s : texts()) s->assign(200, 'b');
  req.Clear();
  for (auto* s : texts()) {
    EXPECT_TRUE(s->empty());
    EXPECT_GE(s->capacity(), 200u);
  }
}

}  // namespace
}  // namespace vl::http
