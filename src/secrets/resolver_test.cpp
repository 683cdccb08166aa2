/*
 * Runs the resolver over plain values, environment variables, temporary files and a Vault on
 * loopback, and pins the error texts along with the results. FakeVault serves from its own thread;
 * the test fills its table with Put, resolves references against its address and can read back the
 * requests it saw. One mutex guards the table and that record, since both threads use them. The
 * Vault tests go from the checks made before any request, through replies of many shapes, to
 * requests that fail in transport.
 */
#include "secrets/resolver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/http/server.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"

namespace vl::secrets {
namespace {

using namespace std::chrono_literals;

// A small Vault on loopback: answers GET /v1/<path> from a table of bodies, with the token
// checked as the real server does.
class FakeVault {
 public:
  // Port 0 lets the system choose a free port, so the address is only known after Listen. Serve
  // can't run until the thread starts on the last line, when every member already exists.
  FakeVault() : server_([this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); }) {
    auto ln = http::Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(ln) << ln.error().message();
    // EXPECT_TRUE records the failure but goes on, so the constructor has to leave by itself
    // before it uses the listener. No thread is started then, which the destructor allows for.
    if (!ln) return;
    ln_ = std::move(*ln);
    addr_ = "http://127.0.0.1:" + std::to_string(ln_->Port());
    thread_ = std::thread([this] { (void)server_.Serve(*ln_); });
  }
  // The server is stopped first so that its thread can leave Serve, and the join follows.
  // Destroying a thread that is still joinable would end the process, and the thread uses members
  // that are about to go.
  ~FakeVault() {
    (void)server_.Shutdown(1s);
    server_.Close();
    if (thread_.joinable()) thread_.join();
  }
  // `path` is the full request path with "/v1/" in front. A second call for the same path replaces
  // the reply.
  void Put(const std::string& path, int status, const std::string& body) {
    std::lock_guard lock(mu_);
    replies_[path] = {status, body};
  }
  // Returns a copy made under the lock, so the caller can look through it while requests still
  // arrive.
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  const std::string& addr() const { return addr_; }
  static constexpr const char* kToken = "s.test-token";

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    std::lock_guard lock(mu_);
    // Recorded before the token check, so refused requests are listed too.
    seen_.push_back(r.method + " " + r.raw_path);
    // Checked ahead of the table: a wrong token gets 403 whether or not the path exists.
    if (r.header.Get("X-Vault-Token") != kToken) {
      w.WriteHeader(403);
      (void)w.Write(R"({"errors":["permission denied"]})");
      return;
    }
    // The path must match exactly as sent. A doubled slash left in the URL would end in 404, which
    // is how the slash cases below would fail.
    auto it = replies_.find(r.raw_path);
    if (it == replies_.end()) {
      w.WriteHeader(404);
      (void)w.Write(R"({"errors":[]})");
      return;
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(it->second.first);
    (void)w.Write(it->second.second);
  }

