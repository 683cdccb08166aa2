/*
 * Turns one event into an alert mail and gives other senders the shared steps for resolving a
 * channel, building a MIME message and sending it. An alert runs in a fixed order: the channel is
 * completed from the environment and checked, a template is chosen and filled, a line naming the
 * sender is added if the template lacks one, and the message goes to the SMTP client. Templates
 * mark their placeholders with double braces; values stay raw until they are inserted, which is
 * where HTML escaping is applied. Environment variables are read on each use rather than stored.
 */
#include "monitor/email.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "base/format.h"
#include "base/strings.h"
#include "smtp/client.h"
#include "smtp/mime.h"

namespace vl::monitor {
namespace {

constexpr char kDash[] = "\xE2\x80\x94";  // em dash for missing values
constexpr char kSentByStyle[] = "margin:16px 0 0;font-size:11px;color:#94a3b8;";

// An unset variable and one holding only blanks both give an empty string, so callers need one
// test for "not configured".
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(TrimSpace(v)) : std::string();
}

// Built once, on the first call, and returned by reference for the life of the process. Each
// template opens with a "Subject:" line followed by "Body:", the layout renderEmailTemplate splits
// on, and each contains {{SentFrom}}, so composeAlertEmail adds no second sender line.
const std::vector<EmailTemplate>& BuiltIn() {
  static const std::vector<EmailTemplate> kTemplates = [] {
    const std::string td = "padding:6px 0;color:#64748b;";
    auto row = [&](const std::string& label, const std::string& value, bool first) {
      return "<tr><td style=\"" + td + (first ? "width:130px;" : "") + "\">" + label + "</td><td>" +
             value + "</td></tr>";
    };
    std::string html =
        "Subject: [{{TypeUpper}}] {{Target}}\nBody:\n"
        "<div style=\"font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',Roboto,sans-serif;"
        "max-width:640px;\">"
        "<div style=\"background:{{StatusColor}};color:#ffffff;padding:14px 18px;border-radius:8px "
        "8px 0 0;\"><div style=\"font-size:12px;letter-spacing:0.08em;text-transform:uppercase;"
        "opacity:0.85;\">{{TypeUpper}}</div><div style=\"font-size:20px;font-weight:700;\">"
        "{{Target}}</div></div>"
        "<div style=\"border:1px solid #e2e8f0;border-top:none;border-radius:0 0 8px 8px;padding:"
        "18px;\"><p style=\"margin:0 0 16px;font-size:15px;color:#0f172a;\">{{Message}}</p>"
        "<table style=\"width:100%;border-collapse:collapse;font-size:13px;color:#334155;\">" +
        row("Address", "{{URL}}", true) + row("Observed", "{{Time}}", false) +
        row("Started", "{{Since}}", false) + row("Duration", "{{Duration}}", false) +
        row("Failed checks", "{{Checks}}", false) + row("Last error", "{{LastError}}", false) +
        "</table><pre style=\"margin:16px 0 0;padding:12px;background:#f8fafc;border:1px solid "
        "#e2e8f0;border-radius:6px;font-size:12px;color:#475569;white-space:pre-wrap;\">"
        "{{Details}}</pre><p style=\"" +
        std::string(kSentByStyle) +
        "\">Sent by Velmora monitoring on {{SentFrom}}.</p></div></div>";
    return std::vector<EmailTemplate>{
        {"concise", "Concise",
         "One-line subject and the essentials. Good for phones and for channels that already "
         "page you.",
         false,
         "Subject: [{{TypeUpper}}] {{Target}}\n"
         "Body:\n"
         "{{Message}}\n"
         "\n"
         "Target: {{Target}} ({{URL}})\n"
         "Time:   {{Time}}\n"
         "Panel:  {{SentFrom}}\n"},
        {"detailed", "Detailed",
         "Everything known about the event: the incident window, failed checks, last error, and "
         "any trigger details.",
         false,
         "Subject: [velmora] {{TypeUpper}} \xE2\x80\x94 {{Target}}\n"
         "Body:\n"
         "{{Message}}\n"
         "\n"
         "TARGET\n"
         "  Name:      {{Target}}\n"
         "  Address:   {{URL}}\n"
         "  Event:     {{Type}}\n"
         "  Observed:  {{Time}}\n"
         "\n"
         "INCIDENT\n"
         "  Started:   {{Since}}\n"
         "  Duration:  {{Duration}}\n"
         "  Failed checks: {{Checks}}\n"
         "  Last error:    {{LastError}}\n"
         "\n"
         "DETAILS\n"
         "{{Details}}\n"
         "\n"
         "---\n"
         "Sent by Velmora monitoring on {{SentFrom}}.\n"},
        {"incident-report", "Incident report",
         "Written for forwarding on: what happened, since when, and what to check \xE2\x80\x94 "
         "with room for the responder to reply underneath.",
         false,
         "Subject: Incident: {{Target}} is {{Type}} ({{Time}})\n"
         "Body:\n"
         "WHAT HAPPENED\n"
         "{{Message}}\n"
         "\n"
         "WHEN\n"
         "  First seen: {{Since}}\n"
         "  Duration so far: {{Duration}}\n"
         "  Failed checks: {{Checks}}\n"
         "\n"
         "WHERE\n"
         "  {{Target}} \xE2\x80\x94 {{URL}}\n"
         "\n"
         "LAST ERROR\n"
         "  {{LastError}}\n"
         "\n"
         "CONTEXT\n"
         "{{Details}}\n"
         "\n"
         "---\n"
         "Sent by Velmora monitoring on {{SentFrom}}. Reply to this mail to add notes for the "
         "incident review.\n"},
        {"html-summary", "HTML summary",
         "A formatted card with a coloured status banner and a table of the facts. Sent as HTML.",
         true, html},
    };
  }();
  return kTemplates;
}

using Escape = std::string (*)(std::string_view);
std::string NoEscape(std::string_view s) { return std::string(s); }
// Values are raw here and are escaped when inserted. An incident without a start time shows a dash
// for start and duration, while the check count is always a number. The closing braces are part of
// each name, so replacing {{Type}} cannot damage {{TypeUpper}}.
std::vector<std::pair<std::string, std::string>> emailFields(const Event& e, Time now) {
  const Incident& inc = e.Incident;
  bool has_start = !IsZero(inc.Start);
  return {
      {"{{Message}}", e.Message},
      {"{{TypeUpper}}", ToUpper(e.Type)},
      {"{{Type}}", e.Type},
      {"{{Target}}", e.Target.Name},
      {"{{URL}}", e.Target.URL},
      {"{{Time}}", FormatRFC1123Local(now)},
      {"{{Since}}", has_start ? FormatRFC1123Local(inc.Start) : kDash},
      {"{{Duration}}", has_start ? formatEmailDuration(inc.DurationAt(now)) : kDash},
      {"{{Checks}}", std::to_string(inc.Checks)},
      {"{{LastError}}", inc.LastError.empty() ? kDash : inc.LastError},
      {"{{StatusColor}}", e.Type == "recovery" ? "#059669" : "#dc2626"},
      {"{{SentFrom}}", SenderName()},
  };
}

// Details a=1 and b=2 give "  a: 1" and "  b: 2" on separate lines, with no newline after the
// last. Keys are escaped as well as values, since both come from the event.
std::string detailsBlock(Escape esc, const Event& e) {
  if (e.Details.empty()) return esc("(none)");
  std::string out;
  for (const auto& [k, v] : e.Details) {  // std::map orders keys by bytes
    if (!out.empty()) out += '\n';
    out += "  " + esc(k) + ": " + esc(v);
  }
  return out;
}

std::string fillPlaceholders(std::string text,
                             const std::vector<std::pair<std::string, std::string>>& fields,
                             Escape esc, const Event& e) {
  for (const auto& [name, value] : fields) text = ReplaceAll(text, name, esc(value));
  text = ReplaceAll(text, "{{Details}}", detailsBlock(esc, e));
  // Built-in names were replaced above, before the detail keys, so a detail called URL does not
  // take over the template's {{URL}}. A detail called region can be used as {{region}} even though
  // it is not in the placeholder list.
  for (const auto& [k, v] : e.Details) text = ReplaceAll(text, "{{" + k + "}}", esc(v));
  return text;
}

std::pair<std::string, std::string> renderEmailTemplate(const std::string& tpl, bool html,
                                                        const std::string& default_subject,
                                                        const Event& e, Time now) {
  auto fields = emailFields(e, now);
  Escape esc = html ? HTMLEscape : NoEscape;
  auto nl = tpl.find('\n');
  // Both the prefix and a line end are needed to split the template; otherwise the whole text is
  // the body and the default subject is used.
  if (tpl.starts_with("Subject:") && nl != std::string::npos) {
    // Eight is the length of "Subject:". For "Subject: Hi" the newline is at 11, so three
    // characters, " Hi", are taken. The subject is filled without HTML escaping even for an HTML
    // mail, because a header is not HTML.
    std::string subject = headerLine(fillPlaceholders(tpl.substr(8, nl - 8), fields, NoEscape, e));
    std::string_view rest = smtp::TrimUnicodeSpace(std::string_view(tpl).substr(nl + 1));
    if (rest.starts_with("Body:")) rest.remove_prefix(5);
    std::string body(smtp::TrimUnicodeSpace(fillPlaceholders(std::string(rest), fields, esc, e)));
    return {subject, body};
  }
  return {headerLine(default_subject), fillPlaceholders(tpl, fields, esc, e)};
}

}  // namespace

