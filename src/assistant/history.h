// Saved conversations: the records of a user's chats as documents keep them, and the pure
// operations on them (titles, transcript limits, the per-user index).
#pragma once

#include <string>
#include <string_view>

namespace vl::assistant {

// True when the id, trimmed of white space, is 1 to 100 bytes long.
bool ValidChatID(std::string_view id);

}  // namespace vl::assistant
