#include "api/core/gate/reply.h"

#include <gtest/gtest.h>

namespace vl::api::core {
namespace {

struct Shown {
  std::string Name;
  int Count = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &Shown::Name), json::Field("count", &Shown::Count));
  }
};

// The three JSON answers differ only in their headers: the body is the same compact JSON with
// a line break, fields in their declared order and <, >, & escaped.
TEST(Reply, TheJSONAnswersAndTheirHeaders) {
  const Shown v{"a<b", 2};
  const std::string body = "{\"name\":\"a\\u003cb\",\"count\":2}\n";
  struct Case {
    const char* name;
    std::function<void(http::ResponseWriter&)> write;
    int status;
    std::string content_type, cache_control;
  } cases[] = {
      {"WriteJSON", [&](auto& w) { WriteJSON(w, 201, v); }, 201, "application/json; charset=utf-8",
       "no-store"},
      {"WritePlainJSON", [&](auto& w) { WritePlainJSON(w, 409, v); }, 409, "application/json", ""},
      {"WriteJSONNoCacheHeader", [&](auto& w) { WriteJSONNoCacheHeader(w, 200, v); }, 200,
       "application/json; charset=utf-8", ""},
  };
  for (const auto& c : cases) {
    http::Recorder w;
    c.write(w);
    EXPECT_EQ(w.code, c.status) << c.name;
    EXPECT_EQ(w.body, body) << c.name;
    EXPECT_EQ(w.sent_header.Get("Content-Type"), c.content_type) << c.name;
    EXPECT_EQ(w.sent_header.Get("Cache-Control"), c.cache_control) << c.name;
  }
}

}  // namespace
}  // namespace vl::api::core