std::vector<ChannelConfig> DecodeChannels(const json::Value& channels) {
  std::vector<ChannelConfig> out;
  if (!channels.is_array()) return out;
  // Each input element gives one output entry, so positions match the settings. An element that is
  // not an object becomes a default channel, and a decoding error is ignored rather than ending
  // the loop.
  for (const auto& v : channels.as_array()) {
    ChannelConfig ch;
    if (v.is_object()) (void)json::FromValue(v, ch);
    out.push_back(std::move(ch));
  }
  return out;
}

std::vector<EmailTemplate> EmailTemplates() { return BuiltIn(); }

// Descriptions only; the values come from emailFields and, for {{Details}}, from fillPlaceholders.
// A new placeholder has to be added on both sides to be listed and to work.
std::vector<EmailPlaceholder> EmailPlaceholders() {
  return {
      {"{{Message}}", "The alert text itself"},
      {"{{Type}}", "Event type: down, recovery, test, \xE2\x80\xA6"},
      {"{{TypeUpper}}", "The same, upper-cased"},
      {"{{Target}}", "Name of the monitored target"},
      {"{{URL}}", "Address being checked"},
      {"{{Time}}", "When the event was observed"},
      {"{{Since}}", "When the incident started"},
      {"{{Duration}}", "How long the incident has been running"},
      {"{{Checks}}", "Failed checks counted in the incident"},
      {"{{LastError}}", "Last error recorded for the target"},
      {"{{Details}}", "Every extra key the event carried, one per line"},
      {"{{StatusColor}}", "Red for a problem, green for a recovery (for HTML templates)"},
      {"{{SentFrom}}",
       "Which install sent the mail: its VL_INSTANCE_NAME or host name, and VL_BASE_URL when "
       "set. A template without it gets a line saying so added at the end"},
  };
}

