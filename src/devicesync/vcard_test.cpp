/*
 * Tests the vCard writer and reader, first one function at a time and then against each other. The
 * early tests fix exact output for folding, escaping and property order; those on ParseVCards feed
 * whole files, including damaged ones, through the reader. The last two check both directions
 * against the Python library vobject, which withVobject runs as a separate process, and they are
 * skipped where it is not installed.
 */
#include "devicesync/vcard.h"

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/strings.h"

namespace vl::devicesync {
namespace {

// Splits at CR LF only, leaving the leading space of a continuation line in place, and drops the
// empty piece after a final line end.
std::vector<std::string> physicalLines(const std::string& text) {
  std::vector<std::string> out;
  for (auto& l : Split(text, "\r\n"))
    if (!l.empty()) out.push_back(l);
  return out;
}

TEST(VFold, LongAsciiName) {
  std::string name(100, 'n');
  auto lines = physicalLines(vFold("FN:" + name));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 75u);
  // FN: and 100 letters are 103 octets. The first line takes 75, so 28 remain after the
  // continuation space.
  EXPECT_EQ(lines[1], " " + std::string(103 - 75, 'n'));
}

TEST(VFold, NeverInsideACharacter) {
  std::string name;
  // The 200 bytes mix two- and three-byte characters, so the 75-octet limit also falls inside a
  // character, where the fold has to come earlier.
  for (int i = 0; i < 40; ++i) name += "\u00e9\u65e5";  // 2 + 3 bytes each
  std::string folded = vFold("FN:" + name);
  for (const auto& l : physicalLines(folded)) {
    EXPECT_LE(l.size(), 75u);
    EXPECT_TRUE(ValidUTF8(l)) << l;
  }
  // Removing each CR LF and space must restore the input exactly, which shows that folding neither
  // loses nor adds text.
  EXPECT_EQ(ReplaceAll(folded, "\r\n ", ""), "FN:" + name);
  EXPECT_EQ(vFold(std::string("FN:") + "\xff" + std::string(80, 'a')).substr(0, 6), "FN:\uFFFD");
  // The literal is split because a hex escape takes all hex digits that follow: written together,
  // the b would become part of it.
  EXPECT_EQ(vFold("FN:a\xd1"
                  "b"),
            "FN:a\uFFFD"
            "b");                                      // short lines too
  // C1 A9 would spell the letter i in two bytes. C1 can start no valid sequence and A9 is a lone
  // continuation byte, so each is replaced on its own.
  EXPECT_EQ(vFold("FN:\xc1\xa9"), "FN:\uFFFD\uFFFD");  // an overlong form is no character
}

// CR LF turns into a single \n, and so do a lone LF and a lone CR.
TEST(VEscape, Table) { EXPECT_EQ(vEscape("a,b;c\\d\r\ne\nf\rg"), "a\\,b\\;c\\\\d\\ne\\nf\\ng"); }

TEST(VCardOf, Lines) {
  Contact c;
  // The blank phone is passed over when a display name is chosen, yet it is still written as its
  // own TEL line.
  c.Phones = {{" ", ""}, {"+1 555", "CELL"}};
  c.Emails = {{"x@y.org", "WORK"}};
  EXPECT_EQ(vCardOf(c),
            "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:+1 555\r\nN:+1 555;;;;\r\nTEL: \r\n"
            "TEL;TYPE=CELL:+1 555\r\nEMAIL;TYPE=INTERNET,WORK:x@y.org\r\nEND:VCARD\r\n");
  Contact only_mail;
  only_mail.Phones = {{"  ", ""}};
  only_mail.Emails = {{"m@x.org", ""}};
  EXPECT_TRUE(Contains(vCardOf(only_mail), "FN:m@x.org\r\nN:m@x.org;;;;\r\n"));
  // Even a contact with no data gets an FN.
  EXPECT_TRUE(Contains(vCardOf(Contact{}), "FN:Unnamed contact\r\n"));
  Contact named;
  named.Name = " Anna ";
  named.Family = "Berg";
  named.Given = "Anna";
  named.Org = "A;B";
  EXPECT_TRUE(Contains(vCardOf(named), "FN:Anna\r\nN:Berg;Anna;;;\r\nORG:A\\;B\r\n"));
}

TEST(ParseVCards, RoundTrip) {
  Contact a;
  a.Name = "Smith, John";
  a.Given = "John";
  a.Family = "Smith";
  a.Org = "Acme; Inc";
  a.Phones = {{"+49 30 1", "CELL"}, {"555", "WORK,FAX"}};
  a.Emails = {{"j@x.org", "HOME"}};
  Contact b;
  // 90 letters and two three-byte characters exceed one physical line, so this name comes back
  // intact only if folding and unfolding agree.
  b.Name = std::string(90, 'x') + "\u65e5\u672c";
  auto parsed = ParseVCards(vCardFile({a, b}));
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 2u);
  const Contact& p = (*parsed)[0];
  EXPECT_EQ(p.ID, "vcf-0");
  EXPECT_EQ(p.Name, a.Name);
  EXPECT_EQ(p.Given, "John");
  EXPECT_EQ(p.Family, "Smith");
  // Name and Org hold a comma and a semicolon, which survive only when the value is split before
  // it is unescaped.
  EXPECT_EQ(p.Org, a.Org);
  EXPECT_EQ(p.Phones, a.Phones);
  EXPECT_EQ(p.Emails, a.Emails);
  EXPECT_EQ((*parsed)[1].Name, b.Name);
}

