// A digest: the downtime events of one window grouped for one message per channel, with its
// summary, subject, text and HTML forms and its Teams card.
#pragma once

#include <string>
#include <vector>

#include "base/json/json.h"
#include "monitor/checker.h"
#include "monitor/email.h"

namespace vl::monitor {

struct Digest {
  std::vector<Event> Down, Recovered, Unreachable, Reachable, Other;

  std::string Summary() const;
  std::string Subject() const;
  std::string Text() const;
  std::string HTML() const;
};

Digest buildDigest(const std::vector<Event>& events);
json::Value teamsDigestPayload(const Digest& d);
// The reason shown for a down event: the failure class's label and the last error.
std::string digestReason(const Event& e);
vl::Result<void> sendDigestEmail(const ChannelConfig& ch, const Digest& d,
                                 const AddressRule& rule = nullptr,
                                 const Context& ctx = Context::Background());
// The Teams message envelope around an Adaptive Card body.
json::Value teamsEnvelope(json::Array body);

}  // namespace vl::monitor