vl::Result<ChannelConfig> resolveSMTP(const ChannelConfig& in, bool panel_sender) {
  ChannelConfig ch = in;
  std::string env_host = Env("SMTP_HOST");
  // The channel's own host wins. When the environment's host is used, username and password are
  // replaced along with it, so a channel's credentials are not mixed with the panel's server.
  bool panel_account = ch.Host.empty() && !env_host.empty();
  if (panel_account) {
    if (panel_sender) ch.From = Env("SMTP_FROM");
    std::string port = Env("SMTP_PORT");
    // A host "mail" without SMTP_PORT becomes "mail:587", the usual port for mail submission.
    ch.Host = env_host + ":" + (port.empty() ? "587" : port);
    ch.Username = Env("SMTP_USERNAME");
    const char* pw = std::getenv("SMTP_PASSWORD");  // taken exactly as set
    ch.Password = pw ? pw : "";
  }
  // A panel sender on the panel account gets no fallback: an empty SMTP_FROM stays empty and fails
  // the check below. In the other cases an empty sender becomes SMTP_FROM, then the username.
  if (ch.From.empty() && !(panel_sender && panel_account)) {
    ch.From = Env("SMTP_FROM");
    if (ch.From.empty()) ch.From = ch.Username;
  }
  if (ch.Host.empty() || ch.From.empty() || ch.To.empty()) {
    return Fail("email channel needs host, from, and to");
  }
  std::vector<const std::string*> addresses{&ch.From};
  for (const auto& t : ch.To) addresses.push_back(&t);
  for (const std::string* a : addresses) {
    if (smtp::HasControlOrSeparator(*a)) {
      return Fail(
          Sprintf("email channel address %q contains a control character or line separator", *a));
    }
  }
  return ch;
}

