// Alert e-mail: the SMTP settings of an email channel completed from the environment, the MIME
// message, the installation's name in mails, and the alert templates with their placeholders.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "monitor/checker.h"

namespace vl::monitor {

// One channel of the alert settings.
struct ChannelConfig {
  std::string Type;
  std::string URL;
  std::string RoutingKey;
  std::string Host;
  std::string From;
  std::vector<std::string> To;
  std::string Username;
  std::string Password;
  std::string TemplateID;
  std::string Template;
  bool TemplateHTML = false;

  static constexpr auto JsonFields() {
    using json::Field;
    constexpr unsigned E = json::kOmitEmpty;
    return std::make_tuple(
        Field("type", &ChannelConfig::Type, E), Field("url", &ChannelConfig::URL, E),
        Field("routingKey", &ChannelConfig::RoutingKey, E), Field("host", &ChannelConfig::Host, E),
        Field("from", &ChannelConfig::From, E), Field("to", &ChannelConfig::To, E),
        Field("username", &ChannelConfig::Username, E),
        Field("password", &ChannelConfig::Password, E),
        Field("templateId", &ChannelConfig::TemplateID, E),
        Field("template", &ChannelConfig::Template, E),
        Field("templateHtml", &ChannelConfig::TemplateHTML, E));
  }
};

// The channels of the settings' "channels" value; a malformed channel is read leniently.
std::vector<ChannelConfig> DecodeChannels(const json::Value& channels);

// Given "ip:port" before each connection a channel opens; an error refuses it.
using AddressRule = std::function<vl::Result<void>(const std::string& address)>;

struct EmailTemplate {
  std::string ID, Label, Description;
  bool HTML = false;
  std::string Body;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("id", &EmailTemplate::ID), Field("label", &EmailTemplate::Label),
                           Field("description", &EmailTemplate::Description),
                           Field("html", &EmailTemplate::HTML),
                           Field("body", &EmailTemplate::Body));
  }
};
struct EmailPlaceholder {
  std::string Name, Description;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("name", &EmailPlaceholder::Name),
                           Field("description", &EmailPlaceholder::Description));
  }
};

std::vector<EmailTemplate> EmailTemplates();
std::vector<EmailPlaceholder> EmailPlaceholders();

// The channel completed from SMTP_* (read now), or the channel's error. With `panel_sender`, a
// channel that falls back to the SMTP_HOST account sends as SMTP_FROM and nothing else.
vl::Result<ChannelConfig> resolveSMTP(const ChannelConfig& ch, bool panel_sender = false);
// Builds the message and sends it over SMTP to a resolved channel, connecting with `ctx`'s reach
// of this machine.
vl::Result<void> smtpSend(const std::string& subject, const std::string& body, bool html,
                          const ChannelConfig& ch, const AddressRule& rule = nullptr,
                          const Context& ctx = Context::Background());
// The whole message, CR LF line ends.
std::string BuildEmail(const std::string& from, const std::vector<std::string>& to,
                       const std::string& subject, const std::string& body, bool html);
// The installation's name: VL_INSTANCE_NAME or the host name, and VL_BASE_URL when set.
std::string SenderName();
std::string sentByLine(bool html);
std::string headerLine(std::string_view text);
std::string subjectField(std::string_view subject);
std::string senderField(std::string_view name);

struct ComposedEmail {
  std::string Subject;
  std::string Body;
  bool HTML = false;
};
// Subject, body and HTML flag of the alert e-mail of one event; `now` is the moment of rendering.
ComposedEmail composeAlertEmail(const ChannelConfig& ch, const Event& e, Time now);
// The alert e-mail of one event on an email channel.
vl::Result<void> sendEmail(const ChannelConfig& ch, const Event& e, Time now,
                           const AddressRule& rule = nullptr,
                           const Context& ctx = Context::Background());
// The template text of a channel (possibly empty) and whether it is HTML.
std::pair<std::string, bool> resolveEmailBody(const ChannelConfig& ch);
std::string formatEmailDuration(Duration d);
// "Mon, 02 Jan 2006 15:04:05 MST" in the local time zone.
std::string FormatRFC1123Local(Time t);

}  // namespace vl::monitor