  http::Server server_;
  std::unique_ptr<http::Listener> ln_;
  std::string addr_;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> replies_;
  std::vector<std::string> seen_;
};

using vl::testing::ScopedEnv;
using vl::testing::TempDir;

TEST(Resolve, PlainValuesAndPrefixes) {
  Resolver r;
  // Prefixes in another case are ordinary values, and so is the empty string. Each must come back
  // unchanged, which holds IsRef and Resolve to the same rule.
  for (std::string_view v : {"hunter2", "ENV:HOME", "File:/etc/passwd", "Vault:x#y", ""}) {
    EXPECT_FALSE(IsRef(v)) << v;
    EXPECT_EQ(*r.Resolve(v), v);
  }
  for (std::string_view v : {"env:X", "file:/x", "vault:a#b", "env:"}) EXPECT_TRUE(IsRef(v)) << v;
}

TEST(Resolve, EnvironmentVariables) {
  Resolver r;
  ScopedEnv empty("VL_TEST_SECRET_EMPTY", "");
  ScopedEnv set("VL_TEST_SECRET_SET", "p@ss");
  // A null value stands for an unset variable, as opposed to the empty one above: the first must
  // fail, the second must resolve to "".
  ScopedEnv unset("VL_TEST_SECRET_UNSET", nullptr);
  EXPECT_EQ(*r.Resolve("env:VL_TEST_SECRET_EMPTY"), "");
  EXPECT_EQ(*r.Resolve("env:VL_TEST_SECRET_SET"), "p@ss");
  EXPECT_EQ(r.Resolve("env:VL_TEST_SECRET_UNSET").error().message(),
            R"(secret env "VL_TEST_SECRET_UNSET" is not set)");
}

TEST(Resolve, Files) {
  TempDir tmp("vl-secrets");
  const std::string& dir = tmp.path();
  Resolver r;
  // Two line ends in a row, to show that all of them are removed and not just the last.
  ASSERT_TRUE(WriteFile(dir + "/crlf", "password\r\n\r\n"));
  ASSERT_TRUE(WriteFile(dir + "/spaces", "password  \t\n"));
  EXPECT_EQ(*r.Resolve("file:" + dir + "/crlf"), "password");
  EXPECT_EQ(*r.Resolve("file:" + dir + "/spaces"), "password  \t");
  auto missing = r.Resolve("file:" + dir + "/none");
  ASSERT_FALSE(missing);
  // Only the start is compared, as the rest of the message comes from the failed open.
  EXPECT_TRUE(missing.error().message().starts_with("secret file \"" + dir + "/none\": open "))
      << missing.error().message();
}

// A reference reads what a key or password can hold and no more: a device without end is
// refused after the bound, not read into memory.
TEST(Resolve, FilesAreReadUpToTheBound) {
  TempDir tmp("vl-secrets");
  const std::string& dir = tmp.path();
  Resolver r;
  // 65536 bytes just fit and 65537 are one too many, so the two files sit on either side of the
  // bound.
  ASSERT_TRUE(WriteFile(dir + "/full", std::string(kFileLimit, 'k')));
  ASSERT_TRUE(WriteFile(dir + "/over", std::string(kFileLimit + 1, 'k')));
  auto full = r.Resolve("file:" + dir + "/full");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->size(), kFileLimit);
  for (const std::string& ref : {"file:" + dir + "/over", std::string("file:/dev/zero")}) {
    auto refused = r.Resolve(ref);
    ASSERT_FALSE(refused) << ref;
    EXPECT_EQ(refused.error().message(), ref + ": larger than 64 KiB, not a key");
  }
}

