/*
 * Checks encodePlist and decodePlist against exact documents, against each other and against
 * outside parsers. The table tests take one case at a time: the encoder's compare the whole output
 * text, the decoder's compare the value tree or the start of the error message. The key test sends
 * one dictionary through reader, writer and reader again. The interop tests hand files in a
 * temporary directory to python3 and plistutil and decode what comes back. The tests share only
 * the header constant and wrap, so their order does not matter.
 */
#include "devicesync/plist.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"
#include "devicesync/exec.h"

namespace vl::devicesync {
namespace {

using namespace std::chrono_literals;

// The exact text encodePlist puts before the root dictionary, line breaks included. Encoder tests
// compare whole documents, so a change to the writer's header has to be made here too.
constexpr std::string_view kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

// Gives the body the newline on either side that the writer gives it, so the result serves both as
// expected encoder output and as decoder input.
std::string wrap(std::string_view body) {
  return std::string(kHeader) + std::string(body) + "\n</plist>\n";
}

// plistDict is a std::map, so the writer meets keys in sorted order whatever order a case lists
// them in. The expected bodies are therefore alphabetical by key.
TEST(EncodePlist, ExactDocumentsAndEscapes) {
  struct Case {
    plistDict in;
    std::string body;
  };
  // Binary strings give their length because construction from a plain literal would stop at the
  // leading NUL, and the literal is split before "ab" because those letters are hex digits and
  // would extend the \xff escape. Each byte of an undecodable sequence becomes its own U+FFFD, so
  // ed a0 80 yields three, while the well-formed but forbidden U+FFFE yields just one.
  const Case cases[] = {
      {{{"Request", "QueryType"}}, "<dict><key>Request</key><string>QueryType</string></dict>"},
      {{{"t", "a<b&c\"d\ne'f>\t\r"}},
       "<dict><key>t</key><string>a&lt;b&amp;c&#34;d&#xA;e&#39;f&gt;&#x9;&#xD;</string></dict>"},
      {{{"d", PlistData{}}, {"e", plistArray{}}},
       "<dict><key>d</key><data></data><key>e</key><array></array></dict>"},
      {{{"n", int64_t{-42}}, {"p", uint32_t{32498}}, {"q", 3}, {"t", true}, {"u", false}},
       "<dict><key>n</key><integer>-42</integer><key>p</key><integer>32498</integer><key>q</key>"
       "<integer>3</integer><key>t</key><true/><key>u</key><false/></dict>"},
      {{{"b", PlistData{std::string("\x00\xff"
                                    "ab",
                                    4)}}},
       "<dict><key>b</key><data>AP9hYg==</data></dict>"},
      // Control characters, non-characters and broken UTF-8 become U+FFFD; others stay.
      {{{"x", "\x01\xef\xbf\xbe\xff\xc3\xa9\xed\xa0\x80"}},
       "<dict><key>x</key><string>\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xc3\xa9\xef\xbf\xbd\xef\xbf"
       "\xbd\xef\xbf\xbd</string></dict>"},
      {{{"k<", plistDict{{"in", plistArray{"a", int64_t{1}}}}}},
       "<dict><key>k&lt;</key><dict><key>in</key><array><string>a</string><integer>1</integer>"
       "</array></dict></dict>"},
  };
  for (const auto& c : cases) {
    auto doc = encodePlist(c.in);
    // The result may be dereferenced only after success, hence ASSERT here and EXPECT for the
    // comparison, which lets the remaining cases run.
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_EQ(*doc, wrap(c.body));
  }
}

TEST(EncodePlist, RefusesFloatsDatesAndAbsentValues) {
  for (const PlistValue& v :
       {PlistValue(1.5), PlistValue(PlistDate{"2024-01-01T00:00:00Z"}), PlistValue()}) {
    // The key "ok" sorts before "v", so a good pair comes ahead of the bad value; the call must
    // still fail as a whole and not return a partial document.
    auto doc = encodePlist({{"ok", "x"}, {"v", v}});
    ASSERT_FALSE(doc);
    EXPECT_TRUE(doc.error().message().starts_with("plist: cannot encode "))
        << doc.error().message();
  }
  // The refusal has to travel up through a dictionary and an array, and the message names the kind
  // of the innermost value, not of its containers.
  auto nested = encodePlist({{"a", plistArray{plistDict{{"f", 2.5}}}}});
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message(), "plist: cannot encode double");
}

TEST(DecodePlist, Documents) {
  struct Case {
    std::string doc;
    PlistValue want;
    // When this is empty, decoding must succeed and yield want; otherwise want is not looked at.
    std::string err;  // prefix, when it must fail
  };
  // Equality covers the kind as well as the number, because std::variant compares the active
  // alternative first: decoded integers are int64_t, so a plain int 42 in want would not match.
  // Values up to the unsigned 64-bit maximum keep their bit pattern, so 18446744073709551615
  // arrives as -1, and one more is refused. In a dictionary, a value without a key and a key
  // without a value are dropped, and the last of two equal keys wins, so k ends as 2 and not
  // false.
  const Case cases[] = {
      {wrap("<dict><key>a</key><integer> 42 </integer></dict>"), plistDict{{"a", int64_t{42}}}},
      {"<integer>18446744073709551615</integer>", int64_t{-1}},
      {"<integer>-9223372036854775808</integer>", std::numeric_limits<int64_t>::min()},
      {"<integer>42x</integer>", {}, "plist: bad integer \"42x\": "},
      {"<integer> 18446744073709551616</integer>",
       {},
       "plist: bad integer \" 18446744073709551616\": "},
      {"<real>1.5</real>", "1.5"},
      {"<date>2024-03-01T09:15:00Z</date>", "2024-03-01T09:15:00Z"},
      {"<data>\n\tAP9h\n\tYg==\n</data>", PlistData{std::string("\x00\xff"
                                                                "ab",
                                                                4)}},
      {"<data>AP9hYg</data>", {}, "plist: bad data: "},
      {"<dict><key>a</key><weird>x<b/></weird><key>b</key><true/></dict>",
       plistDict{{"a", PlistValue()}, {"b", true}}},
      {"<dict><string>lost</string><key>k</key><string>v</string></dict>", plistDict{{"k", "v"}}},
      {"<dict><key>first</key><key>k</key><false/><key>k</key><integer>2</integer></dict>",
       plistDict{{"k", int64_t{2}}}},
      {"<plist/>", {}, "plist: no root element"},
      {"<?xml version=\"1.0\"?>\n<!-- nothing -->\n", {}, "plist: no root element"},
      {"", {}, "plist: no root element"},
      {"<dict><key>a</key><string>b</string>", {}, "XML syntax error on line 1: unexpected EOF"},
      {"<array><string>a</string><integer>1</integer><array/></array>",
       plistArray{"a", int64_t{1}, plistArray{}}},
      // A bare root, namespace prefixes and attributes.
      {"<p:dict xmlns:p=\"x\"><key a='>'>k</key><p:string>v</p:string></p:dict>",
       plistDict{{"k", "v"}}},
      // Entities: XML's, numeric, HTML's named ones; unknown and malformed stay literal.
      {"<string>&lt;&amp;&quot;&apos;&#65;&#x42;&eacute;&nbsp;&hellip;&bogus;&amp&#xZZ;</string>",
       "<&\"'AB\xc3\xa9\xc2\xa0\xe2\x80\xa6&bogus;&amp&#xZZ;"},
      // CDATA is text; a nested element's text is not collected.
      {"<string>a<![CDATA[<b>&amp;]]><i>no</i>c</string>", "a<b>&amp;c"},
      // A mismatched end tag closes the open element.
      {"<dict><key>k</key><string>v</wrong><key>n</key><integer>1</integer></dict>",
       plistDict{{"k", "v"}, {"n", int64_t{1}}}},
      // A DOCTYPE with an internal subset is passed over; its entity is never defined.
      {"<!DOCTYPE plist [<!ENTITY x \"boom\">]><string>&x;</string>", "&x;"},
      {"<true>ignored<b/></true>", true},
  };
  for (const auto& c : cases) {
    auto got = decodePlist(c.doc);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.doc;
      // Only the beginning is compared, since several expected texts stop at a colon and leave the
      // reason after it open.
      EXPECT_TRUE(got.error().message().starts_with(c.err))
          << c.doc << " → " << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << c.doc << " → " << got.error().message();
    EXPECT_TRUE(*got == c.want) << c.doc;
  }
}

// A dictionary keeps its keys exactly as read, or the document is refused: a key the writer
// could not give back would come back as another key, in another place, or merged with one.
TEST(DecodePlist, KeysAreKeptAsGivenOrRefused) {
  // U+FFFD itself is among the kept keys, so a refusal cannot rest on finding that character in
  // the decoded key.
  struct Case {
    std::string written;  // a <key> element's content
    std::string key;
  } kept[] = {
      {"a\tb", "a\tb"},         {"&#xD;", "\r"},
      {"\xc3\xa9", "\xc3\xa9"}, {"\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"&amp;", "&"},           {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  std::string body = "<dict>";
  plistDict want;
  // Each key gets its own number, so keys that merged or changed places show up as wrong values
  // and not only as a wrong count.
  int64_t n = 0;
  for (const auto& c : kept) {
    body += "<key>" + c.written + "</key><integer>" + std::to_string(n) + "</integer>";
    want[c.key] = n++;
  }
  body += "</dict>";
  auto v = decodePlist(wrap(body));
  ASSERT_TRUE(v && v->dict()) << (v ? "" : v.error().message());
  EXPECT_EQ(*v->dict(), want);
  // The second leg writes the decoded dictionary and reads it again against the same want, so the
  // writer's escapes for the tab, carriage return and ampersand must undo themselves exactly.
  auto once = encodePlist(*v->dict());
  ASSERT_TRUE(once) << once.error().message();
  auto back = decodePlist(*once);
  ASSERT_TRUE(back && back->dict()) << *once;
  EXPECT_EQ(*back->dict(), want) << *once;

  // These cover a control character both raw and as a numeric reference, an invalid byte, an
  // encoded surrogate, an overlong encoding and the non-characters U+FFFE and U+FFFF. The
  // reference forms show that the check applies to the expanded key, not to its spelling.
  for (std::string key : {std::string("\x01"), std::string("&#x1;"), std::string("\xff"),
                          std::string("a\xed\xa0\x80"), std::string("\xef\xbf\xbe"),
                          std::string("\xc1\xa9"), std::string("&#xFFFF;")}) {
    std::string doc = wrap("<dict><key>" + key + "</key><integer>1</integer></dict>");
    auto refused = decodePlist(doc);
    ASSERT_FALSE(refused) << key;
    // The key quoted in the middle differs from case to case, so only the fixed ends of the
    // message are checked.
    EXPECT_TRUE(refused.error().message().starts_with("plist: the key \""));
    EXPECT_TRUE(refused.error().message().ends_with("\" holds bytes that are not XML text"))
        << refused.error().message();
  }
  // Two such keys would otherwise merge into one.
  auto merged = decodePlist(wrap("<dict><key>\x01</key><true/><key>\x02</key><false/></dict>"));
  EXPECT_FALSE(merged);
  // Keys are treated more strictly than values: in a string value this control character becomes
  // U+FFFD, but in a key it fails the call. The message spells the byte as the four characters
  // \x01.
  auto written = encodePlist({{"ok", "x"}, {std::string("\x01"), "y"}});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "plist: cannot encode the key \"\\x01\"");
}

// The 200000 arrays are never closed, so getting the nesting error instead of "unexpected EOF"
// shows that decoding stops before the end of the input. Without a limit, a decoder that calls
// itself for each level could run out of stack here.
TEST(DecodePlist, DeepNestingIsRefusedNotFollowed) {
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "<array>";
  auto r = decodePlist(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "plist: values nested too deeply");
  // The limit must still admit 100 properly closed levels, which sets a floor for anyone lowering
  // it.
  std::string fine;
  for (int i = 0; i < 100; ++i) fine += "<array>";
  for (int i = 0; i < 100; ++i) fine += "</array>";
  EXPECT_TRUE(decodePlist(fine));
}

// What we write, Python's plistlib reads; what plistlib writes, we read.
TEST(PlistInterop, PythonPlistlibBothWays) {
  testing::TempDir dir("vl-plist");
  // The text mixes markup characters, a newline and a non-ASCII letter, and the data holds a NUL,
  // so the script's assertions test escaping and base64 as well as structure.
  plistDict doc{{"MessageType", "Connect"},
                {"Text", "a<b&c\"d\ne'f é"},
                {"DeviceID", int64_t{-7}},
                {"PortNumber", uint32_t{32498}},
                {"EnableSessionSSL", true},
                {"No", false},
                {"Blob", PlistData{std::string("\x00\x01\xfe\xff", 4)}},
                {"List", plistArray{"x", int64_t{1}, plistDict{{"in", "y"}}, plistArray{}}}};
  auto bytes = encodePlist(doc);
  ASSERT_TRUE(bytes);
  std::string in = dir.path() + "/in.plist", out = dir.path() + "/out.plist";
  ASSERT_TRUE(WriteFile(in, *bytes));
  // plistlib re-encodes what it read (sorted, indented, with its own header) for the way back.
  const char* script =
      "import plistlib,sys\n"
      "d=plistlib.load(open(sys.argv[1],'rb'))\n"
      "assert d['Text']=='a<b&c\"d\\ne\\'f \\u00e9', repr(d['Text'])\n"
      "assert d['Blob']==b'\\x00\\x01\\xfe\\xff' and d['DeviceID']==-7 and d['PortNumber']==32498\n"
      "assert d['EnableSessionSSL'] is True and d['No'] is False\n"
      "assert d['List']==['x',1,{'in':'y'},[]]\n"
      "d['Extra']=18446744073709551615\n"
      "plistlib.dump(d,open(sys.argv[2],'wb'))\n";
  // A failed assertion makes python3 exit with a non-zero status. Unlike the plistutil test, this
  // one has no skip, so it needs python3 in order to pass.
  auto r = runTool(20s, "python3", {"-c", script, in, out});
  ASSERT_TRUE(r.ok()) << r.output;
  auto back = decodePlist(*ReadFile(out));
  ASSERT_TRUE(back) << back.error().message();
  plistDict want = doc;
  // XML does not record an integer's width, so the port written from a uint32_t comes back as
  // int64_t and want must change kind to match. Extra is the unsigned maximum the script added,
  // which is read as -1.
  want["PortNumber"] = int64_t{32498};
  want["Extra"] = int64_t{-1};
  EXPECT_TRUE(*back == PlistValue(want));
}

TEST(PlistInterop, PlistutilReadsWhatWeWrite) {
  // The tool is optional, so its absence skips the test instead of failing it.
  if (LookPath("plistutil").empty()) GTEST_SKIP() << "libplist-utils is not installed";
  testing::TempDir dir("vl-plist");
  auto bytes =
      encodePlist({{"HostID", "ABC-123"}, {"Count", int64_t{3}}, {"Cert", PlistData{"pem"}}});
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(WriteFile(dir.path() + "/a.plist", *bytes));
  // Through the binary form and back to XML: only a parser that understood us gets there.
  auto bin = runTool(20s, "plistutil",
                     {"-i", dir.path() + "/a.plist", "-o", dir.path() + "/a.bin", "-f", "bin"});
  ASSERT_TRUE(bin.ok()) << bin.output;
  auto xml = runTool(20s, "plistutil",
                     {"-i", dir.path() + "/a.bin", "-o", dir.path() + "/b.plist", "-f", "xml"});
  ASSERT_TRUE(xml.ok()) << xml.output;
  // Comparing values and not text makes the layout plistutil chooses for its XML irrelevant.
  auto back = decodePlist(*ReadFile(dir.path() + "/b.plist"));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(*back ==
              PlistValue(plistDict{
                  {"HostID", "ABC-123"}, {"Count", int64_t{3}}, {"Cert", PlistData{"pem"}}}));
}

}  // namespace
}  // namespace vl::devicesync