std::string headerLine(std::string_view text) { return smtp::HeaderLine(text); }

std::string subjectField(std::string_view subject) {
  std::string s = headerLine(subject);
  // Length is counted in characters, not bytes: 250 pass unchanged, while 251 are cut to 247 plus
  // three dots, at most 250 again. Cutting comes before encoding so that it cannot split an
  // encoded word.
  if (smtp::RuneCount(s) > 250) {
    s = std::string(smtp::TrimUnicodeSpace(smtp::FirstRunes(s, 247))) + "...";
  }
  if (smtp::NeedsEncodedWords(s)) return "Subject: " + Join(smtp::QEncodedWords(s, 67), "\r\n ");
  return "Subject: " + s;
}

std::string senderField(std::string_view name) {
  std::string v(smtp::FirstRunes(headerLine(name), 200));
  if (smtp::NeedsEncodedWords(v)) {
    return "X-Velmora-Sender: " + Join(smtp::QEncodedWords(v, 52), "\r\n ");
  }
  return "X-Velmora-Sender: " + v;
}

std::string BuildEmail(const std::string& from, const std::vector<std::string>& to,
                       const std::string& subject, const std::string& body, bool html) {
  std::vector<std::string> cleaned;
  for (const auto& t : to) cleaned.push_back(headerLine(t));
  std::string m;
  m += "From: " + headerLine(from) + "\r\n";
  m += smtp::AddressField("To: ", cleaned) + "\r\n";
  m += subjectField(subject) + "\r\n";
  m += senderField(SenderName()) + "\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += html ? "Content-Type: text/html; charset=utf-8\r\n"
            : "Content-Type: text/plain; charset=utf-8\r\n";
  m += "Content-Transfer-Encoding: quoted-printable\r\n";
  m += "\r\n";
  m += smtp::QuotedPrintable(body);
  m += "\r\n";
  return m;
}

std::string SenderName() {
  std::string name = Env("VL_INSTANCE_NAME");
  if (name.empty()) {
    // One byte less than the buffer is offered, so the last byte stays zero and the name is
    // terminated even if it was cut short.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) name = std::string(TrimSpace(host));
  }
  if (name.empty()) name = "an unnamed host";
  std::string base = Env("VL_BASE_URL");
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!base.empty()) name += " (" + base + ")";
  return headerLine(name);
}

std::string sentByLine(bool html) {
  if (html) {
    return std::string("<p style=\"") + kSentByStyle + "\">Sent by Velmora monitoring on " +
           HTMLEscape(SenderName()) + ".</p>";
  }
  return "Sent by Velmora monitoring on " + SenderName() + ".";
}

