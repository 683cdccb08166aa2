/*
 * Runs tables of named cases through the HTTP framing checks and compares each result with a fixed
 * verdict, status or reason. HeadScreen and ChunkFraming carry state from call to call, so the
 * tables build a new one for each run, and separate steps after them cover reset, growth and long
 * sequences. JudgeHead has two tables, one for host counts and body framing, one for the text of
 * host, target and method. ValidHost and SplitAbsoluteForm are checked on their own as well. Rows
 * are filled by position, so reordering a Case's members changes what its rows mean.
 */
#include "base/http/framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vl::http {
namespace {

// The same verdict whether the head comes whole, a byte at a time or in pieces of seven.
TEST(HeadScreen, RefusesLongFieldLinesAndFoldsAsTheBytesCome) {
  using V = HeadScreen::Verdict;
  // Has no closing blank line, so a case can append more fields, a fold or the end of the head.
  const std::string start = "GET / HTTP/1.1\r\nHost: x\r\n";
  // "X:" is two bytes, so the line is exactly kMaxFieldLine long. The line break is not counted:
  // this line followed by "\r\n" must still pass, and one more 'v' must not.
  const std::string longest = "X:" + std::string(HeadScreen::kMaxFieldLine - 2, 'v');
  struct Case {
    std::string name, bytes;
    V verdict;
    size_t head = 0;  // the head's size when done
  };
  const std::string simple = start + "\r\n";
  // Nine bytes fewer would not matter here: what counts is that a bare "\n" ends a line and an
  // empty line made that way ends the head.
  const std::string bare = "GET / HTTP/1.1\nHost: x\n\n";
  const std::string at_limit = start + longest + "\r\n\r\n";
  // The request line is exempt from the field limit. This one is twice as long as the cookie that
  // is refused below, and still passes.
  const std::string long_target = "GET /" + std::string(200000, 't') + " HTTP/1.1\r\n\r\n";
  // The over-long cases without a line end must be refused on length alone, without waiting for
  // the end to come. The first case has folded-looking lines after the blank line: they belong to
  // the body and must not turn kDone into kFolded.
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
    // The whole input comes first, then single bytes, which split each "\r\n" and put a fold's
    // white space in a later call than the line break before it.
    for (size_t piece : {c.bytes.size(), size_t{1}, size_t{7}}) {
      HeadScreen screen;
      V got = V::kMore;
      // Stops at the first verdict other than kMore, so a decided screen is not fed again. For
      // kMore cases the loop runs out of bytes instead. The last piece may be short, as substr
      // cuts it at the end.
      for (size_t i = 0; i < c.bytes.size() && got == V::kMore; i += piece) {
        got = screen.Feed(std::string_view(c.bytes).substr(i, piece));
      }
      EXPECT_EQ(got, c.verdict) << c.name << " in pieces of " << piece;
      // Other verdicts leave `head` at 0, and the size is not compared for them. For kDone it must
      // exclude body bytes that came in the same piece as the end of the head.
      if (c.verdict == V::kDone) {
        EXPECT_EQ(screen.size(), c.head) << c.name << ", " << piece;
      }
    }
  }
  // A screen reset takes the next head from its start.
  HeadScreen screen;
  // Leaves the screen in a refused state in the middle of a field, so the Reset below has both a
  // verdict and a position in the line to forget.
  EXPECT_EQ(screen.Feed(start + "X-A: one\r\n two"), V::kFolded);
  screen.Reset();
  EXPECT_EQ(screen.Feed(simple), V::kDone);
}

