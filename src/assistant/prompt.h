// The system prompt of a turn: who the operator is, the rules, the tools, the reply style, the
// pages the model may point to and where the operator is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "assistant/records.h"

namespace vl::assistant {

// `tools` are the tools offered this turn, already sorted by name.
std::string SystemPromptWith(std::string_view user, std::string_view role,
                             const std::vector<Tool>& tools, const PromptContext& pc);

// Appends the persona and spoken-answer instructions.
void writeStyle(std::string& b, std::string_view persona, bool spoken, std::string_view lang);

// True when the tag's primary subtag is empty or "en".
bool englishLang(std::string_view tag);
// "German (de-DE)" for de-DE; "the language sv-SE" for a subtag the table lacks.
std::string voiceLangName(std::string_view tag);

}  // namespace vl::assistant
