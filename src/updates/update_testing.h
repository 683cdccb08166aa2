// Test peers of the updater: a loopback HTTP(S) server around a handler, a test certificate
// authority made with the openssl tool, and release keys that sign statements with it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/hash.h"
#include "base/http/server.h"
#include "base/testing/temp_dir.h"

namespace vl::updates::testing {

// Runs one shell command line; false (and a test failure) when it fails.
inline bool Sh(const std::string& line) {
  int rc = std::system((line + " >/dev/null 2>&1").c_str());
  EXPECT_EQ(rc, 0) << line;
  return rc == 0;
}

// A certificate authority and a server certificate for 127.0.0.1 signed by it.
struct TestPKI {
  vl::testing::TempDir dir{"vl-update-pki"};
  std::string ca() const { return dir.File("ca.pem"); }
  std::string cert() const { return dir.File("srv.pem"); }
  std::string key() const { return dir.File("srv.key"); }
  TestPKI() {
    const std::string d = dir.path();
    Sh("cd '" + d +
       "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
       "-keyout ca.key -out ca.pem -subj /CN=velmora-test-ca -days 2 "
       "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign");
    WriteFile(d + "/ext.cnf", "subjectAltName=IP:127.0.0.1\n");
    Sh("cd '" + d +
       "' && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
       "-keyout srv.key -out srv.csr -subj /CN=127.0.0.1 && openssl x509 -req -in srv.csr "
       "-CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile ext.cnf");
  }
};

// A release key pair: "ed25519" or "p256".
struct ReleaseKey {
  vl::testing::TempDir dir{"vl-update-key"};
  std::string kind;
  std::string pub() const { return dir.File("pub.pem"); }
  explicit ReleaseKey(std::string k) : kind(std::move(k)) {
    const std::string d = dir.path();
    if (kind == "ed25519") {
      Sh("cd '" + d + "' && openssl genpkey -algorithm ed25519 -out key.pem");
    } else {
      Sh("cd '" + d + "' && openssl ecparam -name prime256v1 -genkey -noout -out key.pem");
    }
    Sh("cd '" + d + "' && openssl pkey -in key.pem -pubout -out pub.pem");
  }
  // Standard base64 of the signature over `statement`.
  std::string Sign(const std::string& statement) const {
    const std::string d = dir.path();
    WriteFile(d + "/stmt", statement);
    if (kind == "ed25519") {
      Sh("cd '" + d + "' && openssl pkeyutl -sign -rawin -inkey key.pem -in stmt -out sig");
    } else {
      Sh("cd '" + d + "' && openssl dgst -sha256 -sign key.pem -out sig stmt");
    }
    auto sig = ReadFile(d + "/sig");
    return sig ? Base64Encode(*sig) : std::string();
  }
};

// A server on a free loopback port until the object goes; TLS when a certificate is given.
class LoopbackServer {
 public:
  explicit LoopbackServer(http::Handler h, const std::string& cert = "",
                          const std::string& key = "") {
    auto ln = http::Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(ln);
    if (!ln) return;
    ln_ = std::move(*ln);
    port_ = ln_->Port();
    http::ServerOptions o;
    o.cert_file = cert;
    o.key_file = key;
    tls_ = !cert.empty();
    server_ = std::make_unique<http::Server>(std::move(h), o);
    thread_ = std::thread([this] { (void)server_->Serve(*ln_); });
  }
  ~LoopbackServer() {
    if (server_) server_->Close();
    if (thread_.joinable()) thread_.join();
  }
  std::string URL(std::string_view path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
           std::string(path);
  }

 private:
  std::unique_ptr<http::Listener> ln_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = false;
};

}  // namespace vl::updates::testing
