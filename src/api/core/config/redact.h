// Hiding the secrets of the settings document before it reaches the browser, and putting them
// back when the browser sends the document to be saved.
//
// Both functions change the objects they are given in place; places of another shape than
// expected are skipped. They hold no state and may run on any number of threads.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"

namespace vl::api::core {

// The text that stands for a hidden secret.
inline constexpr std::string_view kRedacted = "[REDACTED]";

// The member of an alert channel or monitoring target that names it across a read and a save.
inline constexpr std::string_view kItemRef = "id";

// What a restore does with a "[REDACTED]" that nothing stored can fill.
enum class SecretsMissing {
  kRefuse,  // the save is refused with a sentence naming the place
  kDrop,    // the field is removed (a clone from another workspace: the secret is not ours)
};

// What a restore does with a stored secret whose item now names another kind or destination
// (host, url, smtpHost, hecUrl, address, issuer, a target's environment) than the stored one.
enum class SecretsMoved {
  kRefuse,    // refused with a sentence asking for the secret again
  kWithhold,  // the secret is left empty (a clone: the owner's destination gets nothing of ours)
};

struct RestorePolicy {
  SecretsMissing missing = SecretsMissing::kRefuse;
  SecretsMoved moved = SecretsMoved::kRefuse;
  // A save keeps a secret field left out of the incoming item and removes a marker nothing
  // stored fills; a test sends what it was given: a field left out stays out and such a marker
  // is sent empty.
  bool sending = false;
};

// Replaces every non-empty secret by "[REDACTED]" and adds "<field>Set": true beside it (header
// values of the audit forwarder and of alert channels get no flag; neither does the password
// inside a URL's user information, which is hidden in place: "http://admin:[REDACTED]@host").
// Each alert channel and monitoring target without an id gets the reference of its position
// ("#2"), which the browser sends back.
void RedactConfigSecrets(json::Object& settings);
// Puts the stored secret back wherever the incoming document holds "[REDACTED]" or leaves the
// field out, and removes the "<field>Set" flags, so "[REDACTED]" itself is never saved. A list
// item is filled only from the stored item its id names (see ConfigItemRef); items without an
// id of their own get a new one. A secret is filled only beside its own destination: when the
// item's kind or a destination differs from the stored item's, the restore fails with a
// sentence asking for the secret again (or withholds it under SecretsMoved::kWithhold). A
// "[REDACTED]" with nothing stored behind it fails with a sentence (or is removed under
// kDrop); so do two items with the same id. The result is how many stored secrets were
// withheld from a new destination.
Result<size_t> RestoreConfigSecrets(json::Object& incoming, const json::Object& stored,
                                    RestorePolicy policy = {});
// The URL with the password of its user information, if any, replaced by "[REDACTED]", for
// answers that show a target's address outside the settings document.
std::string HideURLPassword(std::string_view url);
// The reference of a stored list item at index: its id, or "#<index>" when it has none.
std::string ConfigItemRef(const json::Object& item, size_t index);

// The objects of monitoring.alerts.channels and of monitoring.targets, in order.
std::vector<json::Object*> ConfigChannels(json::Object& settings);
std::vector<json::Object*> ConfigTargets(json::Object& settings);

}  // namespace vl::api::core
