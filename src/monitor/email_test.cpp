/*
 * Checks alert and digest e-mail in two layers. The first calls the building blocks directly:
 * resolving the SMTP account, header fields, duration text and template rendering. The second
 * sends through a local SMTP test server and compares what arrived with the expected bytes. Apart
 * from the duration table, the tests run under one pinned environment, so the sender name and
 * times in the expected texts are fixed. The server is shared by its whole suite and accumulates
 * mails and login records, so delivery tests read the newest entry or compare with a value taken
 * beforehand.
 */
#include "monitor/email.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>

#include "base/testing/scoped_env.h"
#include "monitor/digest.h"
#include "smtp/smtpd_fixture.h"

namespace vl::monitor {
namespace {

using vl::testing::ScopedEnv;

// The incident starts at 1700000000, which is Tue, 14 Nov 2023 22:13:20 UTC. Tests that pass
// 1700000600 as the current time are therefore ten minutes into the outage, and the two times can
// be told apart in a mail.
Event DownEvent(const std::string& name) {
  Event e;
  e.Type = "down";
  e.Target = {.Name = name, .URL = "http://" + name + ".example/health"};
  e.Incident = {.Target = name,
                .Start = FromUnix(1700000000),
                .Ongoing = true,
                .Checks = 3,
                .LastError = "connection refused"};
  e.Message = name + " is down";
  e.Details["class"] = "refused";
  return e;
}

// Local time is UTC and the installation is named, so mails are the same on every machine.
class EmailEnv : public ::testing::Test {
 protected:
  // The blanks around the name and the two slashes after the address are deliberate input:
  // SenderName() is expected to drop both. tzset() has to follow the change of TZ, because the C
  // library otherwise may keep using the zone it read earlier.
  EmailEnv()
      : tz_("TZ", "UTC"),
        name_("VL_INSTANCE_NAME", " ops-box "),
        base_("VL_BASE_URL", "https://panel.example//"),
        host_("SMTP_HOST", nullptr),
        port_("SMTP_PORT", nullptr),
        user_("SMTP_USERNAME", nullptr),
        pass_("SMTP_PASSWORD", nullptr),
        from_("SMTP_FROM", nullptr) {
    ::tzset();
  }
  ~EmailEnv() override { ::tzset(); }
  ScopedEnv tz_, name_, base_, host_, port_, user_, pass_, from_;
};

// Each block sets its own variables, and their ScopedEnv objects undo them at its end. The second
// block relies on this: it expects the user name as sender, which holds only once SMTP_FROM of the
// first block is gone.
TEST_F(EmailEnv, ResolveFromTheEnvironment) {
  // The channel names no host, so the account comes from the environment; its own user name is
  // there to show that it does not survive the fallback.
  ChannelConfig ch{.Type = "email", .To = {"ops@example.org"}, .Username = "own"};
  {
    // With SMTP_PORT not set by this block, the trimmed host gets port 587.
    ScopedEnv h("SMTP_HOST", " mail.example.org ");
    ScopedEnv f("SMTP_FROM", "alerts@example.org");
    auto r = resolveSMTP(ch);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Host, "mail.example.org:587");
    EXPECT_EQ(r->Username, "");  // replaced by the empty SMTP_USERNAME: no AUTH
    EXPECT_EQ(r->From, "alerts@example.org");
  }
  {
    ScopedEnv h("SMTP_HOST", "mail.example.org");
    ScopedEnv p("SMTP_PORT", " 2525 ");
    ScopedEnv u("SMTP_USERNAME", "bot@example.org");
    ScopedEnv pw("SMTP_PASSWORD", " spaced ");
    auto r = resolveSMTP(ch);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Host, "mail.example.org:2525");
    EXPECT_EQ(r->Password, " spaced ");     // taken exactly as set
    EXPECT_EQ(r->From, "bot@example.org");  // no from: the user name
  }
  {
    // Set only to show that it loses: a channel with its own host keeps its own user name too, and
    // nothing is mixed in from the environment's account.
    ScopedEnv h("SMTP_HOST", "ignored.example.org");
    ChannelConfig own = ch;
    own.Host = "smtp.own.example";  // no port is added to a channel's own host
    own.From = "a@b";
    auto r = resolveSMTP(own);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Host, "smtp.own.example");
    EXPECT_EQ(r->Username, "own");
  }
  {
    // A workspace channel on the panel's account sends as SMTP_FROM, never as its own from.
    ScopedEnv h("SMTP_HOST", "mail.example.org");
    ScopedEnv u("SMTP_USERNAME", "bot@example.org");
    ChannelConfig ws = ch;
    ws.From = "ceo@victim.example";
    {
      ScopedEnv f("SMTP_FROM", "alerts@example.org");
      auto r = resolveSMTP(ws, true);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->From, "alerts@example.org");
    }
    ScopedEnv f("SMTP_FROM", "");
    EXPECT_EQ(resolveSMTP(ws, true).error().message(), "email channel needs host, from, and to");
    ChannelConfig own = ws;
    own.Host = "smtp.own.example:25";  // its own server: its own from
    EXPECT_EQ(resolveSMTP(own, true)->From, "ceo@victim.example");
  }
  // A host and a recipient alone are not enough: there is neither a from nor a user name to take
  // its place.
  ChannelConfig bare{.Type = "email", .Host = "h:25", .To = {"x@y"}};
  EXPECT_EQ(resolveSMTP(bare).error().message(), "email channel needs host, from, and to");
  // One bad recipient rejects the whole channel, although the first is fine. A raw line break
  // would let an address add a header such as Bcc; the error quotes it escaped, so the message
  // itself stays on one line.
  ChannelConfig bad{.Host = "h:25", .From = "a@b", .To = {"ok@y", "x@y\nBcc: z@y"}};
  EXPECT_EQ(resolveSMTP(bad).error().message(),
            "email channel address \"x@y\\nBcc: z@y\" contains a control character or line "
            "separator");
  // These three bytes are U+2028 in UTF-8, a line separator that is not a control character, so it
  // needs a check of its own.
  bad.To = {"x@y\xE2\x80\xA8"};
  EXPECT_FALSE(resolveSMTP(bad));
}