TEST(JudgeHead, RefusesHeadsWhoseBodyOrHostIsInDoubt) {
  struct Case {
    std::string name;
    int version;
    size_t hosts;
    bool content_length;
    // One element for each Transfer-Encoding line. The codings of all lines form one list in
    // order, so {"chunked", "gzip"} is judged like "chunked, gzip".
    std::vector<std::string_view> te;
    // 0 means the head is accepted, and the reason is then empty.
    int status;
    std::string_view reason = {};
  };
  const std::string_view not_final = "chunked is not the final transfer coding";
  const std::string_view twice = "chunked applied more than once";
  // Some rows break several rules and so fix which is reported: gzip in HTTP/1.0 with a length
  // gets the version's reason, and gzip beside a length gets the conflict, not the coding. A
  // header with no coding in it, "" or " , ", is refused rather than taken as absent. "gzip,
  // chunked" gets 501, not 400: chunked is last, so the body's end can be found, but gzip is not
  // supported.
  const std::vector<Case> cases = {
      {"a plain head", 11, 1, false, {}, 0},
      {"a length", 11, 1, true, {}, 0},
      {"chunked", 11, 1, false, {"chunked"}, 0},
      {"chunked in any case, white space around it", 11, 1, false, {" \tChunKED\t "}, 0},
      {"empty list elements", 11, 1, false, {", ,chunked,", ""}, 0},
      {"HTTP/1.0 without Host", 10, 0, true, {}, 0},
      {"HTTP/1.1 without Host", 11, 0, false, {}, 400, "missing required Host header"},
      {"two hosts", 11, 2, false, {}, 400, "too many Host headers"},
      {"two hosts in HTTP/1.0", 10, 2, false, {}, 400, "too many Host headers"},
      {"gzip", 11, 1, false, {"gzip"}, 400, not_final},
      {"identity", 11, 1, false, {"identity"}, 400, not_final},
      {"a name that only contains chunked", 11, 1, false, {"xchunked"}, 400, not_final},
      {"chunked with a parameter", 11, 1, false, {"chunked;q=1"}, 400, not_final},
      {"chunked, identity", 11, 1, false, {"chunked, identity"}, 400, not_final},
      {"chunked, gzip", 11, 1, false, {"chunked, gzip"}, 400, not_final},
      {"chunked, then a line of gzip", 11, 1, false, {"chunked", "gzip"}, 400, not_final},
      {"an empty value", 11, 1, false, {""}, 400, not_final},
      {"only commas", 11, 1, false, {" , "}, 400, not_final},
      {"chunked, chunked", 11, 1, false, {"chunked, chunked"}, 400, twice},
      {"two lines of chunked", 11, 1, false, {"chunked", "CHUNKED"}, 400, twice},
      {"chunked beside a length",
       11,
       1,
       true,
       {"chunked"},
       400,
       "both Transfer-Encoding and Content-Length"},
      {"gzip beside a length",
       11,
       1,
       true,
       {"gzip"},
       400,
       "both Transfer-Encoding and Content-Length"},
      {"chunked in HTTP/1.0",
       10,
       1,
       false,
       {"chunked"},
       400,
       "Transfer-Encoding in an HTTP/1.0 request"},
      {"gzip in HTTP/1.0 with a length",
       10,
       0,
       true,
       {"gzip"},
       400,
       "Transfer-Encoding in an HTTP/1.0 request"},
      {"gzip, chunked", 11, 1, false, {"gzip, chunked"}, 501, "unsupported transfer coding"},
      {"a line of gzip, then chunked",
       11,
       1,
       false,
       {"gzip", "chunked"},
       501,
       "unsupported transfer coding"},
  };
  for (const auto& c : cases) {
    // The host text is "x" in all rows, so the outcome depends on the version, the number of hosts
    // and the body headers.
    HeadRefusal got = JudgeHead({c.version, c.hosts, c.content_length, c.te, "x"});
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.reason, c.reason) << c.name;
  }
}

// A trailer section is held to a head's rules from its first line: no folded line, no field
// longer than the parser holds.
TEST(HeadScreen, ScreensTrailersFromTheirFirstLine) {
  using V = HeadScreen::Verdict;
  // Used as the very first line: in a head that place belongs to the request line, which has no
  // such limit, while here the limit must already hold.
  const std::string longest = "X:" + std::string(HeadScreen::kMaxFieldLine - 2, 'v');
  struct Case {
    std::string name, bytes;
    V verdict;
  };
  const std::vector<Case> cases = {
      {"no trailers", "\r\n", V::kDone},
      {"two trailers", "X-A: a\r\nX-B: b\r\n\r\n", V::kDone},
      {"a line folded with a space", "X-A: a\r\n b\r\n\r\n", V::kFolded},
      {"a line folded with a tab", "X-A: a\r\n\tb\r\n\r\n", V::kFolded},
      {"white space before the first trailer", " X-A: a\r\n\r\n", V::kFolded},
      {"a trailer as long as a head's field may be", longest + "\r\n\r\n", V::kDone},
      {"one byte longer", longest + "v\r\n\r\n", V::kFieldTooLarge},
  };
  for (const auto& c : cases) {
    // ForTrailers gives a fresh screen per case. Starting past the request line is what makes
    // white space at byte 0 a fold, and a lone "\r\n" a complete, empty section.
    EXPECT_EQ(HeadScreen::ForTrailers().Feed(c.bytes), c.verdict) << c.name;
  }
}

