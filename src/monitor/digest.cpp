/*
 * Groups monitoring events by their type and renders the groups as plain text, as HTML or as a
 * Teams card. Building comes first: it fills and sorts the groups, and the renderers then read
 * them without changing them. Each renderer takes its headline from the same summary and leaves
 * out empty groups. For e-mail, the channel is resolved first, its template setting picks HTML or
 * text, and the SMTP code of the e-mail module sends the result.
 */
#include "monitor/digest.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "monitor/classify.h"

namespace vl::monitor {
namespace {

// Looks the key up without inserting it. A missing key and a key with an empty value both come
// back as an empty string, so callers test only for emptiness.
std::string Detail(const Event& e, const std::string& key) {
  auto it = e.Details.find(key);
  return it == e.Details.end() ? std::string() : it->second;
}

// Must hold before DownFor is called: with either time at zero, the subtraction would not give the
// length of the outage.
bool HasStartAndEnd(const Event& e) { return !IsZero(e.Incident.Start) && !IsZero(e.Incident.End); }
std::string DownFor(const Event& e) {
  return formatEmailDuration(e.Incident.End - e.Incident.Start);
}

// Plain text despite the name, because the group helper in HTML() escapes it. The space after the
// dash bytes also ends the hex escape: C++ takes in as many hex digits as follow, and the c of
// "check" is one.
constexpr char kUnreachableNoteHTML[] =
    "Not measured, so no downtime has been recorded. The panel host could not reach these "
    "\xE2\x80\x94 check the VPN or network route before treating this as an outage.";

}  // namespace

// Joins label and last error with a dash, but shows the label alone when it already contains the
// error text. Label "timeout" and error "refused" give both, in that order; without a label the
// error stands alone, and with neither the result is empty.
std::string digestReason(const Event& e) {
  std::string label(Label(Detail(e, "class")));
  const std::string& last = e.Incident.LastError;
  if (label.empty()) return last;
  if (!last.empty() && !Contains(label, last)) return label + " \xE2\x80\x94 " + last;
  return label;
}

Digest buildDigest(const std::vector<Event>& events) {
  Digest d;
  // Types are compared exactly, so an unfamiliar or differently cased type lands in Other and no
  // event is dropped.
  for (const auto& e : events) {
    if (e.Type == "down")
      d.Down.push_back(e);
    else if (e.Type == "recovery")
      d.Recovered.push_back(e);
    else if (e.Type == "unreachable")
      d.Unreachable.push_back(e);
    else if (e.Type == "reachable")
      d.Reachable.push_back(e);
    else
      d.Other.push_back(e);
  }
  auto by_name = [](const Event& a, const Event& b) { return a.Target.Name < b.Target.Name; };
  for (auto* g : {&d.Down, &d.Recovered, &d.Unreachable, &d.Reachable, &d.Other}) {
    // Stable sorting keeps events of one target in their input order. Names compare by bytes, so
    // capital letters come before small ones.
    std::stable_sort(g->begin(), g->end(), by_name);
  }
  return d;
}

std::string Digest::Summary() const {
  std::vector<std::string> parts;
  if (!Down.empty()) parts.push_back(Sprintf("%d down", Down.size()));
  if (!Recovered.empty()) parts.push_back(Sprintf("%d recovered", Recovered.size()));
  if (!Unreachable.empty()) parts.push_back(Sprintf("%d unreachable", Unreachable.size()));
  if (!Reachable.empty()) parts.push_back(Sprintf("%d visible again", Reachable.size()));
  if (!Other.empty()) parts.push_back(Sprintf("%d other", Other.size()));
  return parts.empty() ? "no changes" : Join(parts, ", ");
}

std::string Digest::Subject() const { return "[velmora] " + Summary(); }

std::string Digest::Text() const {
  std::string out = Summary() + "\n";
  // The auto parameter lets each call pass its own lambda type. The callback returns the item
  // without bullet or final newline; further lines inside it bring their own six-space indent to
  // sit under the first.
  auto group = [&](const char* title, const std::vector<Event>& g, auto line_of,
                   const char* note = nullptr) {
    if (g.empty()) return;
    out += "\n" + Sprintf("%s (%d)", title, g.size()) + "\n";
    if (note) out += std::string(note) + "\n";
    for (const auto& e : g) out += "  - " + line_of(e) + "\n";
  };
  group("DOWN", Down, [](const Event& e) {
    std::string l = e.Target.Name;
    if (!e.Target.URL.empty()) l += " (" + e.Target.URL + ")";
    std::string reason = digestReason(e);
    if (!reason.empty()) l += "\n      " + reason;
    // The count of failed checks is tied to the start time: without one, neither is shown.
    if (!IsZero(e.Incident.Start)) {
      l += "\n      since " + FormatRFC1123Local(e.Incident.Start) + " \xC2\xB7 " +
           Sprintf("%d failed checks", e.Incident.Checks);
    }
    return l;
  });
  group("RECOVERED", Recovered, [](const Event& e) {
    std::string l = e.Target.Name;
    if (HasStartAndEnd(e)) l += " \xE2\x80\x94 down for " + DownFor(e);
    return l;
  });
  group(
      "UNREACHABLE", Unreachable,
      [](const Event& e) {
        std::string l = e.Target.Name;
        if (auto t = Detail(e, "targets"); !t.empty()) l += "\n      " + t;
        if (auto r = Detail(e, "reason"); !r.empty()) l += "\n      " + r;
        return l;
      },
      "These were not measured, so no downtime has been recorded for them.\n"
      "The panel host could not reach them \xE2\x80\x94 check the VPN or network route before\n"
      "treating this as an outage.");
  group("VISIBLE AGAIN", Reachable, [](const Event& e) { return e.Message; });
  group("OTHER", Other, [](const Event& e) { return e.Message; });
  out += "\n" + sentByLine(false) + "\n";
  return out;
}

std::string Digest::HTML() const {
  // The most serious group decides the colour: down gives red, otherwise unreachable gives amber,
  // otherwise green. One unreachable and five recovered targets thus give amber.
  std::string banner = !Down.empty() ? "#dc2626" : !Unreachable.empty() ? "#d97706" : "#059669";
  std::string out =
      "<div style=\"font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',Roboto,sans-serif;"
      "max-width:680px;\">";
  out += Sprintf(
      "<div style=\"background:%s;color:#ffffff;padding:14px 18px;border-radius:8px 8px 0 0;\">",
      banner);
  out +=
      "<div style=\"font-size:12px;letter-spacing:0.08em;text-transform:uppercase;opacity:0.85;"
      "\">Monitoring digest</div><div style=\"font-size:20px;font-weight:700;\">" +
      HTMLEscape(Summary()) + "</div></div>";
  // This box and the outermost div stay open while the groups are added; the two closing tags
  // after the footer end them.
  out +=
      "<div style=\"border:1px solid #e2e8f0;border-top:none;border-radius:0 0 8px 8px;padding:"
      "18px;\">";
  auto group = [&](const char* title, const char* colour, const std::vector<Event>& g,
                   auto cells_of, const char* note = nullptr) {
    if (g.empty()) return;
    out += Sprintf(
        "<div style=\"margin:0 0 6px;font-size:13px;font-weight:700;color:%s;text-transform:"
        "uppercase;letter-spacing:0.06em;\">",
        colour);
    out += HTMLEscape(Sprintf("%s (%d)", title, g.size())) + "</div>";
    if (note)
      out +=
          "<p style=\"margin:0 0 8px;font-size:12px;color:#64748b;\">" + HTMLEscape(note) + "</p>";
    out +=
        "<table style=\"width:100%;border-collapse:collapse;font-size:13px;color:#334155;margin:0 "
        "0 18px;\">";
    for (const auto& e : g) {
      out += "<tr style=\"border-top:1px solid #e2e8f0;\">";
      // Callbacks return raw text and the loop below escapes each cell once. A callback that
      // escaped its own values would make entities visible to the reader.
      std::vector<std::string> cells = cells_of(e);
      for (size_t i = 0; i < cells.size(); ++i) {
        out += std::string("<td style=\"padding:8px 8px 8px 0;vertical-align:top;") +
               (i == 0 ? "font-weight:600;color:#0f172a;white-space:nowrap;" : "color:#475569;") +
               "\">" + HTMLEscape(cells[i]) + "</td>";
      }
      out += "</tr>";
    }
    out += "</table>";
  };
  using Cells = std::vector<std::string>;
  group("Down", "#dc2626", Down, [](const Event& e) {
    return Cells{e.Target.Name, e.Target.URL, digestReason(e)};
  });
  group("Recovered", "#059669", Recovered, [](const Event& e) {
    return Cells{e.Target.Name, e.Target.URL, HasStartAndEnd(e) ? "down for " + DownFor(e) : ""};
  });
  group(
      "Unreachable", "#d97706", Unreachable,
      [](const Event& e) {
        return Cells{e.Target.Name, Detail(e, "targets"), Detail(e, "reason")};
      },
      kUnreachableNoteHTML);
  group("Visible again", "#059669", Reachable, [](const Event& e) {
    return Cells{e.Target.Name, "", e.Message};
  });
  group("Other", "#475569", Other, [](const Event& e) {
    return Cells{e.Target.Name, "", e.Message};
  });
  out += "<p style=\"margin:0;font-size:11px;color:#94a3b8;\">Sent by Velmora monitoring on " +
         HTMLEscape(SenderName()) + ".</p></div></div>";
  return out;
}

json::Value teamsEnvelope(json::Array body) {
  json::Object card;
  card["$schema"] = "http://adaptivecards.io/schemas/adaptive-card.json";
  card["body"] = std::move(body);
  card["msteams"] = json::Object{{"width", "Full"}};
  card["type"] = "AdaptiveCard";
  card["version"] = "1.4";
  json::Object attachment;
  attachment["content"] = std::move(card);
  attachment["contentType"] = "application/vnd.microsoft.card.adaptive";
  json::Object msg;
  msg["attachments"] = json::Array{std::move(attachment)};
  msg["type"] = "message";
  return msg;
}

json::Value teamsDigestPayload(const Digest& d) {
  json::Array body;
  // These are Adaptive Card colour names, chosen by the same precedence as the HTML banner.
  std::string colour = !d.Down.empty() ? "Attention" : !d.Unreachable.empty() ? "Warning" : "Good";
  body.push_back(json::Object{{"color", colour},
                              {"size", "Medium"},
                              {"text", "Monitoring digest \xE2\x80\x94 " + d.Summary()},
                              {"type", "TextBlock"},
                              {"weight", "Bolder"}});
  auto section = [&](const char* text, const std::vector<Event>& g, auto value_of) {
    if (g.empty()) return;
    body.push_back(json::Object{
        {"spacing", "Medium"}, {"text", text}, {"type", "TextBlock"}, {"weight", "Bolder"}});
    json::Array facts;
    for (const auto& e : g)
      facts.push_back(json::Object{{"title", e.Target.Name}, {"value", value_of(e)}});
    body.push_back(json::Object{{"facts", std::move(facts)}, {"type", "FactSet"}});
  };
  section("Down", d.Down, [](const Event& e) { return digestReason(e); });
  section("Recovered", d.Recovered, [](const Event& e) {
    return HasStartAndEnd(e) ? "down for " + DownFor(e) : std::string("recovered");
  });
  section("Unreachable (not measured)", d.Unreachable, [](const Event& e) {
    auto t = Detail(e, "targets");
    // Prefers the listed targets and falls back to the message when that detail is missing or
    // empty.
    return t.empty() ? e.Message : t;
  });
  section("Visible again", d.Reachable, [](const Event& e) { return e.Message; });
  return teamsEnvelope(std::move(body));
}

vl::Result<void> sendDigestEmail(const ChannelConfig& ch, const Digest& d, const AddressRule& rule,
                                 const Context& ctx) {
  auto resolved = resolveSMTP(ch);
  if (!resolved) return std::unexpected(resolved.error());
  // Only the HTML flag of the channel's template counts here; its text is ignored because the
  // digest brings its own layout.
  bool html = resolveEmailBody(*resolved).second;
  return smtpSend(d.Subject(), html ? d.HTML() : d.Text(), html, *resolved, rule, ctx);
}

}  // namespace vl::monitor