TEST_F(EmailEnv, HeaderFields) {
  // In the Q encoding of header words an underscore stands for a space, so a real underscore has
  // to be written =5F, and each byte outside ASCII becomes its own =XX.
  EXPECT_EQ(subjectField("a_b c\xC3\xA9"), "Subject: =?utf-8?q?a=5Fb_c=C3=A9?=");
  std::string plain(100, 's');
  EXPECT_EQ(subjectField(plain), "Subject: " + plain);
  // 300 characters go in: 246, a space and 53. What comes out is the first word and three dots,
  // 249 characters, without a space left before the dots.
  std::string long_subject = std::string(246, 'x') + " " + std::string(53, 'y');
  EXPECT_EQ(subjectField(long_subject), "Subject: " + std::string(246, 'x') + "...");
  EXPECT_EQ(SenderName(), "ops-box (https://panel.example)");
  EXPECT_EQ(senderField(SenderName()), "X-Velmora-Sender: ops-box (https://panel.example)");
  EXPECT_EQ(senderField("caf\xC3\xA9"), "X-Velmora-Sender: =?utf-8?q?caf=C3=A9?=");
}

// Durations are rounded to whole seconds before they are split, so 59.5 s becomes 60 s and reads
// "1m 0s". From one hour on the seconds are dropped, not rounded: 3 h 5 min 40 s stays "3h 5m".
// Negative spans show as zero.
TEST(EmailDuration, Format) {
  using namespace std::chrono;
  struct Case {
    Duration d;
    std::string want;
  } cases[] = {
      {Duration::zero(), "0s"}, {milliseconds(59500), "1m 0s"},
      {seconds(61), "1m 1s"},   {hours(3) + minutes(5) + seconds(40), "3h 5m"},
      {seconds(-5), "0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatEmailDuration(c.d), c.want);
}

TEST_F(EmailEnv, TemplatesChoiceAndRendering) {
  Event e = DownEvent("api");
  Time now = FromUnix(1700000600);
  // The blanks around the identifier are ignored, while the next case shows that its letter case
  // counts.
  ChannelConfig ch{.TemplateID = " detailed "};
  EXPECT_TRUE(composeAlertEmail(ch, e, now).Subject == "[velmora] DOWN \xE2\x80\x94 api");
  ch.TemplateID = "Detailed";  // no such built-in: the channel's own, empty, template
  auto def = composeAlertEmail(ch, e, now);
  EXPECT_EQ(def.Subject, "[velmora] DOWN: api");
  EXPECT_EQ(def.Body,
            "api is down\n\nSent by Velmora monitoring on ops-box (https://panel.example).");
  // A first line with "Subject:" is taken as the subject only when a "Body:" line follows. Here
  // none does, so the whole text becomes the body and the default subject is used.
  ch = {.TemplateID = "custom", .Template = "Subject: {{Target}} & {{class}}"};
  auto one_line = composeAlertEmail(ch, e, now);
  EXPECT_EQ(one_line.Subject, "[velmora] DOWN: api");
  EXPECT_TRUE(one_line.Body.starts_with("Subject: api & refused\n\nSent by")) << one_line.Body;
  // In an HTML template the inserted values are escaped but the template's own tags are kept, so
  // the message cannot bring markup along. The subject is not HTML and keeps its angle brackets.
  ch = {.Template = "Subject: <{{Target}}>\nBody:\n<b>{{Message}}</b> {{Since}} {{Details}}",
        .TemplateHTML = true};
  e.Message = "a < b & c";
  auto html = composeAlertEmail(ch, e, now);
  EXPECT_EQ(html.Subject, "<api>");
  EXPECT_TRUE(html.Body.starts_with(
      "<b>a &lt; b &amp; c</b> Tue, 14 Nov 2023 22:13:20 UTC   class: refused<p style="))
      << html.Body;
  // A test event has no incident. Placeholders for time, duration and error then show a dash, the
  // check count shows 0 and empty details show "(none)", so no placeholder leaves a gap.
  Event test{.Type = "test", .Target = {.Name = "t"}, .Message = "m"};
  ch = {.Template = "{{Since}}|{{Duration}}|{{LastError}}|{{Checks}}|{{StatusColor}}|{{Details}}"};
  EXPECT_TRUE(composeAlertEmail(ch, test, now)
                  .Body.starts_with("\xE2\x80\x94|\xE2\x80\x94|\xE2\x80\x94|0|#dc2626|(none)"));
}

// Undoes quoted-printable, for comparing a received HTML body with what was sent.
std::string DecodeQP(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An equals sign right before a line break is a soft break, added only to keep lines short; it
    // is not part of the text and vanishes.
    if (s[i] == '=' && i + 2 < s.size() && s[i + 1] == '\r' && s[i + 2] == '\n') {
      i += 2;
    } else if (s[i] == '=' && i + 2 < s.size()) {
      // Two hex digits make one byte, so "x =3D y" becomes "x = y" and a character of two UTF-8
      // bytes is rebuilt from two such groups.
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Adds a real SMTP exchange to the pinned environment. The server is started once for the suite,
// and its mails stay from one test to the next.
class EmailDelivery : public EmailEnv {
 protected:
  static void SetUpTestSuite() {
    auto s = smtp::testing::Smtpd::Start();
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }
  static void TearDownTestSuite() { server_.reset(); }
  ChannelConfig Channel(const std::string& template_id) {
    ChannelConfig ch;
    ch.Type = "email";
    ch.Host = "localhost:" + std::to_string(server_->starttls_port());
    ch.From = "panel@example.org";
    ch.Username = "alerts";
    ch.Password = "secret";
    ch.TemplateID = template_id;
    // Five recipients are enough to make the To header fold: three fill a line of 66 characters,
    // and a fourth would take it to 87.
    for (int i = 0; i < 5; ++i) ch.To.push_back("oncall" + std::to_string(i) + "@example.org");
    return ch;
  }
  // Call it only after a successful send, since back() on an empty list is undefined.
  std::string Last() { return server_->Mails().back(); }
  // Static because each test gets a fixture object of its own, while the server has to outlive
  // them.
  static std::unique_ptr<smtp::testing::Smtpd> server_;
};
std::unique_ptr<smtp::testing::Smtpd> EmailDelivery::server_;

constexpr char kHeadersTo[] =
    "From: panel@example.org\r\n"
    "To: oncall0@example.org, oncall1@example.org, oncall2@example.org,\r\n"
    " oncall3@example.org, oncall4@example.org\r\n";

TEST_F(EmailDelivery, ConciseTemplateByteForByte) {
  // The client must trust the fixture's CA, or the STARTTLS handshake could not verify the
  // server's certificate.
  ScopedEnv ca("SSL_CERT_FILE", server_->CAFile());
  // The server listens on this machine, which a send may reach only with SystemReach(). The Time
  // line of this template shows the time passed here, 22:23:20, not the start of the incident.
  auto r = sendEmail(Channel("concise"), DownEvent("api"), FromUnix(1700000600), nullptr,
                     Context::SystemReach());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Last(), std::string(kHeadersTo) +
                        "Subject: [DOWN] api\r\n"
                        "X-Velmora-Sender: ops-box (https://panel.example)\r\n"
                        "MIME-Version: 1.0\r\n"
                        "Content-Type: text/plain; charset=utf-8\r\n"
                        "Content-Transfer-Encoding: quoted-printable\r\n"
                        "\r\n"
                        "api is down\r\n"
                        "\r\n"
                        "Target: api (http://api.example/health)\r\n"
                        "Time:   Tue, 14 Nov 2023 22:23:20 UTC\r\n"
                        "Panel:  ops-box (https://panel.example)\r\n");
  EXPECT_NE(server_->AuthLog().find("starttls alerts"), std::string::npos);
}

TEST_F(EmailDelivery, EncodedSubjectByteForByte) {
  ScopedEnv ca("SSL_CERT_FILE", server_->CAFile());
  // Without a template identifier the channel's own template is used. Its text holds an equals
  // sign, which quoted-printable must send as =3D.
  ChannelConfig ch = Channel("");
  ch.Template = "Subject: a_b c\xC3\xA9\nBody:\nx = y";
  auto r = sendEmail(ch, DownEvent("api"), FromUnix(1700000600), nullptr, Context::SystemReach());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Last(), std::string(kHeadersTo) +
                        "Subject: =?utf-8?q?a=5Fb_c=C3=A9?=\r\n"
                        "X-Velmora-Sender: ops-box (https://panel.example)\r\n"
                        "MIME-Version: 1.0\r\n"
                        "Content-Type: text/plain; charset=utf-8\r\n"
                        "Content-Transfer-Encoding: quoted-printable\r\n"
                        "\r\n"
                        "x =3D y\r\n"
                        "\r\n"
                        "Sent by Velmora monitoring on ops-box (https://panel.example).\r\n");
}

TEST_F(EmailDelivery, EveryBuiltInTemplateArrivesIntact) {
  ScopedEnv ca("SSL_CERT_FILE", server_->CAFile());
  for (const auto& t : EmailTemplates()) {
    ChannelConfig ch = Channel(t.ID);
    Event e = DownEvent("api");
    auto want = composeAlertEmail(ch, e, FromUnix(1700000600));
    auto r = sendEmail(ch, e, FromUnix(1700000600), nullptr, Context::SystemReach());
    ASSERT_TRUE(r) << t.ID << ": " << r.error().message();
    std::string mail = Last();
    auto split = mail.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    // The head keeps the line break of its last field, so the search below, which includes that
    // break, also matches a field in last place. The body starts after the four characters of the
    // blank line.
    std::string head = mail.substr(0, split + 2), body = mail.substr(split + 4);
    EXPECT_NE(head.find(t.HTML ? "Content-Type: text/html; charset=utf-8\r\n"
                               : "Content-Type: text/plain; charset=utf-8\r\n"),
              std::string::npos);
    std::string crlf = want.Body;
    std::string expect;
    // Templates use bare line feeds while mail lines end in CR LF. Sending also adds one final
    // line break, which the comparison appends.
    for (char c : crlf) expect += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(DecodeQP(body), expect + "\r\n") << t.ID;
    // Checks that no line of the mail, headers included, exceeds 76 characters without its line
    // break, the limit of quoted-printable. A last line without a break ends at the end of the
    // mail, and the step of two then leaves the loop.
    for (size_t start = 0; start < mail.size();) {
      size_t end = mail.find("\r\n", start);
      if (end == std::string::npos) end = mail.size();
      EXPECT_LE(end - start, 76u) << t.ID << ": " << mail.substr(start, end - start);
      start = end + 2;
    }
  }
}

TEST_F(EmailDelivery, DigestTextByteForByteAndHTML) {
  ScopedEnv ca("SSL_CERT_FILE", server_->CAFile());
  // The events go in as b, a and are expected as a, b: a digest sorts its groups by name.
  Digest d = buildDigest({DownEvent("api-b"), DownEvent("api-a")});
  auto r = sendDigestEmail(Channel("concise"), d, nullptr, Context::SystemReach());
  ASSERT_TRUE(r) << r.error().message();
  std::string since = "      since Tue, 14 Nov 2023 22:13:20 UTC =C2=B7 3 failed checks\r\n";
  std::string reason = "      connection refused (host up, nothing listening)\r\n";
  EXPECT_EQ(Last(), std::string(kHeadersTo) +
                        "Subject: [velmora] 2 down\r\n"
                        "X-Velmora-Sender: ops-box (https://panel.example)\r\n"
                        "MIME-Version: 1.0\r\n"
                        "Content-Type: text/plain; charset=utf-8\r\n"
                        "Content-Transfer-Encoding: quoted-printable\r\n"
                        "\r\n"
                        "2 down\r\n"
                        "\r\n"
                        "DOWN (2)\r\n"
                        "  - api-a (http://api-a.example/health)\r\n" +
                        reason + since + "  - api-b (http://api-b.example/health)\r\n" + reason +
                        since +
                        "\r\n"
                        "Sent by Velmora monitoring on ops-box (https://panel.example).\r\n"
                        "\r\n");

  // The same digest, but the channel's template now selects the HTML form; the template's own text
  // is not used.
  r = sendDigestEmail(Channel("html-summary"), d, nullptr, Context::SystemReach());
  ASSERT_TRUE(r) << r.error().message();
  std::string mail = Last();
  EXPECT_NE(mail.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  std::string body = mail.substr(mail.find("\r\n\r\n") + 4);
  EXPECT_EQ(DecodeQP(body), d.HTML() + "\r\n");
  EXPECT_TRUE(d.HTML().starts_with(
      "<div style=\"font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',Roboto,sans-serif;"
      "max-width:680px;\"><div style=\"background:#dc2626;"));
}

TEST_F(EmailDelivery, PlainAuthRefusedInTheClearToAnotherHost) {
  std::string auth_before = server_->AuthLog();
  ChannelConfig ch = Channel("concise");
  ch.Host = "127.0.0.2:" + std::to_string(server_->plain_port());
  auto r = sendEmail(ch, DownEvent("api"), FromUnix(1700000600), nullptr, Context::SystemReach());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unencrypted connection");
  // An unchanged login record shows that the refusal came before any credentials were sent.
  EXPECT_EQ(server_->AuthLog(), auth_before);
}

TEST_F(EmailDelivery, SmtpFallbackFromTheEnvironment) {
  ScopedEnv h("SMTP_HOST", "127.0.0.1");
  ScopedEnv p("SMTP_PORT", std::to_string(server_->plain_port()));
  ScopedEnv u("SMTP_USERNAME", "envuser");
  ScopedEnv pw("SMTP_PASSWORD", "secret");
  // Passed to sendEmail without calling resolveSMTP first, so this also covers that sendEmail
  // itself falls back to the environment.
  ChannelConfig ch{.Type = "email", .To = {"ops@example.org"}};
  size_t before = server_->Mails().size();
  auto r = sendEmail(ch, DownEvent("api"), FromUnix(1700000600), nullptr, Context::SystemReach());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(server_->Mails().size(), before + 1);
  // Envelopes are numbered from 1, so the new mail has the number before + 1. The sender comes
  // first, here the user name because no from is set, then the recipients.
  EXPECT_EQ(server_->Envelope(static_cast<int>(before + 1)), "envuser\nops@example.org\n");
  EXPECT_NE(server_->AuthLog().find("plain envuser"), std::string::npos);
}

}  // namespace
}  // namespace vl::monitor