// One host, with a port if any, as a URI's authority holds it without user information.
TEST(ValidHost, AcceptsOneHostAndPortAndNothingElse) {
  struct Case {
    std::string value;
    bool valid;
  };
  // In an address literal "::" must stand for at least one group: seven groups and "::" pass,
  // eight and "::" do not. A trailing IPv4 address counts as two groups, so six before it make
  // eight and seven make nine, which is refused. Ports are bounded by value, not by digits:
  // 0000080 passes, 65536 does not. The case with a zero byte gives its length, as the string
  // would otherwise end at "a", a valid host.
  const std::vector<Case> cases = {
      // Registered names and IPv4 addresses, with and without ports.
      {"localhost", true},
      {"127.0.0.1:8099", true},
      {"Example.COM:443", true},
      {"a-b_c~d.example", true},
      {"caf%C3%A9.example", true},
      {"!$&'()*+,;=", true},  // sub-delimiters are a name's characters
      {"999.1.1.1", true},    // not an IPv4 address, but a name's characters
      {"", true},             // an empty name, for a target without an authority
      {"x:", true},           // an empty port
      {":8099", true},
      {"x:0", true},
      {"x:65535", true},
      {"x:0000080", true},
      // Address literals.
      {"[::1]", true},
      {"[::1]:8099", true},
      {"[::]", true},
      {"[2001:db8::8:800:200c:417a]", true},
      {"[2001:DB8:0:0:8:800:200C:417A]:80", true},
      {"[1:2:3:4:5:6:7::]", true},
      {"[::2:3:4:5:6:7:8]", true},
      {"[::ffff:192.0.2.1]", true},
      {"[1:2:3:4:5:6:192.0.2.1]", true},
      {"[v1.fe80::a+en1]", true},
      {"[VF.a:b]", true},
      // More than one host.
      {"127.0.0.1:8099, evil.example", false},
      {"127.0.0.1:8099 evil.example", false},
      {"a b", false},
      {"a\tb", false},
      {" x", false},
      {"user@x", false},
      {"x/y", false},
      {"x?y", false},
      {"x#y", false},
      {"[::1], evil.example", false},
      {"[::1]evil.example", false},
      // Bad ports.
      {"x:http", false},
      {"x:80:80", false},
      {"x:65536", false},
      {"x:-1", false},
      {"x:8 0", false},
      {"x:99999999999999999999", false},
      // Bad literals.
      {"[::1", false},
      {"::1", false},
      {"[::1]]", false},
      {"[]", false},
      {"[x]", false},
      {"[1:2:3:4:5:6:7:8:9]", false},
      {"[1:2:3:4:5:6:7:8::]", false},
      {"[1:2:3:4:5:6:7::8]", false},
      {"[1::2::3]", false},
      {"[1:::2]", false},
      {"[12345::]", false},
      {"[::1.2.3]", false},
      {"[::1.2.3.256]", false},
      {"[::01.2.3.4]", false},
      {"[1.2.3.4::]", false},
      {"[::1.2.3.4:1]", false},
      {"[1:2:3:4:5:6:7:1.2.3.4]", false},
      {"[::1%25eth0]", false},
      {"[v.x]", false},
      {"[v1.]", false},
      {"[vg.x]", false},
      // Other characters a name cannot hold.
      {"x%zz", false},
      {"x%4", false},
      {"ex\xc3\xa4mple", false},
      {"a\"b", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    // The quotes make empty values and leading spaces visible in a failure message.
    EXPECT_EQ(ValidHost(c.value), c.valid) << "\"" << c.value << "\"";
  }
}

TEST(SplitAbsoluteForm, TakesTheAuthorityOfAnHttpTarget) {
  struct Case {
    std::string target;
    bool absolute;
    std::string authority, rest;
  };
  const std::vector<Case> cases = {
      {"/api/ping", false},
      {"*", false},
      {"ftp://x/a", false},
      {"http:/x/a", false},
      {"http://evil.example/api/ping?a=1", true, "evil.example", "/api/ping?a=1"},
      {"HTTPS://Example.test:8443", true, "Example.test:8443", ""},
      {"hTTp://h?q=/x", true, "h", "?q=/x"},
      {"http://u:p@h/x", true, "u:p@h", "/x"},
      {"http:///x", true, "", "/x"},
  };
  for (const auto& c : cases) {
    auto got = SplitAbsoluteForm(c.target);
    // ASSERT rather than EXPECT: a mismatch ends the test here, before `got` could be dereferenced
    // while empty.
    ASSERT_EQ(got.has_value(), c.absolute) << c.target;
    if (!got) continue;
    EXPECT_EQ(got->authority, c.authority) << c.target;
    EXPECT_EQ(got->rest, c.rest) << c.target;
  }
}

// A Host that is not one host, or an absolute-form target whose authority is not one, leaves
// the request in doubt as to the host it is for.
TEST(JudgeHead, RefusesAHostOrTargetThatIsNotOneHost) {
  // The defaults describe an accepted HTTP/1.1 GET, so a row with only a host and a target expects
  // no refusal.
  struct Case {
    std::string host, target;
    int version = 11;
    int status = 0;
    std::string_view reason = {};
    std::string_view method = "GET";
  };
  const std::string_view host = "malformed Host header";
  const std::string_view target = "malformed request target";
  const std::string_view asterisk = "the asterisk form is for OPTIONS only";
  const std::vector<Case> cases = {
      {"127.0.0.1:8099", "/api/ping"},
      // An empty Host names no host, unless the target does.
      {"", "/api/ping", 11, 400, "empty Host header"},
      {"", "/api/ping", 10, 400, "empty Host header"},
      {"", "http://127.0.0.1:8099/api/ping"},
      // The asterisk form asks about the server, for OPTIONS alone; CONNECT asks for a tunnel.
      {"x", "*", 11, 0, {}, "OPTIONS"},
      {"x", "*", 11, 400, asterisk},
      {"x", "*", 10, 400, asterisk, "POST"},
      {"x", "*", 11, 400, asterisk, "options"},
      {"127.0.0.1:9", "127.0.0.1:9", 11, 405, "CONNECT is not served here", "CONNECT"},
      {"x", "/", 11, 405, "CONNECT is not served here", "CONNECT"},
      {"[::1]:8099", "http://127.0.0.1:8099/api/ping"},
      {"x", "http://evil.example/api/ping"},
      {"x", "http://[::1]:8099"},
      {"127.0.0.1:8099, evil.example", "/api/ping", 11, 400, host},
      {"[::1", "/api/ping", 11, 400, host},
      {"a b", "/api/ping", 11, 400, host},
      {"x:port", "/api/ping", 11, 400, host},
      {"a b", "/api/ping", 10, 400, host},
      {"x", "http://user@x/api/ping", 11, 400, target},
      {"x", "http:///api/ping", 11, 400, target},
      {"x", "http://:8099/api/ping", 11, 400, target},
      {"x", "http://[::1/api/ping", 11, 400, target},
      {"x", "http://x,evil.example:80:80/", 11, 400, target},
  };
  for (const auto& c : cases) {
    // The body members keep their defaults, and one Host is always counted, so an empty host text
    // means a header that is present but empty.
    HeadRefusal got = JudgeHead(
        {.version = c.version, .hosts = 1, .host = c.host, .target = c.target, .method = c.method});
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.host << " " << c.target;
    EXPECT_EQ(got.reason, c.reason) << c.method << " " << c.host << " " << c.target;
  }
}

TEST(ChunkFraming, BoundsChunkLinesAndTrailers) {
  using V = ChunkFraming::Verdict;
  // A chunk size of 1 and an extension, kMaxLine bytes together.
  const std::string line_at_limit = "1;" + std::string(ChunkFraming::kMaxLine - 2, 'e');
  struct Case {
    std::string name, pending;
    V verdict;
  };
  // The "\r\n" that ends the previous chunk's data and the line's own "\r" are not counted in the
  // line. Trailer bytes count from after the last chunk's line: 1000 fit, 1001 do not. "000;a=b"
  // is a last chunk because its size is zero, while "0a" is ten, so what follows it is data.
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
  // Five bytes that are not trailers: the end of earlier data and the last chunk's line.
  std::string pending = "\r\n0\r\n";
  V got = V::kOk;
  // The size bound only ends the loop if no refusal comes; the check after it then fails.
  while (got == V::kOk && pending.size() < 100000) {
    pending += "X-T: 1\r\n";
    // Passes all pending bytes again, not just the new line. At 8 bytes a line, 125 lines fill the
    // 1000 bytes and the 126th goes past them, when `pending` holds 5 + 1008 = 1013 bytes.
    got = framing.Pending(pending);
  }
  EXPECT_EQ(got, V::kTrailerTooLarge);
  EXPECT_LT(pending.size(), 1100u);
}

// A step of the parser takes one chunk-size line (`wire` bytes, no data) or a piece of data.
TEST(ChunkFraming, FramingStaysInProportionToTheData) {
  using V = ChunkFraming::Verdict;
  // Returns how many chunks were accepted in full before a refusal, or `chunks` when there was
  // none. Each chunk takes two steps: its line, which brings no data, then its data, where wire
  // and data bytes are equal.
  auto run = [](ChunkFraming& f, size_t line, size_t data, int chunks) {
    for (int i = 0; i < chunks; i++) {
      if (f.Taken(line, 0) != V::kOk) return i;
      if (f.Taken(data, data) != V::kOk) return i;
    }
    return chunks;
  };
  // Chunks of one byte with plain lines go on for ever; so do large chunks with long extensions.
  ChunkFraming small;
  // Five bytes of line for each byte of data: a strict ratio would refuse this, so short lines
  // have to be tolerated.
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