TEST(ParseVCards, Version21QuotedPrintable) {
  // In =2B49 just the two digits after the equals sign belong to the escape, giving + and then 49.
  // The card has no FN, so its name is put together from the given and family names.
  auto got = ParseVCards(
      "BEGIN:VCARD\nVERSION:2.1\nN;ENCODING=QUOTED-PRINTABLE:M=C3=BCller;J=\nan\n"
      "TEL;CELL;ENCODING=QUOTED-PRINTABLE:=2B49 2030\nEND:VCARD\n");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Family, "M\u00fcller");
  EXPECT_EQ((*got)[0].Given, "Jan");  // the soft break joined the next line
  EXPECT_EQ((*got)[0].Name, "Jan M\u00fcller");
  ASSERT_EQ((*got)[0].Phones.size(), 1u);
  EXPECT_EQ((*got)[0].Phones[0], (ContactField{"+49 2030", "CELL"}));
}

TEST(VCardTypeLabel, Table) {
  struct Case {
    std::vector<std::string> params;
    TypeTable table;
    const char* want;
  };
  // The cases cover comma lists, bare parameters, lower-case spelling and aliases such as iphone
  // for CELL. Types no table knows, like VOICE or INTERNET, are skipped, and PREF is not read as a
  // type.
  const Case cases[] = {
      {{"TYPE=work,fax"}, TypeTable::kPhone, "WORK,FAX"},
      {{"TYPE=FAX"}, TypeTable::kPhone, "FAX"},
      {{"TYPE=VOICE"}, TypeTable::kPhone, ""},
      {{"type=iphone"}, TypeTable::kPhone, "CELL"},
      {{"HOME", "FAX"}, TypeTable::kPhone, "HOME,FAX"},
      {{"TYPE=INTERNET,HOME"}, TypeTable::kEmail, "HOME"},
      {{"TYPE=mobile"}, TypeTable::kEmail, "CELL"},
      {{"PREF=1"}, TypeTable::kEmail, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(vCardTypeLabel(c.params, c.table), c.want) << c.params[0];
}

TEST(ParseVCards, NamesAndCards) {
  // The cards show in turn: a grouped N standing in for a blank FN, the first FN winning over the
  // second, a nested BEGIN discarding the card around it, an empty card, and a card the file ends
  // without closing.
  auto got = ParseVCards(
      "junk\nBEGIN:VCARD\nitem1.N:Doe;John;;;\nFN:\nEND:VCARD\n"
      "BEGIN:VCARD\nFN:First\nFN:Second\nEND:VCARD\n"
      "BEGIN:VCARD\nFN:Dropped\nBEGIN:VCARD\nFN:Nested\nEND:VCARD\n"
      "BEGIN:VCARD\nFN:\nEND:VCARD\n"
      "BEGIN:VCARD\nFN:Unclosed\nTEL;TYPE=HOME:1\n");
  ASSERT_TRUE(got);
  std::vector<std::string> names;
  for (const auto& c : *got) names.push_back(c.ID + "=" + c.Name);
  // The empty fourth card takes no number, so the unclosed one after it is vcf-3.
  EXPECT_EQ(names, (std::vector<std::string>{"vcf-0=John Doe", "vcf-1=First", "vcf-2=Nested",
                                             "vcf-3=Unclosed"}));
  // A file with card markers but no content fails with the same error as one without any cards.
  auto none = ParseVCards("BEGIN:VCARD\nEND:VCARD\n");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoVCards()));
  auto text = ParseVCards("hello");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "this file does not contain any vCards");
}

