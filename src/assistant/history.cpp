#include "assistant/history.h"

#include "base/strings.h"

namespace vl::assistant {

bool ValidChatID(std::string_view id) {
  size_t n = TrimSpace(id).size();
  return n >= 1 && n <= 100;
}

}  // namespace vl::assistant