TEST(Vault, ReferenceFormAndSettings) {
  Resolver r;
  // Each step repairs one fault and meets the next, which pins the order of the checks: the form
  // of the reference, then the address, then the token.
  EXPECT_EQ(r.Resolve("vault:secret/app").error().message(),
            R"(vault ref must be path#key, got "secret/app")");
  EXPECT_EQ(r.Resolve("vault:secret/app#").error().message(),
            R"(vault ref must be path#key, got "secret/app#")");
  EXPECT_EQ(r.Resolve("vault:secret/app#k").error().message(),
            "vault address not configured (set VAULT_ADDR)");
  // Any text that isn't empty will do here, because the missing token is reported before a
  // connection is tried.
  r.VaultAddr = "http://127.0.0.1:1";
  EXPECT_EQ(r.Resolve("vault:secret/app#k").error().message(),
            "vault token not configured (set VAULT_TOKEN)");

  ScopedEnv addr("VAULT_ADDR", "http://vault.example:8200");
  ScopedEnv token("VAULT_TOKEN", "tok");
  // New reads the variables when it is called, so they have to be set before this line.
  Resolver from_env = New();
  EXPECT_EQ(from_env.VaultAddr, "http://vault.example:8200");
  EXPECT_EQ(from_env.VaultToken, "tok");
}

TEST(Vault, KeyValueVersionOneAndTwo) {
  FakeVault vault;
  // Version 1 layout: the fields sit directly under "data", one for each kind of value that
  // FieldText turns into text.
  vault.Put("/v1/kv1/app", 200,
            R"({"request_id":"x","lease_duration":2764800,"data":{"password":"v1-pw","port":8080,)"
            R"("big":1000000,"small":0.00001,"ratio":0.5,"on":true,"list":[1,"a"],)"
            R"("obj":{"b":2,"a":"x"},"none":null}})");
  // Version 2 layout: the fields sit under "data.data". One key contains "#" to test where the
  // reference is cut.
  vault.Put("/v1/secret/data/app", 200,
            R"({"data":{"data":{"password":"v2-pw","a#b":"hash"},)"
            R"("metadata":{"version":3}}})");
  vault.Put("/v1/secret/data/mixed", 200, R"({"data":{"data":{"x":"1"},"outer":"found"}})");
  vault.Put("/v1/bad/json", 200, "<html>");
  // The number is too large for a double, so the parser refuses the reply although its syntax is
  // sound.
  vault.Put("/v1/bad/number", 200, R"({"data":{"data":{"pin":7e999999}}})");
  // A complete document with text after it must fail as a whole, even though the password could be
  // read from its front part.
  vault.Put("/v1/bad/tail", 200, R"({"data":{"data":{"password":"pw"}}}Zq)");
  // This reply and the next are valid JSON of the wrong shape, so they get past the parser and
  // fail at the checks for an object.
  vault.Put("/v1/bad/shape", 200, R"({"data":{"data":"a string"}})");
  vault.Put("/v1/bad/array", 200, R"([1,2])");

  Resolver r;
  // The extra slashes on the address, together with "///kv1/app" among the cases, test both sides
  // of the join.
  r.VaultAddr = vault.addr() + "//";
  r.VaultToken = FakeVault::kToken;
  struct Case {
    std::string ref;
    std::string want;
  };
  const Case ok[] = {
      {"vault:kv1/app#password", "v1-pw"},
      {"vault:///kv1/app#password", "v1-pw"},  // no doubled slashes
      {"vault:kv1/app#port", "8080"},
      {"vault:kv1/app#big", "1e+06"},
      {"vault:kv1/app#small", "1e-05"},
      {"vault:kv1/app#ratio", "0.5"},
      {"vault:kv1/app#on", "true"},
      {"vault:kv1/app#list", "[1 a]"},
      {"vault:kv1/app#obj", "map[a:x b:2]"},
      {"vault:kv1/app#none", "<nil>"},
      {"vault:secret/data/app#password", "v2-pw"},
      {"vault:secret/data/app#a#b", "hash"},  // cut at the first "#"
      {"vault:secret/data/mixed#outer", "found"},
  };
  for (const auto& c : ok) {
    auto v = r.Resolve(c.ref);
    ASSERT_TRUE(v) << c.ref << ": " << v.error().message();
    EXPECT_EQ(*v, c.want) << c.ref;
  }
  // Entry 1 belongs to the second case, the one with leading slashes, so this shows the path as it
  // was really sent.
  EXPECT_EQ(vault.Paths()[1], "GET /v1/kv1/app");

  // A missing key and a missing path are told apart: the first is found out from a good reply, the
  // second from the 404.
  EXPECT_EQ(r.Resolve("vault:secret/data/app#nope").error().message(),
            R"(vault secret "secret/data/app" has no key "nope")");
  EXPECT_EQ(r.Resolve("vault:secret/data/missing#k").error().message(),
            "vault returned 404 for secret/data/missing");
  for (const char* ref : {"vault:bad/shape#k", "vault:bad/array#k"}) {
    auto e = r.Resolve(ref);
    ASSERT_FALSE(e) << ref;
    EXPECT_TRUE(e.error().message().starts_with("vault parse: ")) << e.error().message();
  }
  // A reply that does not decode is not quoted: its numbers and characters are the secret's.
  for (const char* ref : {"vault:bad/json#k", "vault:bad/number#pin", "vault:bad/tail#password"}) {
    auto e = r.Resolve(ref);
    ASSERT_FALSE(e) << ref;
    EXPECT_EQ(e.error().message(), "vault parse: the reply is not valid JSON") << ref;
  }

  // The copy keeps the address and changes only the token. The "permission denied" in the reply's
  // body must not show up in the message.
  Resolver wrong = r;
  wrong.VaultToken = "s.other";
  EXPECT_EQ(wrong.Resolve("vault:kv1/app#password").error().message(),
            "vault returned 403 for kv1/app");
}

TEST(Vault, TransportFailuresAndBadAddresses) {
  Resolver r;
  // Without a token the resolver would stop at its own check and never reach the transport.
  r.VaultToken = "t";
  r.Timeout = 2s;
  // A port where no server is expected, text that is no URL, and an IPv6 address with its bracket
  // left open: all three must come back under the same "vault request: " prefix.
  for (const char* addr : {"http://127.0.0.1:1", "not a url at all", "http://[::1"}) {
    r.VaultAddr = addr;
    auto e = r.Resolve("vault:kv/app#k");
    ASSERT_FALSE(e) << addr;
    EXPECT_TRUE(e.error().message().starts_with("vault request: ")) << e.error().message();
  }
}

}  // namespace
}  // namespace vl::secrets
