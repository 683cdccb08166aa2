// A client of the Cassandra native protocol v4 over our client stream: STARTUP with CQL 3.0.0,
// SASL PLAIN authentication, QUERY with bound values at QUORUM, paging and client timestamps.
//
// The seeds are tried in order and the first that answers serves every request; there is no
// peer discovery. The session owns one connection and sends one request at a time on it (a
// mutex orders concurrent callers); a connection that failed is dialled again, seeds in order,
// by the next request. Every request is bound by the caller's Context and by the request
// time-out, whichever ends first.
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
#include "base/duration.h"
#include "base/error.h"
#include "dbclient/adapter/cql_codec.h"
#include "dbclient/adapter/row_value.h"

namespace vl::dbclient::adapter {
class WireStream;
}

namespace vl::dbclient::adapter::cql {

struct HostPort {
  std::string host;
  uint16_t port = 9042;
  bool operator==(const HostPort&) const = default;
};

struct Config {
  std::vector<HostPort> hosts;  // seeds, tried in order
  std::string keyspace;         // USE'd on every new connection when not empty
  bool authenticate = false;    // SASL PLAIN with user and password
  std::string user, password;
  Duration connect_timeout = std::chrono::seconds(11);
  Duration request_timeout = std::chrono::seconds(11);
  int page_size = 5000;
  // After a schema change, how long to wait for every node the coordinator knows to report
  // the same schema version, and how often to look.
  Duration schema_agreement_timeout = std::chrono::seconds(60);
  Duration schema_agreement_interval = std::chrono::milliseconds(200);
};

// One bound value in the byte form of its marker's type (EncodeText, EncodeInt), or null.
using Bound = std::optional<std::string>;

class Session {
 public:
  // Connects to the first seed that completes the handshake; with none, the error of each
  // ("h:9042: <cause>", joined by "; ").
  static Result<std::unique_ptr<Session>> Open(const Context& ctx, Config cfg);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // One page of a query; `paging_state` asks for the page after the one that gave it.
  Result<ResultBody> Query(const Context& ctx, std::string_view cql,
                           const std::vector<Bound>& values,
                           const std::optional<std::string>& paging_state = std::nullopt);
  // Waits until system.local and system.peers name one schema version, or the agreement
  // time-out passes ("schema versions still differ after %v: %v").
  Result<void> AwaitSchemaAgreement(const Context& ctx);
  // Ends the connection; later requests fail with "client is closed".
  void Close();

  const Config& config() const { return cfg_; }

 private:
  explicit Session(Config cfg);
  class Conn;
  Result<std::unique_ptr<Conn>> dialAny(const Context& ctx);
  int64_t nextTimestamp();

  Config cfg_;
  std::mutex mu_;
  std::unique_ptr<Conn> conn_;
  bool closed_ = false;
  int64_t lastTimestamp_ = 0;
};

// The rows of one query, one at a time, with further pages fetched as they are needed. A
// statement that changes the schema returns once the nodes agree on it (or the wait ends: the
// change itself has been made, so that only goes to the log, as drivers do).
class Rows {
 public:
  // Runs the query and reads its first page.
  static Result<Rows> Run(Session& s, const Context& ctx, std::string cql,
                          std::vector<Bound> values);
  // The result's column names in result order (empty for a statement without rows).
  const std::vector<std::string>& Columns() const { return page_.names; }
  // The result kind of the first page (cql::ResultBody::Kind).
  int32_t Kind() const { return page_.kind; }
  // The next row; nothing at the end.
  Result<std::optional<Row>> Next();
  // Whether another row is known to exist without a further request: rows left in the page
  // or a paging state.
  bool MoreKnown() const { return next_ < page_.rows.size() || page_.paging_state.has_value(); }

 private:
  Rows(Session& s, const Context& ctx, std::string cql, std::vector<Bound> values)
      : s_(&s), ctx_(ctx), cql_(std::move(cql)), values_(std::move(values)) {}
  Session* s_;
  Context ctx_;
  std::string cql_;
  std::vector<Bound> values_;
  ResultBody page_;
  size_t next_ = 0;
};

}  // namespace vl::dbclient::adapter::cql
