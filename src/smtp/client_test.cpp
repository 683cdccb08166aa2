/*
 * Runs Send against a fake SMTP server with separate ports for STARTTLS, plain and TLS-first
 * connections. The server is started once and shared by the suite, so tests compare its mail count
 * and login record with values taken beforehand instead of expecting fixed totals. Trust in its
 * certificate comes from SSL_CERT_FILE, set for the length of a single test. Most tests leave
 * step_errors off and therefore see error texts without a step prefix.
 */
#include "smtp/client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/testing/scoped_env.h"
#include "smtp/smtpd_fixture.h"

namespace vl::smtp {
namespace {

class SmtpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = testing::Smtpd::Start();
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }
  static void TearDownTestSuite() { server_.reset(); }

  // Builds a mail to two recipients. The body has a line that begins with a dot, so each delivery
  // also exercises the dot doubling.
  Mail MailTo(const std::string& host, int port) {
    Mail m;
    m.ctx = Context::SystemReach();  // the fake server runs on this machine
    m.host = host + ":" + std::to_string(port);
    m.from = "panel@example.org";
    m.to = {"ops@example.org", "dev@example.org"};
    m.data = "Subject: hello " + std::to_string(++count_) +
             "\r\n\r\nfirst line\r\n.a line that begins with a dot\r\n";
    return m;
  }
  size_t Mails() const { return server_->Mails().size(); }

  static std::unique_ptr<testing::Smtpd> server_;
  // Starts again at 0 in each test, since GoogleTest builds a new fixture object for each one.
  int count_ = 0;
};
std::unique_ptr<testing::Smtpd> SmtpClientTest::server_;

TEST_F(SmtpClientTest, StartTLSWithPlainAuth) {
  vl::testing::ScopedEnv ca("SSL_CERT_FILE", server_->CAFile());
  size_t before = Mails();
  Mail m = MailTo("127.0.0.1", server_->starttls_port());
  m.username = "alerts";
  m.password = "secret";
  auto r = Send(m);
  ASSERT_TRUE(r) << r.error().message();
  auto mails = server_->Mails();
  ASSERT_EQ(mails.size(), before + 1);
  // Holds also because the data already ends in CR LF, so the client adds no line break of its
  // own.
  EXPECT_EQ(mails.back(), m.data);  // dot transparency undone by the server
  EXPECT_EQ(server_->Envelope(static_cast<int>(mails.size())),
            "panel@example.org\nops@example.org dev@example.org\n");
  EXPECT_NE(server_->AuthLog().find("starttls alerts\n"), std::string::npos);
}

TEST_F(SmtpClientTest, WrongPasswordIsTheServersAnswer) {
  vl::testing::ScopedEnv ca("SSL_CERT_FILE", server_->CAFile());
  Mail m = MailTo("127.0.0.1", server_->starttls_port());
  m.username = "alerts";
  m.password = "wrong";
  auto r = Send(m);
  ASSERT_FALSE(r);
  // The code lies outside the single accepted value 235, so Cmd turns the reply into "code text"
  // and Send passes it on unchanged.
  EXPECT_EQ(r.error().message().substr(0, 4), "535 ") << r.error().message();
}

TEST_F(SmtpClientTest, UpgradesWithoutCredentialsToo) {
  // Without credentials the client still upgrades, since the server offers STARTTLS.
  vl::testing::ScopedEnv ca("SSL_CERT_FILE", server_->CAFile());
  size_t before = Mails();
  auto r = Send(MailTo("127.0.0.1", server_->starttls_port()));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Mails(), before + 1);
}

TEST_F(SmtpClientTest, CertificateForAnotherNameIsRefused) {
  // The server's certificate names 127.0.0.1 and localhost, not 127.0.0.2.
  vl::testing::ScopedEnv ca("SSL_CERT_FILE", server_->CAFile());
  size_t before = Mails();
  // The host part of the address is also the name looked for in the certificate, as server_name is
  // left empty.
  auto r = Send(MailTo("127.0.0.2", server_->starttls_port()));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("tls: certificate of 127.0.0.2 not accepted"),
            std::string::npos)
      << r.error().message();
  EXPECT_EQ(Mails(), before);
}

