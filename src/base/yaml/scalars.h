// The values of scalars, read from their source text rather than asked of libfyaml: the library
// (0.7.12) loses a buffer for every scalar whose text it is asked for, and gets some texts wrong
// (a run of escaped single quotes, an escaped space before a line break, more-indented lines in a
// folded block). These functions take the bytes between a scalar token's marks, which the parser
// has already checked against the grammar, and apply the rules of each style; nullopt means the
// text is not of that style's shape after all. Internal to the YAML layer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vl::yaml::detail {

// A plain scalar: lines folded (one break is a space, each further empty line a line feed, blanks
// around a break dropped).
std::string PlainValue(std::string_view raw);

// The text between single quotes: folded as a plain scalar, "''" read as one quote.
std::string SingleQuotedValue(std::string_view raw);

// The text between double quotes: folded, escapes decoded, an escaped line break joining its
// lines without a space. Nullopt for a broken escape.
std::optional<std::string> DoubleQuotedValue(std::string_view raw);

// A literal or folded block. `header` starts at the "|" or ">" and runs to the end of its line
// (chomping and indentation indicators, a comment); `body` is the token's text from the line
// after it. `parent_indent` is the column (from 0) of the block collection the scalar stands in,
// which an explicit indentation indicator counts from. Nullopt for a header that is none.
std::optional<std::string> BlockValue(std::string_view header, std::string_view body,
                                      int parent_indent);

// A tag's suffix or verbatim text with its %XX escapes decoded; nullopt for a broken escape.
std::optional<std::string> DecodeTagText(std::string_view text);

}  // namespace vl::yaml::detail
