// Hiding the secrets of the settings documents before they reach the browser (or another
// workspace), and putting them back when the browser sends a document to be saved or tested.
//
// One table in redact.cpp declares every place that holds secrets: its path, its secret fields,
// the fields naming where they are sent and the switches that change that. Besides the settings
// documents it names the answers that show a view of them to every reader (the monitor status,
// the briefing). All functions here read it. They change the objects they are given in place;
// places of another shape than expected are skipped. They hold no state and may run on any
// number of threads.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "base/url_password.h"

namespace vl::api::core {

// The text that stands for a hidden secret.
inline constexpr std::string_view kRedacted = kHiddenSecret;

// The text that stands for a key kept out of the document's answer ("[SAVED]"): the page sends
// it back, or a blank, to keep the stored key.
inline constexpr std::string_view kSavedKey = "[SAVED]";

// The settings documents that hold secrets.
inline constexpr std::string_view kConfigDocument = "config.json";
inline constexpr std::string_view kEnvironmentsDocument = "environments.json";
// The assistant's settings as GET /api/assistant/config shows them (its keys already "[SAVED]"
// where one is stored), and as a save sends them back.
inline constexpr std::string_view kAssistantDocument = "assistant.json";
inline constexpr std::string_view kBriefingDocument = "briefing.json";
// Answers every reader gets, never sent back: GET /api/monitor/status and GET /api/briefing.
inline constexpr std::string_view kMonitorStatusAnswer = "the monitor status";
inline constexpr std::string_view kBriefingAnswer = "the briefing";

// The member of an alert channel or monitoring target that names it across a read and a save.
inline constexpr std::string_view kItemRef = "id";

// What a restore does with a "[REDACTED]" that nothing stored can fill.
enum class SecretsMissing {
  kRefuse,  // the save is refused with a sentence naming the place
  kDrop,    // the field is removed (a clone from another workspace: the secret is not ours)
};

// What a restore does with a stored secret whose item now names another kind or destination
// (host, url, smtpHost, hecUrl, address, issuer, a target's environment) than the stored one,
// or has switched on what stops checking its peer (insecureSkipVerify).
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

// Replaces every non-empty secret of config.json by "[REDACTED]" and adds "<field>Set": true
// beside it (header values of the audit forwarder and of alert channels get no flag; neither
// does the password inside a URL's user information, which is hidden in place:
// "http://admin:[REDACTED]@host", in monitoring targets, healthCheckUrls, the collector's
// hecUrl and hostServices.ciUrl). Each alert channel and monitoring target without an id gets
// the reference of its position ("#2"), which the browser sends back.
void RedactConfigSecrets(json::Object& settings);
// Puts the stored secret back wherever the incoming document holds "[REDACTED]" or leaves the
// field out, and removes the "<field>Set" flags, so "[REDACTED]" itself is never saved. A list
// item is filled only from the stored item its id names (see ConfigItemRef); items without an
// id of their own get a new one. A secret is filled only beside its own destination: when the
// item's kind or a destination differs from the stored item's, the restore fails with a
// sentence asking for the secret again (or withholds it under SecretsMoved::kWithhold). A
// "[REDACTED]" with nothing stored behind it fails with a sentence (or is removed under
// kDrop); so do two items with the same id. A hidden password in healthCheckUrls is filled from
// the stored URL with the same address, wherever it stands. The result is how many stored
// secrets were withheld from a new destination.
Result<size_t> RestoreConfigSecrets(json::Object& incoming, const json::Object& stored,
                                    RestorePolicy policy = {});

// One entry of environments.json: every non-empty string member named like a password, secret
// or token becomes "[REDACTED]" (no flag), and a targetKey or bastionKey that holds a private
// key's text (not a path or a reference) becomes "[REDACTED]" with "<field>Set": true.
void RedactEnvironmentSecrets(json::Object& entry);
// Puts back the hidden secrets of an entry from the stored entry of its id (`stored`, or null
// for a new one), only while it logs in where the stored one does (EnvironmentSecretMoved); a
// field the page left out stays out. The result is as for RestoreConfigSecrets.
Result<size_t> RestoreEnvironmentSecrets(json::Object& entry, const json::Object* stored,
                                         RestorePolicy policy);

// Why `entry` may not keep the saved `secret` of `stored`, the saved entry of its id (a password
// in the vault, a password reference): the sentence asking for it again when the entry now logs
// in elsewhere than the stored one, by its type, host, targetHost, port or the users that apply
// (`environment "prod" has a new host; enter the password again to send it to a new server`).
// Empty when it logs in where it did. The same rule keeps a hidden secret of the entry beside
// its destination (RestoreEnvironmentSecrets).
std::string EnvironmentSecretMoved(const json::Object& entry, const json::Object& stored,
                                   std::string_view secret);

// The same for a whole document named `document` (one of the documents and answers above;
// environments.json's entries pair by id); other documents hold no secrets the table knows and
// are left alone. An answer is only hidden: nothing sends one back.
//
// In the assistant's settings a key ("apiKey", "voice.ttsKey") is kept elsewhere (the vault)
// by its route: sent back blank, absent, as "[SAVED]" or as the reference shown, it asks for
// the stored one, so the restore leaves it blank for the route to keep, and refuses when its
// destination (the speech address) is not the stored one. In the briefing's settings a secret
// hidden whole reads "__set__", as its page expects.
void RedactSecrets(std::string_view document, json::Value& doc);
Result<size_t> RestoreSecrets(std::string_view document, json::Value& incoming,
                              const json::Value& stored, RestorePolicy policy = {});

// The reference of a stored list item at index: its id, or "#<index>" when it has none.
std::string ConfigItemRef(const json::Object& item, size_t index);

// The objects of monitoring.alerts.channels and of monitoring.targets, in order.
std::vector<json::Object*> ConfigChannels(json::Object& settings);
std::vector<json::Object*> ConfigTargets(json::Object& settings);

}  // namespace vl::api::core
