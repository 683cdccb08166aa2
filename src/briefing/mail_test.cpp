// The mail summary: the IMAP client's parsing and quoting, and whole scans against dovecot on
// loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/http/server.h"
#include "base/net.h"
#include "base/testing/scoped_env.h"
#include "briefing/dovecot_fixture_testing.h"
#include "briefing/imap.h"
#include "briefing/internal.h"

namespace vl::briefing {
namespace {

using namespace std::chrono_literals;
using testing::Dovecot;
using vl::testing::ScopedEnv;

// Checks the mail summary from its smallest parts up to whole scans. Response parsing, argument
// quoting, sender lists and dates are tested without a network. The MailScan tests each start a
// dovecot server, deliver messages where they need them and compare what runMail reports; they are
// skipped where dovecot is unavailable. The MailDial tests look at addresses and time limits,
// using a socket control that refuses every dial or a listener that never speaks. An installed
// control stays in force until it is replaced, so it has to be removed before the next test.
TEST(IMAPParse, LiteralsNilAndNestedLists) {
  // The literal's 11 bytes are say "hi" (8), a closing parenthesis and CR LF. A parser that read
  // them as syntax instead of counting them would close the envelope early.
  std::string resp =
      "* 7 FETCH (ENVELOPE (\"Mon, 06 Jan 2025 10:00:00 +0100\" {11}\r\nsay \"hi\")\r\n "
      "((\"The \\\"Boss\\\"\" NIL \"boss\" \"Example.COM\")) NIL NIL NIL NIL NIL NIL NIL) FLAGS "
      "(\\Seen))";
  auto items = imap::Parse(resp);
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_EQ(items->size(), 4u);
  EXPECT_EQ((*items)[1].text, "7");
  const auto& attrs = (*items)[3].items;
  ASSERT_EQ(attrs.size(), 4u);
  const auto& env = attrs[1].items;
  ASSERT_EQ(env.size(), 10u);
  EXPECT_EQ(env[1].kind, imap::Node::kString);
  EXPECT_EQ(env[1].text, "say \"hi\")\r\n");
  // The From field is a list of addresses, each itself a list, so the first index picks the
  // address and the second its display name.
  EXPECT_EQ(env[2].items[0].items[0].text, "The \"Boss\"");
  EXPECT_EQ(env[2].items[0].items[1].kind, imap::Node::kNil);
  EXPECT_EQ(env[3].kind, imap::Node::kNil);
  EXPECT_EQ(attrs[3].items[0].text, "\\Seen");

  // An unclosed list, an unclosed string, a literal with 2 of its 5 bytes, and a closing
  // parenthesis with no opening one.
  for (const char* bad : {"(a b", "\"open", "{5}\r\nab", "a)"}) {
    EXPECT_FALSE(imap::Parse(bad)) << bad;
  }
}

TEST(IMAPQuote, QuotedOrLiteral) {
  struct Case {
    std::string in, text;
    bool literal;
  } cases[] = {
      {"alice", "\"alice\"", false},
      {"pa\"ss\\word", "\"pa\\\"ss\\\\word\"", false},
      {"", "\"\"", false},
      {"a b", "\"a b\"", false},
      {"alice\r\nV9 LOGOUT", "alice\r\nV9 LOGOUT", true},
      {"caf\xc3\xa9", "caf\xc3\xa9", true},
  };
  // The line break and the bytes above 0x7f cannot travel in a quoted string, so those texts come
  // back unescaped and marked literal.
  for (const auto& c : cases) {
    auto a = imap::StringArg(c.in);
    EXPECT_EQ(a.text, c.text) << c.in;
    EXPECT_EQ(a.literal, c.literal) << c.in;
  }
}

TEST(MailHelpers, VIPAndDates) {
  EXPECT_EQ(normaliseVIP({" Boss@Example.com ", "", "  ", "@Partner.Example"}),
            (std::vector<std::string>{"boss@example.com", "@partner.example"}));
  {
    // This zone is 5:30 ahead of UTC, so the local day and the UTC day differ at the hour used.
    // The C library picks up the changed variable through tzset, which is called again after the
    // scope ends.
    ScopedEnv tz("TZ", "Asia/Kolkata");
    ::tzset();
    // 00:30 local time (19:00 UTC the day before) with a look-back of one hour.
    Time at = ParseRFC3339("2025-03-01T19:00:00Z").value();
    // One hour back is 18:00 UTC, 23:30 local and still 1 March; 31 minutes later it is 00:01 on 2
    // March.
    EXPECT_EQ(sinceDate(at, 1), "1-Mar-2025");
    EXPECT_EQ(sinceDate(at + 31min, 1), "2-Mar-2025");
    // 40 days back from 2 March local time: 2 days reach 28 February, 28 more reach 31 January,
    // and the last 10 reach the 21st.
    EXPECT_EQ(sinceDate(at, 24 * 40), "21-Jan-2025");
  }
  ::tzset();
  EXPECT_EQ(FormatRFC3339NanoUTC(envelopeDate("Mon, 06 Jan 2025 10:00:00 +0100")),
            "2025-01-06T09:00:00Z");
  // Neither weekday nor seconds, and a negative offset whose hours are zero: the sign has to come
  // from the text, not from the parsed hours.
  EXPECT_EQ(FormatRFC3339NanoUTC(envelopeDate("6 Jan 2025 10:00 -0030")), "2025-01-06T10:30:00Z");
  EXPECT_TRUE(IsZero(envelopeDate("yesterday")));
}

TEST(Mail, DisabledAndIncomplete) {
  MailConfig cfg;
  cfg.Mailbox = "INBOX";
  auto off = runMail(Context::SystemReach(), cfg);
  EXPECT_FALSE(off.Configured);
  EXPECT_EQ(off.Mailbox, "INBOX");
  EXPECT_EQ(off.Unread, 0);
  EXPECT_EQ(off.VIPCount, 0);
  EXPECT_EQ(off.Error, "");
  EXPECT_EQ(json::Marshal(off),
            R"({"configured":false,"mailbox":"INBOX","unread":0,"vipCount":0})");

  // Each case lacks one setting: the host, the user (blanks only) or the password. The check comes
  // before any dialling, so no server is needed.
  struct Case {
    const char *host, *user, *password;
  } cases[] = {{"", "alice", "secret"}, {"mail.test", " ", "secret"}, {"mail.test", "alice", ""}};
  for (const auto& c : cases) {
    cfg.Enabled = true;
    cfg.Host = c.host;
    cfg.Username = c.user;
    cfg.Password = c.password;
    auto r = runMail(Context::SystemReach(), cfg);
    EXPECT_TRUE(r.Configured);
    EXPECT_EQ(r.Error, "mailbox is not fully configured");
  }
}

std::string Message(const std::string& from, const std::string& subject) {
  std::string m;
  if (!from.empty()) m += "From: " + from + "\r\n";
  return m + "To: alice@example.com\r\nSubject: " + subject +
         "\r\nDate: Mon, 06 Jan 2025 10:00:00 +0000\r\n\r\nbody\r\n";
}

class MailScan : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Dovecot::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    auto d = Dovecot::Start();
    ASSERT_TRUE(d) << d.error().message();
    server_ = std::move(*d);
    // The handshake succeeds only if the client trusts the fixture's CA, so the override is held
    // in a member and lasts for the whole test.
    ca_ = std::make_unique<ScopedEnv>("SSL_CERT_FILE", server_->CAFile());
  }
  void TearDown() override { SetDialControl(nullptr); }

