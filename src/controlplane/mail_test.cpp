/*
 * Checks how the mail settings are read, where LogMailer puts its links, and real SMTP exchanges
 * with a local test server. The settings tests change the environment through ScopedEnv and build
 * mailers from it. The SMTP tests share one server per suite, held in a static member that both
 * fixtures use, and each test first points SSL_CERT_FILE at that server's CA.
 */
#include "controlplane/mail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/testing/log_capture.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "smtp/smtpd_fixture.h"

namespace vl::controlplane {
namespace {

using vl::testing::ScopedEnv;

TEST(MailSettings, FromEnvironment) {
  {
    ScopedEnv host("SMTP_HOST", "  ");
    EXPECT_EQ(NewSMTPMailerFromEnv("V"), nullptr);
  }
  ScopedEnv host("SMTP_HOST", " mail.example.org ");
  ScopedEnv user("SMTP_USERNAME", " bot@example.org ");
  ScopedEnv from("SMTP_FROM", nullptr);
  // "0" is below 1, "-25" and "word" are not all digits, "" is empty and "99999999" is longer than
  // five characters, so each fails the port check.
  for (const char* p : {"0", "-25", "word", "", "99999999"}) {
    ScopedEnv port("SMTP_PORT", p);
    EXPECT_EQ(NewSMTPMailerFromEnv("V")->Port, 587) << p;
  }
  ScopedEnv port("SMTP_PORT", " 2525 ");
  // Flags are trimmed and lowercased before they are compared: " OFF " is none of the true words,
  // so it gives false.
  ScopedEnv auth("SMTP_AUTH", " OFF ");
  ScopedEnv tls("SMTP_STARTTLS", "Yes");
  auto m = NewSMTPMailerFromEnv("V");
  EXPECT_EQ(m->Host, "mail.example.org");
  EXPECT_EQ(m->Port, 2525);
  EXPECT_EQ(m->From, "bot@example.org");
  EXPECT_FALSE(m->UseAuth);
  EXPECT_TRUE(m->StartTLS);
  struct Case {
    const char* from;
    const char* envelope;
  } cases[] = {{"Velmora <no-reply@example.org>", "no-reply@example.org"},
               {"a <b> <c@x.org>", "c@x.org"},
               {"plain@x.org", "plain@x.org"},
               {"broken <x@y.org", "broken <x@y.org"}};
  for (const auto& c : cases) {
    m->From = c.from;
    EXPECT_EQ(m->fromAddress(), c.envelope) << c.from;
  }
}

// Both choices are compared in one string, so an extra log line or another order fails too. The
// unset port shows as the default 587.
TEST(MailSettings, ChoiceIsLogged) {
  vl::testing::LogCapture log;
  {
    ScopedEnv host("SMTP_HOST", nullptr);
    EXPECT_FALSE(chooseMailer("V")->Delivers());
  }
  ScopedEnv host("SMTP_HOST", "mx.example.org");
  ScopedEnv port("SMTP_PORT", nullptr);
  ScopedEnv user("SMTP_USERNAME", nullptr);
  ScopedEnv from("SMTP_FROM", "V <v@example.org>");
  EXPECT_TRUE(chooseMailer("V")->Delivers());
  EXPECT_EQ(log.Messages(),
            "Control plane: SMTP_HOST not set — verification links go to "
            "logs/mail-links.log, not to email\n"
            "Control plane: sending email via mx.example.org:587 as V <v@example.org>\n");
}

TEST(LogMailerTest, LinksGoToTheirOwnFileNotToTheServerLog) {
  vl::testing::TempDir tmp("vl-links");
  LogMailer m(tmp.File("logs/mail-links.log"));
  vl::testing::LogCapture log;
  Context ctx = Context::Background();
  ASSERT_TRUE(m.SendVerification(ctx, "a@x.org", "https://p/account/verify?token=SECRET1"));
  ASSERT_TRUE(m.SendInvitation(ctx, "b@x.org", "Acme", "", "viewer", "https://p/i?t=SECRET2"));
  EXPECT_EQ(log.Text().find("SECRET"), std::string::npos);
  EXPECT_TRUE(log.Contains("[mail] verification for a@x.org"));
  EXPECT_TRUE(log.Contains("[mail] invitation to Acme for b@x.org"));
  auto links = ReadFile(tmp.File("logs/mail-links.log"));
  ASSERT_TRUE(links);
  EXPECT_NE(links->find("[mail] verification for a@x.org: https://p/account/verify?token=SECRET1"),
            std::string::npos);
  EXPECT_NE(links->find("SECRET2"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(tmp.File("logs/mail-links.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Holds the server for the whole suite and the CA setting for one test. server_ is static because
// SetUpTestSuite runs before a fixture object exists; ca_ goes away with its test's fixture
// object.
class SMTPMail : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartServer(false); }
  // An ASSERT returns only from the function it stands in, so a failed start ends here with
  // server_ empty, and SetUp tests server_ again before using it.
  static void StartServer(bool smtps) {
    auto s = smtp::testing::Smtpd::Start(smtps);
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(server_);
    ca_ = std::make_unique<ScopedEnv>("SSL_CERT_FILE", server_->CAFile());
  }
  // StartTLS and UseAuth keep their default of true, so a test has to switch off what it doesn't
  // want.
  SMTPMailer Mailer(const std::string& host, int port) {
    SMTPMailer m;
    m.Host = host;
    m.Port = port;
    m.Username = "bot";
    m.Password = "secret";
    m.From = "Velmora <no-reply@example.org>";
    m.Issuer = "Velmora";
    return m;
  }
  static std::unique_ptr<smtp::testing::Smtpd> server_;
  std::unique_ptr<ScopedEnv> ca_;
  Context ctx_ = Context::Background();
};
std::unique_ptr<smtp::testing::Smtpd> SMTPMail::server_;

TEST_F(SMTPMail, VerificationOverStartTLSIsStoredAsWritten) {
  auto m = Mailer("127.0.0.1", server_->starttls_port());
  auto r = m.SendVerification(ctx_, "ada@example.org", "https://panel/account/verify?token=T");
  ASSERT_TRUE(r) << r.error().message();
  auto mails = server_->Mails();
  ASSERT_EQ(mails.size(), 1u);
  // Compared whole to pin the header order, the empty line before the body and the CRLF after each
  // line, the last included.
  EXPECT_EQ(mails[0],
            "From: Velmora <no-reply@example.org>\r\n"
            "To: ada@example.org\r\n"
            "Subject: Velmora: confirm your email address\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "\r\n"
            "Welcome to Velmora.\r\n"
            "\r\n"
            "Confirm your email address to activate your workspace:\r\n"
            "\r\n"
            "https://panel/account/verify?token=T\r\n"
            "\r\n"
            "This link works once and expires in 24 hours.\r\n"
            "If you didn't create an account, you can ignore this message.\r\n");
  // The envelope carries the bare address taken from From; the header above has the full form with
  // the name.
  EXPECT_EQ(server_->Envelope(1), "no-reply@example.org\nada@example.org\n");
  EXPECT_NE(server_->AuthLog().find("starttls bot"), std::string::npos);
}

TEST_F(SMTPMail, AccentedIssuerIsAnEncodedWord) {
  auto m = Mailer("127.0.0.1", server_->starttls_port());
  m.Issuer = "Velmöra";
  ASSERT_TRUE(m.SendEmailChange(ctx_, "ada@example.org", "https://panel/x"));
  auto mail = server_->Mails().at(0);
  // The two UTF-8 bytes of "ö" are C3 B6, hence =C3=B6 in the subject; the body is sent as UTF-8
  // and keeps the letter.
  EXPECT_NE(mail.find("\r\nSubject: =?utf-8?q?Velm=C3=B6ra"), std::string::npos) << mail;
  EXPECT_NE(mail.find("A Velmöra account asked to change its sign-in address to this one.\r\n"),
            std::string::npos);
}

// Only this program asks for port 465, so the one test that needs it does not race for it.
class SMTPSMail : public SMTPMail {
 protected:
  // Hides the base version, so this suite starts its server with smtps on; the teardown is
  // inherited. GoogleTest runs suites one after the other, which lets both use the same server_.
  static void SetUpTestSuite() { StartServer(true); }
};

TEST_F(SMTPSMail, ImplicitTLSOnPort465) {
  if (server_->smtps_host().empty()) {
    GTEST_SKIP() << "port 465 of 127.0.0.3 is not available to this process";
  }
  auto m = Mailer(server_->smtps_host(), 465);
  m.StartTLS = true;  // never sent on 465
  m.UseAuth = false;
  auto r = m.SendInvitation(ctx_, "new@example.org", "Acme", "", "operator", "https://panel/i");
  ASSERT_TRUE(r) << r.error().message();
  auto mail = server_->Mails().at(0);
  EXPECT_NE(mail.find("Subject: An administrator invited you to Acme on Velmora\r\n"),
            std::string::npos);
  EXPECT_NE(mail.find("An administrator has invited you to join the Acme workspace on Velmora as "
                      "operator.\r\n"),
            std::string::npos);
}

// Each case must fail with its own message. Only the start is compared, because the rest can hold
// text from the server or the system.
TEST_F(SMTPMail, Refusals) {
  struct Case {
    std::string name;
    SMTPMailer mailer;
    std::string to;
    std::string error_start;
  };
  auto plain = Mailer("127.0.0.1", server_->plain_port());
  auto remote_plain = Mailer("127.0.0.2", server_->plain_port());
  remote_plain.StartTLS = false;
  auto wrong = Mailer("127.0.0.1", server_->starttls_port());
  wrong.Password = "wrong";
  auto no_from = Mailer("127.0.0.1", server_->plain_port());
  no_from.From = "";
  auto v6 = Mailer("::1", 1);
  std::string plain_addr = "127.0.0.1:" + std::to_string(server_->plain_port());
  std::vector<Case> cases = {
      {"no starttls", plain, "a@x.org",
       plain_addr + " does not offer STARTTLS but SMTP_STARTTLS is on"},
      {"auth in the clear to another host", remote_plain, "a@x.org",
       "smtp auth: unencrypted connection"},
      {"wrong password", wrong, "a@x.org", "smtp auth: 535"},
      {"no sender", no_from, "a@x.org", "SMTP_FROM or SMTP_USERNAME must be set"},
      {"injected recipient", plain, "a@x.org\r\nBcc: b@y.org", "invalid email address"},
      {"second recipient", plain, "a@x.org>,<b@y.org", "invalid email address"},
      {"ipv6 in brackets", v6, "a@x.org", "connecting to [::1]:1: "},
  };
  for (auto& c : cases) {
    auto r = c.mailer.SendVerification(ctx_, c.to, "https://panel/x");
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.error_start))
        << c.name << ": " << r.error().message();
  }
  // A refused mail must leave nothing on the server, not even in the cases that got past
  // connecting.
  EXPECT_TRUE(server_->Mails().empty());
}

}  // namespace
}  // namespace vl::controlplane
