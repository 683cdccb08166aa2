/*
 * Checks that a mark and its request reach the hooks unchanged, and that a null hooks pointer is
 * accepted.
 */
#include "api/core/exec/memwatch.h"

#include <gtest/gtest.h>

#include <vector>

namespace vl::api::core {
namespace {

// Copies the path and the mark, since both arrive as references that need not outlive the call.
class Recorder : public MemWatchHooks {
 public:
  void Mark(const http::Request& r, const MemWatchMark& m) override {
    paths.push_back(r.path);
    marks.push_back(m);
  }
  std::vector<std::string> paths;
  std::vector<MemWatchMark> marks;
};

TEST(MarkMemWatch, HandsTheMarkToTheHooksOnly) {
  auto r = http::NewRequest("POST", "/api/http/request");
  MemWatchMark m;
  m.Label = "GET / \u2192 200 (1 ms)";
  MarkMemWatch(nullptr, *r, m);  // nothing to hand it to

  auto hooks = std::make_shared<Recorder>();
  MarkMemWatch(hooks, *r, m);
  ASSERT_EQ(hooks->marks.size(), 1u);
  EXPECT_EQ(hooks->marks[0].Label, m.Label);
  EXPECT_EQ(hooks->paths[0], "/api/http/request");
}

}  // namespace
}  // namespace vl::api::core
