// A small Redis client: redis:// and rediss:// URLs, hiredis's reply reader and command
// formatter over our client stream, and a pool of connections that each send AUTH and SELECT
// when they open.
//
// Connections speak RESP2 (the reader knows no RESP3 types): a command that switches a
// connection to RESP3 (HELLO 3) makes its reply unreadable, fails, and drops that connection.
// Every call is bound by the caller's Context. The client is safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vl::dbclient::adapter {

class WireStream;

// One decoded reply. RESP2 gives only nil, integers, texts (simple and bulk), errors and arrays;
// the other kinds are RESP3's, kept so that the adapter's conversion handles every reply shape.
struct RedisReply {
  enum class Kind { kNil, kInt, kText, kStatus, kError, kArray, kMap, kDouble, kBool, kBigNumber };
  Kind kind = Kind::kNil;
  int64_t integer = 0;
  double dbl = 0;
  bool boolean = false;
  std::string text;               // text, status, error, big number digits
  std::vector<RedisReply> items;  // array elements; map entries as key, value, key, value ...
  size_t dropped = 0;             // array elements past the reader's keep limit, not kept

  bool isNil() const { return kind == Kind::kNil; }
  bool isError() const { return kind == Kind::kError; }
};

// The options a redis:// or rediss:// URL gives.
struct RedisOptions {
  std::string host = "localhost";
  uint16_t port = 6379;
  std::string user;
  std::string password;
  int db = 0;
  bool tls = false;
  std::chrono::milliseconds dialTimeout{5000};
  size_t poolSize = 10;  // idle connections kept
};

// Reads redis[s]://[[user]:password@]host[:port][/db][?dial_timeout=5s&pool_size=10]. Errors
// never quote the password.
Result<RedisOptions> parseRedisURL(std::string_view url);

// The replies larger than this are refused and their connection dropped.
inline constexpr size_t kRedisMaxReply = 64u << 20;
inline constexpr std::string_view kRedisReplyTooLarge =
    "the redis reply is larger than 64 MiB; narrow the command";

// One command's arguments.
using RedisArgs = std::vector<std::string>;

class RedisConn;
struct RedisConnState;

class RedisClient {
 public:
  explicit RedisClient(RedisOptions opt);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Sends one command and gives its reply; an error reply comes back as a reply of kind
  // kError (see Call for the error form). `keep` limits how many elements of a top-level
  // array are kept (the rest are read and dropped, counted in `dropped`).
  // With `discard` the connection is closed afterwards instead of pooled (for commands that
  // change a connection's state: its database, its protocol, a subscription).
  Result<RedisReply> Do(const Context& ctx, const RedisArgs& args,
                        std::optional<size_t> keep = std::nullopt, bool discard = false);
  // Do, with an error reply turned into an Error holding the server's text.
  Result<RedisReply> Call(const Context& ctx, const RedisArgs& args);
  // Sends all commands in one exchange and gives each reply in order (error replies included).
  Result<std::vector<RedisReply>> Pipeline(const Context& ctx, const std::vector<RedisArgs>& cmds);
  // Runs fn on one connection held for the whole of it (WATCH, MULTI and EXEC need that). A
  // connection left inside WATCH or MULTI by fn is closed rather than pooled.
  Result<void> WithConn(const Context& ctx, const std::function<Result<void>(RedisConn&)>& fn);

  // Closes the pooled connections; later calls fail with "client is closed".
  void Close();

 private:
  Result<std::unique_ptr<RedisConn>> take(const Context& ctx);
  void give(std::unique_ptr<RedisConn> c);

  RedisOptions opt_;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::unique_ptr<RedisConn>> idle_;
};

// One open connection.
class RedisConn {
 public:
  RedisConn(std::unique_ptr<WireStream> s);
  ~RedisConn();
  RedisConn(const RedisConn&) = delete;
  RedisConn& operator=(const RedisConn&) = delete;

  // Sends the commands in one write and reads one reply for each.
  Result<std::vector<RedisReply>> Exchange(const Context& ctx, const std::vector<RedisArgs>& cmds,
                                           std::optional<size_t> keep = std::nullopt);
  // One command; an error reply becomes an Error.
  Result<RedisReply> Call(const Context& ctx, const RedisArgs& args);
  bool Healthy() const;
  // Whether a WATCH or MULTI may be in force (the connection must not go back to the pool).
  bool dirty = false;

 private:
  Result<RedisReply> readReply(const Context& ctx, std::optional<size_t> keep);
  void drop();

  std::unique_ptr<WireStream> stream_;
  std::unique_ptr<RedisConnState> reader_;
};

// The error of an error reply: the server's own text.
Error redisReplyError(const RedisReply& r);

// The command text hiredis's formatter makes for the arguments (RESP array of bulk strings).
std::string redisFormat(const RedisArgs& args);

// Decodes every whole reply in `bytes` with hiredis's reader; for tests of the reader wiring.
Result<std::vector<RedisReply>> redisDecodeAll(std::string_view bytes,
                                               std::optional<size_t> keep = std::nullopt);

}  // namespace vl::dbclient::adapter
