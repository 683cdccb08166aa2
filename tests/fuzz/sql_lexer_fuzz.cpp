// The SQL lexer and the DDL rewrites on arbitrary text: under every engine's options the tokens
// cover the text exactly; rewriting a schema onto itself gives the text back; the statement
// parsers answer within the text's bounds and never invent content.
#include <cstdint>
#include <string>

#include "dbclient/adapter/ddlrewrite.h"
#include "fuzz_check.h"

namespace {

using namespace vl::dbclient::adapter;

// Checks the lexer, then each engine's schema rewrite, table span, foreign-key stripping and index
// parsing on the same text. CheckTokens walks the tokens with a running offset, so a gap, an
// overlap or an empty token fails at once; it runs on the input and again on the text moved from
// src to dst, since a rewrite must leave text that still lexes without gaps.
void CheckTokens(std::string_view text, lexOptions opts) {
  size_t at = 0;
  for (const auto& t : lexSQL(text, opts)) {
    FUZZ_CHECK(t.start == at && t.end > t.start && t.end <= text.size(), "text", text);
    FUZZ_CHECK(t.quoted ? t.kind == tokenWord : true, "text", text);
    FUZZ_CHECK(t.kind == tokenWord || t.ident.empty(), "text", text);
    if (t.kind == tokenWord && !t.quoted) {
      FUZZ_CHECK(t.ident == text.substr(t.start, t.end - t.start), "text", text);
    }
    at = t.end;
  }
  // Catches a tail no token covers; for empty text both sides are 0.
  FUZZ_CHECK(at == text.size(), "text", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = vl::fuzz::Text(data, size);
  CheckTokens(text, lexOptionsFor("postgres"));
  CheckTokens(text, lexOptionsFor("mysql"));
  CheckTokens(text, lexOptionsFor("sqlserver"));
  CheckTokens(text, lexOptions{true, true, true, true});

  for (const char* engine : {"postgres", "mysql", "sqlserver"}) {
    FUZZ_CHECK(RewriteSchemaQualifier(engine, text, "src", "src") == text, "text", text);
    std::string moved = RewriteSchemaQualifier(engine, text, "src", "dst");
    CheckTokens(moved, lexOptionsFor(engine));

    TableSpan span = createTableSpan(engine, text);
    if (span.ok) {
      FUZZ_CHECK(span.nameStart < span.nameEnd && span.nameEnd <= text.size(), "text", text);
      // open and close index into span.tokens, whereas nameEnd is a byte offset, hence the lookup
      // of the token's start before comparing.
      FUZZ_CHECK(span.open < span.close && span.tokens[span.open].start >= span.nameEnd, "text",
                 text);
    }
    StrippedTable stripped = stripForeignKeyItems(engine, text);
    if (stripped.ok && stripped.removed == 0) FUZZ_CHECK(stripped.text == text, "text", text);
    if (stripped.ok && stripped.removed > 0) {
      // Removing items may still lengthen the text, but by one byte at most: 40 bytes in, 41 out
      // at the longest.
      FUZZ_CHECK(stripped.text.size() < text.size() + 2, "text", text, "out", stripped.text);
      FUZZ_CHECK(createTableSpan(engine, stripped.text).ok, "text", text, "out", stripped.text);
    }
    IndexParts parts = IndexDefinitionParts(engine, text);
    // ok and a non-empty item list must go together, so callers may test either.
    FUZZ_CHECK(parts.ok == !parts.items.empty(), "text", text);
    for (const auto& item : parts.items) {
      FUZZ_CHECK(!item.empty() && item.size() <= text.size(), "text", text);
      std::string bare = stripSortOrder(engine, item);
      FUZZ_CHECK(bare.size() <= item.size(), "item", item);
    }
    // The whole input serves as an item here, which reaches text the index parser would not hand
    // over.
    FUZZ_CHECK(stripSortOrder(engine, text).size() <= text.size(), "text", text);
  }
  return 0;
}
