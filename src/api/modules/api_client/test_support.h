// Test support of the API client: the module's routes on a live loopback server, Debian's
// nginx with the fixture files the runner's tests read, and calls of the JSON routes.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "api/core/gate/gate_test_support.h"
#include "api/modules/api_client/internal.h"
#include "base/http/mux.h"
#include "base/http/server.h"
#include "base/testing/service_script.h"
#include "base/testing/temp_dir.h"
#include "base/testing/work_dir.h"

namespace vl::modules::api_client::testing {

using api::core::testing::AuditCapture;
using api::core::testing::BearerRequest;
using api::core::testing::CallJSON;
using api::core::testing::GateScope;
using api::core::testing::JSONReply;
using api::core::testing::LiveServer;

inline constexpr size_t kMiB = 1 << 20;

// The module on a server of its own, over the working directory's config folder.
class Panel {
 public:
  explicit Panel(Deps deps = {}) {
    RegisterApiClientRoutes(mux_, std::move(deps));
    server_ = std::make_unique<LiveServer>(mux_.AsHandler());
  }
  std::string URL(std::string_view path) const { return server_->URL(path); }

  // POST /api/http/request with the request's JSON.
  JSONReply Send(const json::Value& request, std::string_view token = "") {
    return CallJSON(BearerRequest("POST", URL("/api/http/request"), json::Write(request), token));
  }

 private:
  http::ServeMux mux_;
  std::unique_ptr<LiveServer> server_;
};

// nginx with JSON of 1 MiB, 1 MiB + 1 and 2 MiB, a PNG, 70 MiB of text, gzip, Set-Cookie and a
// redirect to 127.0.0.2.
class NginxPeer {
 public:
  static std::unique_ptr<NginxPeer> Start() {
    auto p = std::unique_ptr<NginxPeer>(new NginxPeer());
    std::string www = p->files_.path();
    auto write = [&](const std::string& name, const std::string& data) {
      std::ofstream(www + "/" + name, std::ios::binary) << data;
    };
    write("json1m", "\"" + std::string(kMiB - 2, 'a') + "\"");
    write("json1m1", "\"" + std::string(kMiB - 1, 'a') + "\"");
    write("json2m", "\"" + std::string(2 * kMiB - 2, 'b') + "\"");
    write("small.json", "{\"items\":[{\"id\":7}],\"token\":\"t-1\"}");
    write("img.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
    {
      std::ofstream big(www + "/big70", std::ios::binary);
      std::string chunk(kMiB, 'x');
      for (int i = 0; i < 70; i++) big << chunk;
    }
    std::string conf = R"(
    location /f/ { alias )" +
                       www + R"(/; types {} default_type application/json;
                   gzip on; gzip_types application/json; gzip_min_length 1; }
    location = /img { alias )" +
                       www + R"(/img.png; types {} default_type image/png; }
    location = /setcookie {
      add_header Set-Cookie "sid=abc; Path=/";
      add_header Set-Cookie "big=1; Max-Age=99999999999";
      default_type application/json;
      return 200 '{"ok":true}';
    }
    location = /to2 { return 302 http://127.0.0.2:@HTTP@/setcookie; }
)";
    std::ofstream(p->conf_.File("extra.conf")) << conf;
    auto svc = vl::testing::ServiceScript::Start("nginx.sh", "vl-nginx", "nginx",
                                                 {p->conf_.File("extra.conf")});
    if (!svc) {
      ADD_FAILURE() << svc.error().message();
      return nullptr;
    }
    p->svc_ = std::move(*svc);
    std::istringstream in(p->svc_->output());
    in >> p->http_ >> p->tls_ >> p->untrusted_;
    return p;
  }
  std::string URL(std::string_view path, std::string_view host = "127.0.0.1") const {
    return "http://" + std::string(host) + ":" + std::to_string(http_) + std::string(path);
  }
  std::string UntrustedURL(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(untrusted_) + std::string(path);
  }

 private:
  NginxPeer() : files_("vl-apiclient-www", 0755), conf_("vl-apiclient-conf", 0755) {}
  vl::testing::TempDir files_;
  vl::testing::TempDir conf_;
  std::unique_ptr<vl::testing::ServiceScript> svc_;
  int http_ = 0, tls_ = 0, untrusted_ = 0;
};

// A server of the test's own on a chosen loopback address.
class OwnServer {
 public:
  OwnServer(std::string host, http::Handler h) : host_(std::move(host)), server_(std::move(h)) {
    auto ln = http::Listener::Listen(host_ + ":0");
    EXPECT_TRUE(ln) << (ln ? "" : ln.error().message());
    if (!ln) return;
    ln_ = std::move(*ln);
    port_ = ln_->Port();
    thread_ = std::thread([this] { (void)server_.Serve(*ln_); });
  }
  ~OwnServer() {
    (void)server_.Shutdown(std::chrono::seconds(1));
    server_.Close();
    if (thread_.joinable()) thread_.join();
  }
  std::string URL(std::string_view path) const {
    return "http://" + host_ + ":" + std::to_string(port_) + std::string(path);
  }

 private:
  std::string host_;
  http::Server server_;
  std::unique_ptr<http::Listener> ln_;
  int port_ = 0;
  std::thread thread_;
};

// A request record for the runner.
inline json::Object Req(std::string url, std::string method = "GET") {
  json::Object o;
  o["method"] = method;
  o["url"] = url;
  return o;
}

}  // namespace vl::modules::api_client::testing