  MailConfig Config(std::string user = "alice", std::string password = "secret") {
    MailConfig c;
    c.Enabled = true;
    c.Host = "localhost:" + std::to_string(server_->imaps_port());
    c.Username = std::move(user);
    c.Password = std::move(password);
    c.Mailbox = "INBOX";
    c.LookbackHours = 24;
    c.MaxMessages = 25;
    return c;
  }

  std::unique_ptr<Dovecot> server_;
  std::unique_ptr<ScopedEnv> ca_;
};

TEST_F(MailScan, UnreadAndVIPCounts) {
  server_->Deliver("alice", Message("\"Big Boss\" <Boss@Example.com>", "Quarterly   numbers"));
  server_->Deliver("alice", Message("Pat <pat@PARTNER.example>", "Contract"));
  server_->Deliver("alice", Message("sub <x@mail.partner.example>", "From a subdomain"));
  server_->Deliver("alice", Message("", "No sender at all"));
  server_->Deliver("alice", Message("other@example.org", "Someone else"));
  // This message and the next must not count: one is delivered as already read, the other is 3 *
  // 86400 s old against a look-back of 24 hours. That leaves 5 of the 7 as unread.
  server_->Deliver("alice", Message("boss@example.com", "Already read"), true);
  server_->Deliver("alice", Message("boss@example.com", "Three days old"), false, 3 * 86400);

  auto cfg = Config();
  cfg.VIP = {" Boss@Example.com", "@Partner.Example", ""};
  auto r = runMail(Context::SystemReach(), cfg);
  EXPECT_EQ(r.Error, "") << server_->Log();
  EXPECT_TRUE(r.Configured);
  EXPECT_EQ(r.Mailbox, "INBOX");
  EXPECT_EQ(r.Unread, 5);
  // The first two match. The subdomain address does not end in "@partner.example", and the message
  // without a sender is skipped.
  EXPECT_EQ(r.VIPCount, 2);
  ASSERT_EQ(r.Messages.size(), 2u);
  EXPECT_EQ(r.Messages[0].From, "boss@example.com");
  EXPECT_EQ(r.Messages[0].Name, "Big Boss");
  EXPECT_EQ(r.Messages[0].Subject, "Quarterly numbers");
  EXPECT_EQ(FormatRFC3339NanoUTC(r.Messages[0].Date), "2025-01-06T10:00:00Z");
  EXPECT_EQ(r.Messages[1].From, "pat@partner.example");

  // No VIP list: every unseen message with a sender is listed and counted.
  cfg.VIP = {};
  auto all = runMail(Context::SystemReach(), cfg);
  EXPECT_EQ(all.Error, "");
  EXPECT_EQ(all.Unread, 5);
  // One less than the unread count, because the message without a sender is not listed.
  EXPECT_EQ(all.VIPCount, 4);
  std::vector<std::string> from;
  for (const auto& m : all.Messages) from.push_back(m.From);
  EXPECT_EQ(from, (std::vector<std::string>{"boss@example.com", "pat@partner.example",
                                            "x@mail.partner.example", "other@example.org"}));
  // The mailbox was opened read-only: the messages are still unseen.
  EXPECT_EQ(runMail(Context::SystemReach(), cfg).Unread, 5);
}

