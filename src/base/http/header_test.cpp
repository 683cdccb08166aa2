#include "base/http/header.h"

#include <gtest/gtest.h>

namespace vl::http {
namespace {

TEST(Header, CanonicalKeys) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"Content-Type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"x-content-type-options", "X-Content-Type-Options"},
      {"etag", "Etag"},
      {"ETag", "Etag"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"", ""},
      // Left as sent: a space or a byte past ASCII.
      {"bad key", "bad key"},
      {"caf\xc3\xa9-x", "caf\xc3\xa9-x"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(Header, SetReplacesAllValuesInPlaceAndAddKeepsOrder) {
  HeaderMap h;
  h.Add("vary", "a");
  h.Set("Content-Type", "text/plain");
  h.Add("VARY", "b");
  ASSERT_EQ(h.entries().size(), 2u);
  EXPECT_EQ(h.entries()[0].first, "Vary");
  EXPECT_EQ(h.Values("Vary"), (std::vector<std::string>{"a", "b"}));

  // Set keeps the key's place and leaves it one value.
  h.Set("vary", std::string(100, 'x'));
  ASSERT_EQ(h.entries().size(), 2u);
  EXPECT_EQ(h.entries()[0].first, "Vary");
  EXPECT_EQ(h.Values("Vary"), (std::vector<std::string>{std::string(100, 'x')}));

  // A value taken from the map itself survives the replacement.
  h.Add("Vary", "second");
  const std::string& later = h.entries()[0].second[1];
  h.Set("Vary", later);
  EXPECT_EQ(h.Values("Vary"), (std::vector<std::string>{"second"}));

  // Many headers: every one is found after the table grew.
  for (int i = 0; i < 40; i++) h.Set("X-H" + std::to_string(i), std::to_string(i));
  for (int i = 0; i < 40; i++) EXPECT_EQ(h.Get("x-h" + std::to_string(i)), std::to_string(i));
  h.Del("content-type");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.Get("Content-Type"), "");
  EXPECT_EQ(h.entries().size(), 41u);
}

}  // namespace
}  // namespace vl::http
