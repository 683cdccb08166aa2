#include "smtp/mime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vl::smtp {
namespace {

TEST(QuotedPrintable, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text", "plain text"},
      {"a=b", "a=3Db"},
      {"caf\xC3\xA9", "caf=C3=A9"},
      {"one\ntwo\r\nthree\rfour", "one\r\ntwo\r\nthree\r\nfour"},
      {"blank at end \nnext\t", "blank at end=20\r\nnext=09"},
      {"inner  blanks\tstay", "inner  blanks\tstay"},
      {"bell\x07", "bell=07"},
      {std::string(100, 'a'), std::string(75, 'a') + "=\r\n" + std::string(25, 'a')},
      // An escape is never split by a soft break.
      {std::string(73, 'a') + "=", std::string(73, 'a') + "=\r\n=3D"},
      {std::string(72, 'a') + "=", std::string(72, 'a') + "=3D"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuotedPrintable(c.in), c.want) << c.in;
}

TEST(QuotedPrintable, LinesStayWithin76) {
  std::string body;
  for (int i = 0; i < 300; ++i) body += (i % 7 == 0) ? "\xC3\xA9" : (i % 11 == 0 ? " " : "x");
  body += "\n" + std::string(200, '=');
  std::string enc = QuotedPrintable(body);
  size_t start = 0;
  while (start < enc.size()) {
    size_t end = enc.find("\r\n", start);
    if (end == std::string::npos) end = enc.size();
    EXPECT_LE(end - start, 76u);
    start = end + 2;
  }
}

TEST(HeaderLine, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"down\r\nBcc: x@y", "down Bcc: x@y"},
      {"  a  b\t c  ", "a  b\t c"},
      {std::string("a\0\x01\x1B"
                   "b",
                   5),
       "a b"},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c",
       "a b c"},
      {"a\xC2\x85"
       "b",
       "a b"},  // a C1 control
      {"\r\n", ""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xE3\x80\x80x\xC2\xA0", "x"},  // Unicode blanks trimmed at the ends
  };
  for (const auto& c : cases) EXPECT_EQ(HeaderLine(c.in), c.want) << c.in;
}

TEST(EncodedWords, NeedAndForm) {
  EXPECT_FALSE(NeedsEncodedWords("plain ASCII\tsubject"));
  EXPECT_TRUE(NeedsEncodedWords("caf\xC3\xA9"));
  EXPECT_TRUE(NeedsEncodedWords("a =?b"));
  EXPECT_EQ(QEncodedWords("a_b c\xC3\xA9", 67),
            std::vector<std::string>{"=?utf-8?q?a=5Fb_c=C3=A9?="});
  EXPECT_EQ(QEncodedWords("x=?y", 67), std::vector<std::string>{"=?utf-8?q?x=3D=3Fy?="});
}

TEST(EncodedWords, BudgetsAndWholeCharacters) {
  // Each "é" is 6 encoded characters: 9 fit the first word's 55, 10 the next word's 63.
  std::string text;
  for (int i = 0; i < 20; ++i) text += "\xC3\xA9";
  auto words = QEncodedWords(text, 67);
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0].size(), 12u + 54u);
  EXPECT_EQ(words[1].size(), 12u + 60u);
  EXPECT_EQ(words[2].size(), 12u + 6u);
  // The "Subject: " line and later lines (a blank then the word) stay within 76.
  std::string long_text(200, 'x');
  words = QEncodedWords(long_text + "\xC3\xA9", 67);
  EXPECT_EQ(std::string("Subject: ").size() + words[0].size(), 76u);
  for (size_t i = 1; i < words.size(); ++i) EXPECT_LE(1 + words[i].size(), 76u);
}

TEST(AddressField, FoldsBefore78) {
  EXPECT_EQ(AddressField("To: ", {"a@x.org"}), "To: a@x.org");
  EXPECT_EQ(AddressField("To: ", {"a@x.org", "b@x.org"}), "To: a@x.org, b@x.org");
  std::vector<std::string> many;
  for (int i = 0; i < 8; ++i) many.push_back("person" + std::to_string(i) + "@example.com");
  // 4 + 19 + 3 * 21 = 86 > 78 at the fourth address: the line breaks before its blank.
  EXPECT_EQ(AddressField("To: ", many),
            "To: person0@example.com, person1@example.com, person2@example.com,\r\n"
            " person3@example.com, person4@example.com, person5@example.com,\r\n"
            " person6@example.com, person7@example.com");
}

TEST(Runes, CountCutAndTrim) {
  EXPECT_EQ(RuneCount("caf\xC3\xA9"), 4u);
  EXPECT_EQ(FirstRunes("caf\xC3\xA9!", 4), "caf\xC3\xA9");
  EXPECT_EQ(TrimUnicodeSpace(" \t x y \n"), "x y");
}

}  // namespace
}  // namespace vl::smtp