TEST_F(MailScan, NewestMessagesOnly) {
  for (int i = 1; i <= 40; i++) {
    server_->Deliver("alice", Message("n@example.com", "message " + std::to_string(i)));
  }
  auto r = runMail(Context::SystemReach(), Config());
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Unread, 40);
  ASSERT_EQ(r.Messages.size(), 25u);
  // Messages are numbered in order of arrival, so the 25 kept of 40 are messages 16 to 40, oldest
  // first.
  for (int i = 0; i < 25; i++)
    EXPECT_EQ(r.Messages[i].Subject, "message " + std::to_string(16 + i));
}

TEST_F(MailScan, LoginAndQuoting) {
  server_->Deliver("bob", Message("a@example.com", "for bob"));
  // A password with a double quote and a backslash logs in.
  auto bob = runMail(Context::SystemReach(), Config("bob", "pa\"ss\\word"));
  EXPECT_EQ(bob.Error, "") << server_->Log();
  EXPECT_EQ(bob.Unread, 1);

  auto cfg = Config();
  cfg.Mailbox = "Nope";
  auto missing = runMail(Context::SystemReach(), cfg);
  EXPECT_TRUE(missing.Error.starts_with("cannot open mailbox \"Nope\": ")) << missing.Error;

  // A refused login last: the server slows down later logins from the same address.
  auto wrong = runMail(Context::SystemReach(), Config("alice", "not-the-Password"));
  EXPECT_EQ(wrong.Error, "mailbox login was refused: Authentication failed.");
  // The error text is shown to the user and must not repeat the password.
  EXPECT_EQ(wrong.Error.find("not-the-Password"), std::string::npos);
}

TEST_F(MailScan, ALineBreakInTheUserNameStaysInOneCommand) {
  // A user name with a line break goes as a literal: one LOGIN, refused as a whole. Spliced
  // raw, the server would have seen a LOGIN without its password and answered BAD.
  auto smuggled = runMail(Context::SystemReach(), Config("alice\r\nV2 LOGOUT", "secret"));
  EXPECT_EQ(smuggled.Error, "mailbox login was refused: Authentication failed.");
}

