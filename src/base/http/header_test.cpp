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

// The same verdict whether the head comes whole, a byte at a time or in pieces of seven.
TEST(HeadScreen, RefusesLongFieldLinesAndFoldsAsTheBytesCome) {
  using V = HeadScreen::Verdict;
  const std::string start = "GET / HTTP/1.1\r\nHost: x\r\n";
  const std::string longest = "X:" + std::string(HeadScreen::kMaxFieldLine - 2, 'v');
  struct Case {
    std::string name, bytes;
    V verdict;
    size_t head = 0;  // the head's size when done
  };
  const std::string simple = start + "\r\n";
  const std::string bare = "GET / HTTP/1.1\nHost: x\n\n";
  const std::string at_limit = start + longest + "\r\n\r\n";
  const std::string long_target = "GET /" + std::string(200000, 't') + " HTTP/1.1\r\n\r\n";
  const std::vector<Case> cases = {
      {"a head and what follows it", simple + "body\r\n folded\r\n\tand more", V::kDone,
       simple.size()},
      {"a head not yet whole", start + "Accept: */*\r", V::kMore},
      {"line breaks without carriage returns", bare + " after", V::kDone, bare.size()},
      {"a field line as long as the parser holds", at_limit, V::kDone, at_limit.size()},
      {"one byte longer", start + longest + "v\r\n\r\n", V::kFieldTooLarge},
      {"one byte longer, its end not come yet", start + longest + "v", V::kFieldTooLarge},
      {"a cookie of 100,000 bytes", start + "Cookie: " + std::string(100000, 'c'),
       V::kFieldTooLarge},
      {"a long request line", long_target, V::kDone, long_target.size()},
      {"a line folded with a space", start + "X-A: one\r\n two\r\n\r\n", V::kFolded},
      {"a line folded with a tab", start + "X-A: one\r\n\ttwo\r\n\r\n", V::kFolded},
      {"space before the first field", "GET / HTTP/1.1\r\n Host: x\r\n\r\n", V::kFolded},
  };
  for (const auto& c : cases) {
    for (size_t piece : {c.bytes.size(), size_t{1}, size_t{7}}) {
      HeadScreen screen;
      V got = V::kMore;
      for (size_t i = 0; i < c.bytes.size() && got == V::kMore; i += piece) {
        got = screen.Feed(std::string_view(c.bytes).substr(i, piece));
      }
      EXPECT_EQ(got, c.verdict) << c.name << " in pieces of " << piece;
      if (c.verdict == V::kDone) {
        EXPECT_EQ(screen.size(), c.head) << c.name << ", " << piece;
      }
    }
  }
  // A screen reset takes the next head from its start.
  HeadScreen screen;
  EXPECT_EQ(screen.Feed(start + "X-A: one\r\n two"), V::kFolded);
  screen.Reset();
  EXPECT_EQ(screen.Feed(simple), V::kDone);
}

TEST(ChunkFraming, BoundsChunkLinesAndTrailers) {
  using V = ChunkFraming::Verdict;
  const std::string line_at_limit = "1;" + std::string(ChunkFraming::kMaxLine - 2, 'e');
  struct Case {
    std::string name, pending;
    V verdict;
  };
  const std::vector<Case> cases = {
      {"a chunk-size line begun", "\r\n1a;na", V::kOk},
      {"a carriage return after the data", "\r", V::kOk},
      {"a line as long as allowed", line_at_limit, V::kOk},
      {"and its carriage return", "\r\n" + line_at_limit + "\r", V::kOk},
      {"one byte longer", line_at_limit + "e", V::kLineTooLong},
      {"one byte longer after the data", "\r\n" + line_at_limit + "e", V::kLineTooLong},
      {"a whole line of a chunk with data", "\r\n" + line_at_limit + "\r\nabc", V::kOk},
      {"trailers within their room", "\r\n0\r\n" + std::string(1000, 't'), V::kOk},
      {"trailers past it", "\r\n0\r\n" + std::string(1001, 't'), V::kTrailerTooLarge},
      {"the last chunk with zeros and extensions", "000;a=b\r\n" + std::string(1001, 't'),
       V::kTrailerTooLarge},
      {"a size that only begins with zero", "\r\n0a\r\n" + std::string(1001, 't'), V::kOk},
  };
  for (const auto& c : cases) {
    ChunkFraming framing(1000);
    EXPECT_EQ(framing.Pending(c.pending), c.verdict) << c.name;
  }
  // Trailers that keep coming are judged as they grow, from where they began.
  ChunkFraming framing(1000);
  std::string pending = "\r\n0\r\n";
  V got = V::kOk;
  while (got == V::kOk && pending.size() < 100000) {
    pending += "X-T: 1\r\n";
    got = framing.Pending(pending);
  }
  EXPECT_EQ(got, V::kTrailerTooLarge);
  EXPECT_LT(pending.size(), 1100u);
}

// A step of the parser takes one chunk-size line (`wire` bytes, no data) or a piece of data.
TEST(ChunkFraming, FramingStaysInProportionToTheData) {
  using V = ChunkFraming::Verdict;
  auto run = [](ChunkFraming& f, size_t line, size_t data, int chunks) {
    for (int i = 0; i < chunks; i++) {
      if (f.Taken(line, 0) != V::kOk) return i;
      if (f.Taken(data, data) != V::kOk) return i;
    }
    return chunks;
  };
  // Chunks of one byte with plain lines go on for ever; so do large chunks with long extensions.
  ChunkFraming small;
  EXPECT_EQ(run(small, 5, 1, 100000), 100000);
  ChunkFraming large;
  EXPECT_EQ(run(large, 4000, 4096, 1000), 1000);
  // Lines of 4 KiB around single bytes end within a few chunks, whatever data came before.
  for (size_t before : {size_t{0}, size_t{1} << 20}) {
    ChunkFraming f;
    ASSERT_EQ(f.Taken(before, before), V::kOk);
    EXPECT_LT(run(f, 4096, 1, 100), 6) << before;
  }
}

}  // namespace
}  // namespace vl::http
