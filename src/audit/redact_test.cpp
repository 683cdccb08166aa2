/*
 * Checks Redact and Truncate with tables of inputs and exact expected outputs, covering text that
 * must stay untouched as well as text that must be hidden.
 */
#include "audit/redact.h"

#include <gtest/gtest.h>

namespace vl::audit {
namespace {

TEST(Redact, HidesFlagValuesAndJSONSecrets) {
  // The unchanged rows mark the limits: "--passwordx=abc" has no separator right after the word,
  // "--password= " has no value after its separators, and a JSON number or an unclosed string is
  // not a complete string value. "x-token=abc" is hidden because a flag may start in the middle of
  // a word.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"--password=abc", "--password=[REDACTED]"},
      {"/token: x y", "/token: [REDACTED] y"},
      {R"({"passwordHash": "x"})", R"({"passwordHash": "[REDACTED]"})"},
      {"-p abc", "-p abc"},
      {"mysql -u root --PASSWORD \"s3 cr3t\" db", "mysql -u root --PASSWORD [REDACTED] db"},
      {"run -secret='a b c' --x", "run -secret=[REDACTED] --x"},
      {"curl --api-key:k1 -H x --apikey=k2", "curl --api-key:[REDACTED] -H x --apikey=[REDACTED]"},
      {"tool /pwd=1 //passwd 2", "tool /pwd=[REDACTED] //passwd [REDACTED]"},
      {"--password", "--password"},
      {"--password= ", "--password= "},
      {"--passwordx=abc", "--passwordx=abc"},
      {"x-token=abc", "x-token=[REDACTED]"},
      {R"({"Token":"t","user":"u","secret" : "s"})",
       R"({"Token":"[REDACTED]","user":"u","secret" : "[REDACTED]"})"},
      {R"({"password": 12})", R"({"password": 12})"},
      {R"({"pwd": "unclosed)", R"({"pwd": "unclosed)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in), c.want) << c.in;
}

// Quoted values whose secret goes on past an escaped quote, or past the closing quote, are
// hidden whole rather than in part.
TEST(Redact, QuotedValuesAreHiddenWhole) {
  // In the third row 'it', \' and 's' touch without a blank between them, so they form one shell
  // word and go together.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"(--password="pa\"ss word" next)", "--password=[REDACTED] next"},
      {R"(--password="abc"def next)", "--password=[REDACTED] next"},
      {R"(--token='it'\''s' next)", "--token=[REDACTED] next"},
      {R"(--secret="never closed)", "--secret=[REDACTED]"},
      {R"({"password": "a\"b", "user": "u"})", R"({"password": "[REDACTED]", "user": "u"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in), c.want) << c.in;
}

TEST(Truncate, CutsAtAByteAndMarksTheCut) {
  std::string text(300, 'a');
  std::string cut = Truncate(text, 200);
  // 200 bytes kept, 3 for the ellipsis in UTF-8 and 11 for "[truncated]".
  EXPECT_EQ(cut.size(), 214u);
  EXPECT_EQ(cut, std::string(200, 'a') + "\xe2\x80\xa6[truncated]");
  EXPECT_EQ(Truncate(std::string(200, 'b'), 200), std::string(200, 'b'));
  // The cut falls inside a two-byte character and leaves its first byte alone.
  EXPECT_EQ(Truncate("h\xc3\xa9llo", 2), "h\xc3\xe2\x80\xa6[truncated]");
}

}  // namespace
}  // namespace vl::audit