TEST_F(SmtpClientTest, UntrustedCertificateIsRefused) {
  vl::testing::ScopedEnv ca("SSL_CERT_FILE", "/nonexistent/ca.pem");
  // Both variables point to nothing, so no system root can stand in for the missing file.
  vl::testing::ScopedEnv dir("SSL_CERT_DIR", "/nonexistent");
  auto r = Send(MailTo("127.0.0.1", server_->starttls_port()));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("tls:"), std::string::npos) << r.error().message();
}

TEST_F(SmtpClientTest, PlainAuthInTheClearOnlyToThisMachine) {
  std::string auth_before = server_->AuthLog();
  size_t before = Mails();
  Mail far = MailTo("127.0.0.2", server_->plain_port());
  far.username = "alerts";
  far.password = "secret";
  auto r = Send(far);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unencrypted connection");
  EXPECT_EQ(server_->AuthLog(), auth_before);  // no credentials were sent
  EXPECT_EQ(Mails(), before);

  // Both names are on the client's local list, so the same credentials are sent without TLS.
  for (std::string host : {"localhost", "127.0.0.1"}) {
    Mail near = MailTo(host, server_->plain_port());
    near.username = "alerts";
    near.password = "secret";
    auto ok = Send(near);
    ASSERT_TRUE(ok) << host << ": " << ok.error().message();
  }
  EXPECT_EQ(Mails(), before + 2);
  EXPECT_NE(server_->AuthLog().find("plain alerts\n"), std::string::npos);
}

TEST_F(SmtpClientTest, WithoutCredentialsPlainServerDelivers) {
  size_t before = Mails();
  // The restriction on unencrypted connections concerns credentials only; a mail without a user
  // name goes out in the clear.
  auto r = Send(MailTo("127.0.0.2", server_->plain_port()));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Mails(), before + 1);
}

TEST_F(SmtpClientTest, TLSFromTheFirstByteFails) {
  Mail m = MailTo("127.0.0.1", server_->tlsfirst_port());
  // implicit_tls stays false, so the client waits for a greeting in the clear. The short timeout
  // limits that wait to half a second instead of the default 30.
  m.reply_timeout = std::chrono::milliseconds(500);
  size_t before = Mails();
  auto r = Send(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(Mails(), before);
}

TEST_F(SmtpClientTest, LineBreakInAddressRefusedBeforeConnecting) {
  bool dialled = false;
  Mail m = MailTo("127.0.0.1", server_->plain_port());
  m.to = {"ops@example.org\r\nRCPT TO:<other@example.org>"};
  // Serves as a probe: the rule is called only when a connection is about to be made, so the flag
  // shows whether Send got that far.
  m.address_rule = [&](const std::string&) -> Result<void> {
    dialled = true;
    return {};
  };
  auto r = Send(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "smtp: A line must not contain CR or LF");
  EXPECT_FALSE(dialled);
}

TEST_F(SmtpClientTest, AddressRuleRefusesTheConnection) {
  std::string seen;
  Mail m = MailTo("127.0.0.1", server_->plain_port());
  m.address_rule = [&](const std::string& addr) -> Result<void> {
    seen = addr;
    return std::unexpected(Error("address not allowed"));
  };
  auto r = Send(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "address not allowed");
  // The rule is given the numeric address together with the port.
  EXPECT_EQ(seen, "127.0.0.1:" + std::to_string(server_->plain_port()));
}

TEST_F(SmtpClientTest, HostWithoutPortCannotBeDialled) {
  // The port given here has no effect, as the next line replaces the whole host.
  Mail m = MailTo("127.0.0.1", 1);
  m.host = "127.0.0.1";
  auto r = Send(m);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("missing port in address"), std::string::npos)
      << r.error().message();
}

TEST(SmtpClient, ServerName) {
  EXPECT_EQ(ServerName("mail.example.org:587"), "mail.example.org");
  // Without a colon the whole string is the name.
  EXPECT_EQ(ServerName("localhost"), "localhost");
}

}  // namespace
}  // namespace vl::smtp
