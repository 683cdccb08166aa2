/*
 * Turns chats into the records that documents keep, and trims those records to their limits.
 * AddTurn stamps and stores a turn in a Chat, Summary condenses that Chat, and ChatIndex::Put
 * files the summary, so a summary taken before AddTurn misses the turn. Titles and previews pass
 * through oneLine and then clip, whose lengths are code points and not bytes. Nothing here touches
 * storage: Put hands the ids it dropped back to the caller.
 */
#include "assistant/history.h"

#include <utf8proc.h>

#include <algorithm>

#include "base/hash.h"
#include "base/strings.h"

namespace vl::assistant {

namespace {

// 16 hex digits of SHA-256 over the label, a zero byte and the value.
std::string docKey(std::string_view label, std::string_view value) {
  std::string data(label);
  // The zero byte keeps label and value apart; without it "a" with "bc" and "ab" with "c" would
  // hash the same bytes.
  data.push_back('\0');
  data.append(value);
  return Sha256Hex(data).substr(0, 16);
}

// Byte offsets of the code points of a text; invalid bytes count one each.
std::vector<size_t> codePointStarts(std::string_view text) {
  std::vector<size_t> starts;
  size_t i = 0;
  while (i < text.size()) {
    starts.push_back(i);
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                              static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    // An invalid sequence gives a negative n; stepping one byte keeps the loop moving.
    i += n > 0 ? static_cast<size_t>(n) : 1;
  }
  return starts;
}

// Sets len whether or not the answer is true, because oneLine steps by it in both cases.
bool isSpace(std::string_view text, size_t at, size_t& len) {
  utf8proc_int32_t cp;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                            static_cast<utf8proc_ssize_t>(text.size() - at), &cp);
  len = n > 0 ? static_cast<size_t>(n) : 1;
  if (n <= 0) return false;
  // Tab, the line breaks and U+0085 are control characters, outside the Z categories tested below,
  // so they are matched by value.
  if (cp == '\t' || cp == '\n' || cp == '\v' || cp == '\f' || cp == '\r' || cp == ' ' ||
      cp == 0x85 || cp == 0xA0) {
    return true;
  }
  auto cat = utf8proc_category(cp);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

}  // namespace

bool ValidChatID(std::string_view id) {
  size_t n = TrimSpace(id).size();
  return n >= 1 && n <= 100;
}

// The id is hashed as given, not trimmed, so "c1" and " c1" name different documents.
std::string ChatDoc(std::string_view user, std::string_view id) {
  return "assistant-chat-" + docKey("assistant-user", user) + "-" + docKey("assistant-chat", id) +
         ".json";
}

std::string IndexDoc(std::string_view user) {
  return "assistant-chats-" + docKey("assistant-user", user) + ".json";
}

std::vector<Msg> ForDisk(const std::vector<Msg>& history) {
  std::vector<Msg> out = history;
  for (auto& m : out) {
    if (m.Images.empty()) continue;
    std::vector<std::string> names;
    for (const auto& img : m.Images) names.push_back(img.Name);
    // Trimming removes the leading line break when the message had no text of its own.
    m.Text = std::string(TrimSpace(
        m.Text + "\n[image not kept with the saved conversation: " + Join(names, ", ") + "]"));
    m.Images.clear();
  }
  return out;
}

std::string oneLine(std::string_view text) {
  std::string out;
  bool gap = false;
  for (size_t i = 0; i < text.size();) {
    size_t len;
    if (isSpace(text, i, len)) {
      // A gap is only remembered here and written before the next word, so white space at either
      // end leaves no trace.
      gap = !out.empty();
    } else {
      if (gap) out.push_back(' ');
      gap = false;
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string clip(std::string_view text, size_t n) {
  auto starts = codePointStarts(text);
  if (starts.size() <= n) return std::string(text);
  // starts[n - 1] is where the n-th code point begins, so the head holds n-1 of them: "abcd" with
  // n = 3 is cut at offset 2 and gives "ab…". The test for 0 keeps n - 1 from wrapping round.
  std::string_view head = n == 0 ? std::string_view() : text.substr(0, starts[n - 1]);
  return std::string(TrimSpace(head)) + "…";
}

std::string CleanTitle(std::string_view text) { return clip(oneLine(text), 80); }

std::string deriveTitle(const std::vector<ViewMsg>& entries) {
  for (const auto& e : entries) {
    // A user entry with neither text nor files is passed over, and the search goes on to the next
    // one.
    if (e.Role != "user") continue;
    if (auto t = CleanTitle(e.Text); !t.empty()) return t;
    if (!e.Files.empty()) return CleanTitle(e.Files[0].Name);
  }
  return "New conversation";
}

void Chat::AddTurn(Time at, const std::vector<ViewMsg>& entries) {
  for (auto e : entries) {
    e.At = at;
    View.push_back(std::move(e));
  }
  if (View.size() > kMaxViewEntries) {
    View.erase(View.begin(), View.end() - static_cast<std::ptrdiff_t>(kMaxViewEntries));
  }
  // A zero time means not yet set, so later turns leave Created alone.
  if (Created == Time{}) Created = at;
  Updated = at;
  // Runs after the cut, so a title comes from entries still in View; once set it outlives the
  // entry it came from.
  if (TrimSpace(Title).empty()) Title = deriveTitle(View);
}

// Turns counts the user entries still in View, so it stops growing once old ones are cut. Preview
// stays empty when there is no assistant or error entry.
ChatSummary Chat::Summary() const {
  ChatSummary s{ID, Title, Created, Updated, 0, ""};
  for (const auto& e : View) {
    if (e.Role == "user") s.Turns++;
  }
  for (auto it = View.rbegin(); it != View.rend(); ++it) {
    if (it->Role == "assistant" || it->Role == "error") {
      s.Preview = clip(oneLine(it->Text), 140);
      break;
    }
  }
  return s;
}

std::vector<std::string> ChatIndex::Put(const ChatSummary& s) {
  // The new summary goes in first so that the stable sort keeps it ahead of others with the same
  // time.
  std::vector<ChatSummary> list{s};
  for (const auto& c : Chats) {
    if (c.ID != s.ID) list.push_back(c);
  }
  std::stable_sort(list.begin(), list.end(), [](const ChatSummary& a, const ChatSummary& b) {
    return a.Updated > b.Updated;
  });
  std::vector<std::string> dropped;
  // The ids are collected before the resize discards them. A summary older than 50 others is
  // itself among the dropped.
  for (size_t i = kMaxSavedChats; i < list.size(); i++) dropped.push_back(list[i].ID);
  if (list.size() > kMaxSavedChats) list.resize(kMaxSavedChats);
  Chats = std::move(list);
  return dropped;
}

bool ChatIndex::Remove(std::string_view id) {
  auto it = std::find_if(Chats.begin(), Chats.end(), [&](const auto& c) { return c.ID == id; });
  if (it == Chats.end()) return false;
  Chats.erase(it);
  return true;
}

// Changes the index entry alone: Updated and the order stay, and the Title inside the Chat is a
// separate copy.
bool ChatIndex::Retitle(std::string_view id, const std::string& title) {
  for (auto& c : Chats) {
    if (c.ID == id) {
      c.Title = title;
      return true;
    }
  }
  return false;
}

}  // namespace vl::assistant