TEST_F(MailScan, TLSIsRequiredAndChecked) {
  // A plain IMAP port: TLS starts at once, so the handshake fails.
  auto cfg = Config();
  cfg.Host = "localhost:" + std::to_string(server_->plain_port());
  auto plain = runMail(Context::SystemReach(), cfg);
  EXPECT_TRUE(plain.Error.starts_with("TLS handshake with the mail server failed: "))
      << plain.Error;

  // The certificate names localhost only: the address is checked against it.
  cfg.Host = "127.0.0.1:" + std::to_string(server_->imaps_port());
  auto by_ip = runMail(Context::SystemReach(), cfg);
  EXPECT_TRUE(by_ip.Error.starts_with("TLS handshake with the mail server failed: "))
      << by_ip.Error;
  // Tells a name that does not match from a chain that is not trusted, since both fail with the
  // same prefix.
  EXPECT_NE(by_ip.Error.find("mismatch"), std::string::npos) << by_ip.Error;

  // Without the test CA the chain is not trusted.
  ScopedEnv no_ca("SSL_CERT_FILE", "/nonexistent");
  auto untrusted = runMail(Context::SystemReach(), Config());
  EXPECT_TRUE(untrusted.Error.starts_with("TLS handshake with the mail server failed: "))
      << untrusted.Error;
}

TEST_F(MailScan, SocketControlRefuses) {
  std::vector<std::string> seen;
  SetDialControl([&](std::string_view network, std::string_view address, int) -> Result<void> {
    seen.push_back(std::string(network) + " " + std::string(address));
    return Fail("dial " + std::string(address) +
                ": this address is not reachable from workspace mode");
  });
  auto r = runMail(Context::SystemReach(), Config());
  // The whole text is compared, so the control's own "dial" prefix must not reach the result.
  EXPECT_EQ(r.Error, "this address is not reachable from workspace mode");
  ASSERT_FALSE(seen.empty());
  // The name may resolve to more than one address, each shown to the control; the last one must
  // still carry the configured port.
  EXPECT_NE(seen.back().find(":" + std::to_string(server_->imaps_port())), std::string::npos);
}

TEST(MailDial, PortsAndAddresses) {
  // The colon keeps the default port from being added, and the unclosed bracket then makes the
  // split fail.
  auto r = dialIMAP(Context::SystemReach(), "[::1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the mail server address is not host:port");
  // No port: 993 is dialled, as the socket control sees.
  std::string seen;
  SetDialControl([&](std::string_view, std::string_view address, int) -> Result<void> {
    seen = std::string(address);
    return Fail("not reachable from workspace mode");
  });
  (void)dialIMAP(Context::SystemReach(), "127.0.0.1");
  EXPECT_EQ(seen, "127.0.0.1:993");
  (void)dialIMAP(Context::SystemReach(), "127.0.0.1:143");
  EXPECT_EQ(seen, "127.0.0.1:143");
  // The control captures a local by reference, so it has to go before that local does.
  SetDialControl(nullptr);
}

// A listener that accepts (through its backlog) and never speaks.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The kernel completes connections into the backlog without a call to accept, so the TCP
    // connect succeeds and the client is left waiting in the handshake.
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  MailConfig Config() const {
    MailConfig cfg;
    cfg.Enabled = true;
    cfg.Host = "127.0.0.1:" + std::to_string(port_);
    cfg.Username = "alice";
    cfg.Password = "secret";
    cfg.Mailbox = "INBOX";
    return cfg;
  }

 private:
  int fd_ = -1, port_ = 0;
};

TEST(MailDial, SilentServerEndsWithTheCallersDeadline) {
  SilentServer silent;
  // 1500 ms is shorter than both the 8 s connect limit and the 20 s scan limit, so the caller's
  // deadline is the one that must end the scan.
  auto [ctx, cancel] = Context::WithTimeout(Context::SystemReach(), 1500ms);
  auto start = std::chrono::steady_clock::now();
  auto r = runMail(ctx, silent.Config());
  auto took = std::chrono::steady_clock::now() - start;
  cancel();
  EXPECT_EQ(r.Error, "TLS handshake with the mail server failed: i/o timeout");
  // The lower bound shows that the client really waited, with 100 ms of slack; the upper one stays
  // well under the 20 s scan limit.
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 10s);
}

// Without a deadline of the caller's the scan still ends at its own limit (20 s by default,
// shortened here).
TEST(MailDial, SilentServerEndsWithinTheScanLimit) {
  SilentServer silent;
  auto start = std::chrono::steady_clock::now();
  auto r = runMail(Context::SystemReach(), silent.Config(), 400ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.Error, "TLS handshake with the mail server failed: i/o timeout");
  EXPECT_GE(took, 350ms);
  // Below both the 8 s connect limit and the 20 s default, so the 400 ms must have reached the
  // stream's deadline.
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace vl::briefing
