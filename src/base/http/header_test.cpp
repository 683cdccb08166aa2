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

// A table cleared and filled again holds what a new table given the same calls holds, whatever
// it held before: fewer or more headers, several values, values beyond the kept room, removals.
TEST(Header, AClearedTableRefillsAsANewOne) {
  enum Kind { kAdd, kSet, kDel };
  struct Op {
    Kind kind;
    std::string key, value;
  };
  std::vector<Op> many;
  for (int i = 0; i < 40; i++) many.push_back({kAdd, "x-many-" + std::to_string(i), "v"});
  const std::vector<std::vector<Op>> fills = {
      {{kAdd, "vary", "a"},
       {kAdd, "VARY", "b"},
       {kSet, "x-long", std::string(3000, 'L')},
       {kSet, "Content-Type", "text/css; charset=utf-8"}},
      {{kSet, "etag", "\"1\""}},
      {},
      many,
      {{kAdd, "Vary", "c"}, {kSet, "x-long", "short"}, {kAdd, "x-many-3", "w"}},
      {{kSet, "bad key", "kept as sent"}, {kSet, "content-type", "a"}, {kSet, "CONTENT-TYPE", "b"}},
      {{kAdd, "a", "1"},
       {kAdd, "b", "2"},
       {kAdd, "c", "3"},
       {kDel, "B", ""},
       {kAdd, "d", "4"},
       {kAdd, "b", "5"},
       {kDel, "a", ""},
       {kDel, "missing", ""}},
  };
  auto all = [](const HeaderMap& m) {
    auto e = m.entries();
    return std::vector<HeaderMap::Entry>(e.begin(), e.end());
  };
  HeaderMap reused;
  for (size_t i = 0; i < fills.size(); i++) {
    reused.Clear();
    HeaderMap fresh;
    for (auto* m : {&reused, &fresh}) {
      for (const auto& op : fills[i]) {
        if (op.kind == kAdd) m->Add(op.key, op.value);
        if (op.kind == kSet) m->Set(op.key, op.value);
        if (op.kind == kDel) m->Del(op.key);
      }
    }
    EXPECT_EQ(all(reused), all(fresh)) << "fill " << i;
    // A copy holds the entries and nothing of the room kept; a moved-from table is empty.
    HeaderMap copy = reused;
    EXPECT_EQ(all(copy), all(fresh)) << "fill " << i;
    HeaderMap moved = std::move(copy);
    EXPECT_EQ(all(moved), all(fresh)) << "fill " << i;
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): moved-from state is the point
    copy.Add("after", "move");
    EXPECT_EQ(copy.entries().size(), 1u);
  }
  EXPECT_EQ(reused.GetView("c"), "3");
  EXPECT_EQ(reused.GetView("A"), "");
  EXPECT_EQ(reused.Values("b"), (std::vector<std::string>{"5"}));
  EXPECT_EQ(reused.entries().back().first, "B");
}

}  // namespace
}  // namespace vl::http
