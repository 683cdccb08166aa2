#include "platform/dialogs.h"

#include "base/log.h"

namespace vl::platform {

bool CanShowDialogs() { return false; }

void ShowInfo(const std::string& caption, const std::string& text) {
  log::Printf("%s: %s", caption, text);
}

bool AskYesNo(const std::string& caption, const std::string& text) {
  log::Printf("%s: %s", caption, text);
  return false;
}

}  // namespace vl::platform