// Uses the channel as given, so it should already have passed through resolveSMTP, which fills in
// the host and sender and rejects addresses with control characters or line separators.
vl::Result<void> smtpSend(const std::string& subject, const std::string& body, bool html,
                          const ChannelConfig& ch, const AddressRule& rule, const Context& ctx) {
  smtp::Mail mail;
  mail.host = ch.Host;
  mail.username = ch.Username;
  mail.password = ch.Password;
  mail.from = ch.From;
  mail.to = ch.To;
  mail.data = BuildEmail(ch.From, ch.To, subject, body, html);
  mail.address_rule = rule;
  mail.ctx = ctx;
  return smtp::Send(mail);
}

// A known template ID takes precedence over the channel's own template. An empty, "custom" or
// unknown ID falls through to the channel's own text and flag.
std::pair<std::string, bool> resolveEmailBody(const ChannelConfig& ch) {
  std::string id(TrimSpace(ch.TemplateID));
  if (!id.empty() && id != "custom") {
    for (const auto& t : BuiltIn()) {
      if (t.ID == id) return {t.Body, t.HTML};
    }
  }
  return {ch.Template, ch.TemplateHTML};
}

ComposedEmail composeAlertEmail(const ChannelConfig& ch, const Event& e, Time now) {
  ComposedEmail out;
  std::string default_subject = Sprintf("[velmora] %s: %s", ToUpper(e.Type), e.Target.Name);
  auto [tpl, html] = resolveEmailBody(ch);
  if (!tpl.empty()) {
    auto [subject, body] = renderEmailTemplate(tpl, html, default_subject, e, now);
    out = {subject, body, html};
  } else {
    // Without a template the message goes out as plain text, whatever the channel's HTML flag
    // says.
    out = {default_subject, e.Message, false};
  }
  // Tests the template rather than the filled body, so the wording of an event does not affect
  // whether the sender line is added. An empty template lacks the placeholder too and gets the
  // line.
  if (tpl.find("{{SentFrom}}") == std::string::npos) {
    out.Body += out.HTML ? sentByLine(true) : "\n\n" + sentByLine(false);
  }
  return out;
}

vl::Result<void> sendEmail(const ChannelConfig& ch, const Event& e, Time now,
                           const AddressRule& rule, const Context& ctx) {
  auto resolved = resolveSMTP(ch);
  if (!resolved) return std::unexpected(resolved.error());
  auto mail = composeAlertEmail(*resolved, e, now);
  return smtpSend(mail.Subject, mail.Body, mail.HTML, *resolved, rule, ctx);
}

// Half a second is added before truncating, so values round to the nearest second: 59.5 s becomes
// 60 and prints "1m 0s". At most two units are shown, so 3725 s prints "1h 2m" without its 5
// seconds. There are no days, so 90000 s is "25h 0m", and a negative duration counts as zero.
std::string formatEmailDuration(Duration d) {
  using namespace std::chrono;
  if (d < Duration::zero()) d = Duration::zero();
  int64_t secs = duration_cast<seconds>(d + milliseconds(500)).count();
  int64_t h = secs / 3600, m = (secs % 3600) / 60, s = secs % 60;
  if (h > 0) return Sprintf("%dh %dm", h, m);
  if (m > 0) return Sprintf("%dm %ds", m, s);
  return Sprintf("%ds", s);
}

std::string FormatRFC1123Local(Time t) {
  std::time_t secs = static_cast<std::time_t>(UnixSeconds(t));
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  // The English names come from fixed tables, so the output does not depend on the process locale
  // as strftime's would. tm_mon counts from 0 and indexes its table directly; tm_year counts from
  // 1900, hence the addition below.
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return Sprintf("%s, %02d %s %04d %02d:%02d:%02d %s", kDays[tm.tm_wday], tm.tm_mday,
                 kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 tm.tm_zone ? tm.tm_zone : "UTC");
}

}  // namespace vl::monitor
