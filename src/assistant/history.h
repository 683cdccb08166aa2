// Saved conversations: the records of a user's chats as documents keep them, and the pure
// operations on them (titles, transcript limits, the per-user index).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "assistant/records.h"
#include "base/timefmt.h"

namespace vl::assistant {

inline constexpr size_t kMaxViewEntries = 200;
inline constexpr size_t kMaxSavedChats = 50;

// An attachment of an operator's message as the transcript names it.
struct ViewFile {
  std::string Name;
  int64_t Chars = 0;  // bytes of a document's text
  bool Image = false;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("name", &ViewFile::Name),
                           Field("chars", &ViewFile::Chars, kOmitEmpty),
                           Field("image", &ViewFile::Image, kOmitEmpty));
  }
};

// One entry of the on-screen transcript.
struct ViewMsg {
  std::string Role;  // "user", "assistant" or "error"
  std::string Text;
  std::vector<ViewFile> Files;
  std::vector<Step> Steps;
  bool Truncated = false;
  Time At{};
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("role", &ViewMsg::Role), Field("text", &ViewMsg::Text),
        Field("files", &ViewMsg::Files, kOmitEmpty), Field("steps", &ViewMsg::Steps, kOmitEmpty),
        Field("truncated", &ViewMsg::Truncated, kOmitEmpty), Field("at", &ViewMsg::At));
  }
};

struct ChatSummary {
  std::string ID;
  std::string Title;
  Time Created{};
  Time Updated{};
  int64_t Turns = 0;
  std::string Preview;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("id", &ChatSummary::ID), Field("title", &ChatSummary::Title),
                           Field("created", &ChatSummary::Created),
                           Field("updated", &ChatSummary::Updated),
                           Field("turns", &ChatSummary::Turns),
                           Field("preview", &ChatSummary::Preview, json::kOmitEmpty));
  }
};

// One saved conversation.
struct Chat {
  std::string ID;
  std::string Title;
  std::string Owner;
  Time Created{};
  Time Updated{};
  std::vector<Msg> History;  // as ForDisk leaves it
  std::vector<ViewMsg> View;

  // Appends the entries stamped with `at`, keeps the newest 200, and titles a chat that has
  // none.
  void AddTurn(Time at, const std::vector<ViewMsg>& entries);
  ChatSummary Summary() const;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(
        Field("id", &Chat::ID), Field("title", &Chat::Title), Field("owner", &Chat::Owner),
        Field("created", &Chat::Created), Field("updated", &Chat::Updated),
        Field("history", &Chat::History, json::kOmitEmpty), Field("view", &Chat::View));
  }
};

// A user's conversations, newest first, at most 50.
struct ChatIndex {
  std::string Owner;
  std::vector<ChatSummary> Chats;

  // Adds or replaces the summary; gives the ids of conversations that fell off the end.
  std::vector<std::string> Put(const ChatSummary& s);
  bool Remove(std::string_view id);
  bool Retitle(std::string_view id, const std::string& title);

  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("owner", &ChatIndex::Owner), Field("chats", &ChatIndex::Chats));
  }
};

// True when the id, trimmed of white space, is 1 to 100 bytes long.
bool ValidChatID(std::string_view id);
// The documents of one user's chat and index; the names reveal neither.
std::string ChatDoc(std::string_view user, std::string_view id);
std::string IndexDoc(std::string_view user);
// The history as it may be saved: image data is never kept, only a note naming the images.
std::vector<Msg> ForDisk(const std::vector<Msg>& history);
// One line of at most 80 characters.
std::string CleanTitle(std::string_view text);
std::string deriveTitle(const std::vector<ViewMsg>& entries);
// The words of the text joined by single spaces.
std::string oneLine(std::string_view text);
// At most n code points: longer texts are cut to n-1, trimmed, and end in "…".
std::string clip(std::string_view text, size_t n);

}  // namespace vl::assistant
