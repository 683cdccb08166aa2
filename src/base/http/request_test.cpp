#include "base/http/request.h"

#include <gtest/gtest.h>

namespace vl::http {
namespace {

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
