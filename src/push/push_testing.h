// For tests: the Firebase, token endpoint and relay fakes of tests/services/push_fakes.sh on
// loopback, with an RSA key pair made for them, and service-account JSON that points at them.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "base/files.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "base/testing/service_script.h"
#include "base/testing/temp_dir.h"

namespace vl::push::testing {

class PushFakes {
 public:
  PushFakes() : keys_("vl-push-keys") {
    key_ = keys_.File("key.pem");
    const std::string pub = keys_.File("pub.pem");
    const std::string cmd = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '" +
                            key_ + "' 2>/dev/null && openssl pkey -in '" + key_ +
                            "' -pubout -out '" + pub + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) {
      ADD_FAILURE() << "openssl could not make a key pair";
      return;
    }
    auto svc =
        vl::testing::ServiceScript::Start("push_fakes.sh", "vl-push-fakes", "push fakes", {pub});
    if (!svc) {
      ADD_FAILURE() << svc.error().message();
      return;
    }
    svc_ = std::move(*svc);
    if (std::sscanf(svc_->output().c_str(), "%d", &port_) != 1) ADD_FAILURE() << svc_->output();
  }

  std::string URL(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::string KeyPath() const { return key_; }

  // A service account whose key the token endpoint accepts (or, with `own_key`, one it does
  // not know).
  std::string ServiceAccount(const std::string& project = "velmora-test",
                             const std::string& other_key = "") const {
    auto pem = ReadFile(other_key.empty() ? key_ : other_key);
    json::Object o{{"type", "service_account"},
                   {"client_email", "push@velmora-test.iam.gserviceaccount.com"},
                   {"private_key_id", "k1"},
                   {"private_key", pem ? *pem : ""},
                   {"token_uri", URL("/token")}};
    if (!project.empty()) o["project_id"] = project;
    return json::Write(json::Value(o));
  }

  json::Value Stats() const {
    auto r = http::Get(vl::Context::SystemReach(), URL("/test/stats"));
    return r ? json::Parse(r->body).value_or(json::Value()) : json::Value();
  }
  void Post(std::string_view path, std::string body = "{}") const {
    http::ClientRequest req;
    req.ctx = vl::Context::SystemReach();
    req.method = "POST";
    req.url = URL(path);
    req.body = std::move(body);
    (void)http::Do(req);
  }
  void Reset() const { Post("/test/reset"); }

 private:
  vl::testing::TempDir keys_;
  std::string key_;
  std::unique_ptr<vl::testing::ServiceScript> svc_;
  int port_ = 0;
};

}  // namespace vl::push::testing
