// Hiding the secrets of the settings document before it reaches the browser, and putting them
// back when the browser sends the document to be saved.
//
// Both functions change the objects they are given in place and never fail: places of another
// shape than expected are skipped. They hold no state and may run on any number of threads.
#pragma once

#include <string_view>
#include <vector>

#include "base/json/json.h"

namespace vl::api::core {

// The text that stands for a hidden secret.
inline constexpr std::string_view kRedacted = "[REDACTED]";

// Replaces every non-empty secret by "[REDACTED]" and adds "<field>Set": true beside it
// (header values of the audit forwarder get no flag).
void RedactConfigSecrets(json::Object& settings);
// Puts the stored secret back wherever the incoming document holds "[REDACTED]" or leaves the
// field out, removes the "<field>Set" flags, and drops a placeholder that has no stored
// counterpart, so "[REDACTED]" itself is never saved.
void RestoreConfigSecrets(json::Object& incoming, const json::Object& stored);

// The objects of monitoring.alerts.channels and of monitoring.targets, in order.
std::vector<json::Object*> ConfigChannels(json::Object& settings);
std::vector<json::Object*> ConfigTargets(json::Object& settings);

}  // namespace vl::api::core
