// Assistant answers as plain spoken sentences: Markdown structure becomes sentence breaks,
// markup disappears, and what cannot usefully be read aloud (code, tables, JSON, long inline
// code, web addresses) is left out for one closing sentence that points at the screen. Pure
// functions; the web page applies the same rules before it speaks an answer.
#pragma once

#include <string>
#include <string_view>

namespace vl::assistant {

// Said once at the end when anything was left out or the text was cut.
inline constexpr std::string_view kSpeechOnScreen = "The details are on screen.";

// The text to speak, at most `limit` code points before the closing sentence (0 or less: no
// limit). Invalid UTF-8 is read as U+FFFD, so the result is always valid UTF-8.
std::string SpeechText(std::string_view text, int limit);

// A line that starts with "|" and holds at least two, or a table's separator row.
bool speechTableRow(std::string_view line);
// A line that opens a JSON array or object.
bool speechStartsJSON(std::string_view line);
// How far the line's brackets outside strings nest deeper (negative when they close).
int speechJSONDepth(std::string_view line);
// The text, longer than `limit` code points, cut at the last sentence end before the limit,
// else at the last space with "…".
std::string speechCut(std::u32string_view text, int limit);

}  // namespace vl::assistant