TEST(DecodeText, UTF16WithBOM) {
  std::string utf8 = "BEGIN:VCARD\r\nFN:Ann \U0001F600\r\nEND:VCARD\r\n";
  std::string le = "\xFF\xFE", be = "\xFE\xFF";
  // Encode as UTF-16 by hand: ASCII and one surrogate pair.
  auto put = [&](char16_t u) {
    le.push_back(static_cast<char>(u & 0xFF));
    le.push_back(static_cast<char>(u >> 8));
    be.push_back(static_cast<char>(u >> 8));
    be.push_back(static_cast<char>(u & 0xFF));
  };
  for (char ch : std::string("BEGIN:VCARD\r\nFN:Ann ")) put(static_cast<char16_t>(ch));
  // D83D and DE00 are the surrogate pair of U+1F600 and must come out as one four-byte character.
  put(0xD83D);
  put(0xDE00);
  for (char ch : std::string("\r\nEND:VCARD\r\n")) put(static_cast<char16_t>(ch));
  EXPECT_EQ(decodeText(le), utf8);
  EXPECT_EQ(decodeText(be), utf8);
  EXPECT_EQ(decodeText(le + "x"), utf8);  // a trailing odd byte is dropped
  auto parsed = ParseVCards(le);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)[0].Name, "Ann \U0001F600");
  EXPECT_EQ(decodeText("\xEF\xBB\xBFok"), "ok");
  std::string lone = "\xFF\xFE";
  lone += std::string("\x3D\xD8", 2);  // a high surrogate alone
  EXPECT_EQ(decodeText(lone), "\uFFFD");
}

TEST(ParseVCards, SizeLimit) {
  std::string card = "BEGIN:VCARD\r\nFN:Big\r\nEND:VCARD\r\n";
  // Fills the file up to the limit with line feeds, which the reader drops as blank lines, so
  // exactly one contact remains.
  std::string exact = card + std::string(kMaxVCardFile - card.size(), '\n');
  ASSERT_EQ(exact.size(), size_t{33554432});
  auto ok = ParseVCards(exact);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 1u);
  // One byte more is refused. The message still says 32 MB because the size is divided down to
  // whole megabytes.
  auto over = ParseVCards(exact + "\n");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "this file is 32 MB, which is far larger than any address book — is it really a .vcf?");
}

TEST(DecodeQuotedPrintable, Table) {
  // Both hex cases decode to a plus sign, and soft breaks vanish together with every line end that
  // follows. =Zq is no hex pair and the last = has nothing after it, so both stay.
  EXPECT_EQ(decodeQuotedPrintable("=2b=2B=\r\nx=\n\ny=Zq="), "++xy=Zq=");
}

TEST(Unescape, Table) {
  // The space in front is trimmed, each pair becomes one character, and the single backslash at
  // the end is kept.
  EXPECT_EQ(unescapeVCard(" a\\nb\\,c\\;d\\\\e\\"), "a\nb,c;d\\e\\");
  // Splitting leaves the escape in place, and the final separator produces an empty third part.
  EXPECT_EQ(splitEscaped("a\\;b;c;", ';'), (std::vector<std::string>{"a\\;b", "c", ""}));
}

}  // namespace
}  // namespace vl::devicesync

