// Message boxes.
//
// This platform has no message box the panel can rely on: start-up failures and notices go
// to the log and the terminal instead, so CanShowDialogs is always false and callers take
// their log-only road.
#pragma once

#include <string>

namespace vl::platform {

// Whether a message box may be shown now: never on this platform.
bool CanShowDialogs();

// Without a message box these log the caption and the text; AskYesNo answers no.
void ShowInfo(const std::string& caption, const std::string& text);
bool AskYesNo(const std::string& caption, const std::string& text);

}  // namespace vl::platform
