// A real redis-server for tests (tests/services/redis.sh): plain, with UNLINK renamed away, or
// TLS only with a test CA; and a client of ours to set up its keys.
#pragma once

#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>

#include "base/error.h"
#include "base/testing/service_script.h"
#include "dbclient/adapter/redis_client.h"

namespace vl::dbclient::adapter::testing {

class RedisServer {
 public:
  enum class Mode { kPlain, kNoUnlink, kTLS };

  static Result<std::unique_ptr<RedisServer>> Start(Mode mode = Mode::kPlain) {
    const char* m = mode == Mode::kPlain ? "plain" : mode == Mode::kNoUnlink ? "nounlink" : "tls";
    // The script stops the server by itself should this process die without the destructor.
    auto svc = vl::testing::ServiceScript::Start("redis.sh", "vl-redis", "redis-server",
                                                 {m, std::to_string(::getpid())});
    if (!svc) return std::unexpected(svc.error());
    std::unique_ptr<RedisServer> s(new RedisServer());
    s->tls_ = mode == Mode::kTLS;
    s->svc_ = std::move(*svc);
    std::istringstream in(s->svc_->output());
    if (!(in >> s->port_ >> s->password_)) return std::unexpected(s->svc_->Unexpected());
    if (s->tls_ && !(in >> s->ca_)) return std::unexpected(s->svc_->Unexpected());
    return s;
  }

  int port() const { return port_; }
  const std::string& password() const { return password_; }
  // The test CA's certificate (TLS mode only).
  const std::string& caFile() const { return ca_; }
  std::string URL(int db = 0) const {
    return std::string(tls_ ? "rediss" : "redis") + "://:" + password_ +
           "@127.0.0.1:" + std::to_string(port_) + "/" + std::to_string(db);
  }

  // A client of the server's database 0 (TLS needs the CA trusted, through SSL_CERT_FILE).
  RedisClient& client() {
    if (!client_) {
      auto o = parseRedisURL(URL());
      client_ = std::make_unique<RedisClient>(*o);
    }
    return *client_;
  }
  // Runs one command; an error reply or a failure ends up as the error.
  Result<RedisReply> Cmd(const RedisArgs& args) {
    return client().Call(vl::Context::Background(), args);
  }
  Result<std::vector<RedisReply>> Pipe(const std::vector<RedisArgs>& cmds) {
    return client().Pipeline(vl::Context::Background(), cmds);
  }

 private:
  RedisServer() = default;
  std::unique_ptr<vl::testing::ServiceScript> svc_;
  std::unique_ptr<RedisClient> client_;
  int port_ = 0;
  std::string password_;
  std::string ca_;
  bool tls_ = false;
};

}  // namespace vl::dbclient::adapter::testing