namespace vl::devicesync {
namespace {

// Runs python3 with vobject on `script`, giving it `input`; nullopt when vobject is missing.
std::optional<std::string> withVobject(const std::string& script, const std::string& input) {
  ProcessSpec check;
  // Debian's own interpreter, which has python3-vobject.
  check.argv = {"/usr/bin/python3", "-c", "import vobject"};
  auto has = RunProcess(check);
  // Only a missing interpreter or module gives nullopt, on which callers skip. A script that fails
  // later is reported as a test failure instead.
  if (!has || !has->Success()) return std::nullopt;
  ProcessSpec spec;
  spec.argv = {"/usr/bin/python3", "-c", script};
  spec.stdin_data = input;
  auto r = RunProcess(spec);
  // The error is read only when there is no result; otherwise the message shows what the script
  // wrote to its error output.
  EXPECT_TRUE(r && r->Success()) << (r ? r->err : r.error().message());
  return r ? r->out : "";
}

TEST(VCardInterop, VobjectReadsWhatWeWrite) {
  Contact a;
  a.Name = "Zoë Smith, Jr.";
  a.Given = "Zoë";
  a.Family = "Smith";
  a.Org = "Acme; Ltd";
  a.Phones = {{"+49 30 1234567", "CELL"}, {"555 1234", "WORK,FAX"}};
  a.Emails = {{"zoe@example.org", "HOME"}};
  // With its escaped comma and the two-byte ë the FN line reaches 79 octets, just past the limit
  // of 75.
  a.Name += std::string(60, 'x');  // long enough to be folded
  auto out = withVobject(R"(
import sys, json, vobject
cards = []
for c in vobject.readComponents(sys.stdin.read()):
    cards.append({"fn": c.fn.value, "family": c.n.value.family, "given": c.n.value.given,
                  "org": c.org.value[0],
                  "tel": [[t.value, ",".join(t.params.get("TYPE", []))] for t in c.tel_list],
                  "email": [e.value for e in c.email_list]})
print(json.dumps(cards, ensure_ascii=False))
)",
                         vCardFile({a}));
  if (!out) GTEST_SKIP() << "python3-vobject is not installed";
  // The script prints with ensure_ascii off, so the ë arrives as UTF-8 and compares directly. The
  // two types of the second phone must arrive as separate values, which the script joins again
  // with a comma.
  EXPECT_EQ(
      TrimSpace(*out),
      R"([{"fn": ")" + a.Name +
          R"(", "family": "Smith", "given": "Zoë", "org": "Acme; Ltd", )"
          R"("tel": [["+49 30 1234567", "CELL"], ["555 1234", "WORK,FAX"]], "email": ["zoe@example.org"]}])");
}

TEST(VCardInterop, WeReadWhatVobjectWrites) {
  auto out = withVobject(R"(
import vobject
c = vobject.vCard()
c.add("fn").value = "Ana María Núñez"
c.add("n").value = vobject.vcard.Name(family="Núñez", given="Ana María")
t = c.add("tel"); t.value = "+34 600 000 001"; t.type_param = "CELL"
e = c.add("email"); e.value = "ana@example.es"; e.type_param = "WORK"
o = c.add("org"); o.value = ["Empresa, S.A."]
print(c.serialize(), end="")
)",
                         "");
  if (!out) GTEST_SKIP() << "python3-vobject is not installed";
  // The text goes in just as vobject serialized it, so its own folding and escaping are what the
  // reader has to undo.
  auto cards = ParseVCards(*out);
  ASSERT_TRUE(cards) << *out;
  ASSERT_EQ(cards->size(), 1u);
  const Contact& c = (*cards)[0];
  EXPECT_EQ(c.Name, "Ana María Núñez");
  EXPECT_EQ(c.Family, "Núñez");
  EXPECT_EQ(c.Given, "Ana María");
  // The comma belongs to a single organisation component and must neither split it nor keep its
  // backslash.
  EXPECT_EQ(c.Org, "Empresa, S.A.");
  ASSERT_EQ(c.Phones.size(), 1u);
  EXPECT_EQ(c.Phones[0], (ContactField{"+34 600 000 001", "CELL"}));
  ASSERT_EQ(c.Emails.size(), 1u);
  EXPECT_EQ(c.Emails[0], (ContactField{"ana@example.es", "WORK"}));
}

}  // namespace
}  // namespace vl::devicesync
