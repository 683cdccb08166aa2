// The system prompt's blocks and the style instructions.
#include "assistant/prompt.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace vl::assistant {
namespace {

// Sets the two fields SystemPromptWith reads; the rest of Tool keeps its defaults and has no
// effect on the prompt.
Tool tool(std::string name, bool mutating = false) {
  Tool t;
  t.Name = std::move(name);
  t.Mutating = mutating;
  return t;
}

// A plain, case-sensitive substring search. Many expected strings include the newlines around a
// line, which also pins blank lines and line starts.
bool has(const std::string& s, std::string_view sub) { return s.find(sub) != std::string::npos; }

TEST(Prompt, IdentityAndCallerQuoted) {
  std::string p = SystemPromptWith("al\"ice", "viewer", {}, {});
  EXPECT_TRUE(p.starts_with(
      "You are the Velmora assistant, embedded in a self-hosted operations panel.\n"));
  // The C++ literal stands for "al\"ice" in the prompt: the quote inside the name is escaped, so
  // the name doesn't end early.
  EXPECT_TRUE(has(p, "\n\nYou are talking to \"al\\\"ice\", whose role is \"viewer\".\n"));
  EXPECT_TRUE(has(p, "\nRules:\n- "));
  EXPECT_TRUE(has(p, "\n\nUNTRUSTED INPUT\n"));
}

TEST(Prompt, ReadOnlyOrProposalRules) {
  std::string ro = SystemPromptWith("a", "viewer", {tool("list_environments")}, {});
  EXPECT_TRUE(has(ro, "READ-ONLY"));
  EXPECT_FALSE(has(ro, "CHANGE things"));
  std::string rw = SystemPromptWith(
      "a", "operator",
      {tool("list_environments"), tool("service.restart", true), tool("service.start", true)}, {});
  EXPECT_FALSE(has(rw, "READ-ONLY"));
  // list_environments doesn't change anything, so it must be missing from this list though it
  // appears among the available tools. The full stop after service.start proves that the list ends
  // there.
  EXPECT_TRUE(has(rw, "\n- Some of your tools CHANGE things: service.restart, service.start. "));
  EXPECT_TRUE(has(rw, "Available tools: list_environments, service.restart, service.start\n"));
}

TEST(Prompt, MetricInsightRuleOnlyWhenOffered) {
  // Searches for the bare name, so any mention of a tool that isn't offered would fail.
  EXPECT_FALSE(has(SystemPromptWith("a", "viewer", {tool("list_metrics")}, {}), "metric_insight"));
  // The bare name would prove nothing here, as it also stands in the list of available tools; the
  // wording of the rule is matched instead.
  EXPECT_TRUE(has(SystemPromptWith("a", "viewer", {tool("metric_insight")}, {}),
                  "call metric_insight and report"));
}

TEST(Prompt, NoToolsPagesAndView) {
  PromptContext pc;
  pc.Pages = {{"overview", "Overview"}, {"services", "Services"}};
  // The fields are page title, environment id and environment name. The empty name makes the id
  // appear twice in the sentence checked below.
  pc.View = View{"Services", "prod", ""};
  std::string none = SystemPromptWith("a", "viewer", {}, pc);
  EXPECT_FALSE(has(none, "Available tools: "));
  EXPECT_TRUE(has(none, "You have no tools in this conversation"));
  EXPECT_TRUE(has(none, "\n\nPAGES YOU CAN POINT TO\n"));
  // The newline directly after the full stop shows that the joining space was trimmed.
  EXPECT_TRUE(has(none, "for example [Overview](panel:overview).\n"));
  EXPECT_FALSE(has(none, "?env="));
  EXPECT_TRUE(has(none,
                  "The pages this operator can open:\n- overview: Overview\n- services: "
                  "Services\n"));
  EXPECT_TRUE(has(none,
                  "\n\nWHERE THE OPERATOR IS\nThe operator has the panel's \"Services\" page open, "
                  "with environment \"prod\" (id \"prod\") selected.\n"));
  EXPECT_FALSE(has(none, "That environment id is valid"));

  // Same pages and view as before, now with one tool: just the parts that depend on environment
  // ids may change.
  std::string with = SystemPromptWith("a", "viewer", {tool("list_environments")}, pc);
  EXPECT_TRUE(has(with,
                  "for example [Overview](panel:overview). To select an environment as "
                  "well, add \"?env=\""));
  EXPECT_TRUE(has(with, "\"&service=\""));
  EXPECT_TRUE(has(with,
                  "That environment id is valid, so you may use it without calling "
                  "list_environments first.\n"));

  // The reverse case: no page title, but a name that differs from the id, so both must show.
  pc.View = View{"", "prod", "Production"};
  pc.Pages.clear();
  std::string named = SystemPromptWith("a", "viewer", {}, pc);
  EXPECT_FALSE(has(named, "PAGES YOU CAN POINT TO"));
  EXPECT_TRUE(has(named,
                  "The operator has the panel open, with environment \"Production\" (id \"prod\") "
                  "selected.\n"));
  pc.View = View{};
  EXPECT_FALSE(has(SystemPromptWith("a", "viewer", {}, pc), "WHERE THE OPERATOR IS"));
}

TEST(Style, VivadoSpokenInGerman) {
  std::string b;
  writeStyle(b, "vivado", true, "de-DE");
  EXPECT_TRUE(
      b.starts_with("\nPERSONA: VIVADO\nYou are Vivado, this panel's operations "
                    "assistant. Sound like a calm, composed systems aide:\n"));
  // The full stop right after "courteous" shows that the British English part was left out.
  EXPECT_TRUE(has(b, "Measured and courteous. No exclamation"));
  EXPECT_FALSE(has(b, "British English"));
  EXPECT_TRUE(has(b, "\n\nSPOKEN ANSWER\n"));
  EXPECT_TRUE(has(b, "\n- Write the whole answer in German (de-DE). "));
  size_t persona_lines = 0;
  // Cuts the text before the spoken block, whose rules also start with "- ". The heading and the
  // introduction don't, so the count is the five persona rules.
  for (const auto& l : Split(b.substr(0, b.find("SPOKEN")), "\n"))
    persona_lines += l.starts_with("- ");
  EXPECT_EQ(persona_lines, 5u);
}

TEST(Style, Variants) {
  std::string english;
  writeStyle(english, "vivado", false, "");
  EXPECT_TRUE(has(english, "Measured and courteous, in British English."));
  EXPECT_FALSE(has(english, "SPOKEN"));
  std::string spoken_en;
  // "standard" has no block of its own, and "en-US" counts as English, so the general spoken rules
  // are all that remains.
  writeStyle(spoken_en, "standard", true, "en-US");
  EXPECT_FALSE(has(spoken_en, "PERSONA"));
  EXPECT_TRUE(has(spoken_en, "SPOKEN ANSWER"));
  EXPECT_FALSE(has(spoken_en, "Write the whole answer in"));
  std::string plain;
  writeStyle(plain, "standard", false, "");
  EXPECT_EQ(plain, "");
}

TEST(Style, LanguageNames) {
  EXPECT_EQ(voiceLangName("hi-IN"), "Hindi (hi-IN)");
  // Found in spite of its upper case, yet repeated exactly as given.
  EXPECT_EQ(voiceLangName("DE-de"), "German (DE-de)");
  EXPECT_EQ(voiceLangName("sv-SE"), "the language sv-SE");
  EXPECT_TRUE(englishLang("en-US"));
  EXPECT_TRUE(englishLang(""));
  EXPECT_TRUE(englishLang("EN"));
  EXPECT_FALSE(englishLang("de-DE"));
}

}  // namespace
}  // namespace vl::assistant
