// Our Neo4j client: the Bolt protocol (5.0 to 5.4, and 4.4) on the shared client stream, with
// basic authentication, auto-commit statements and records read in pages.
//
// A driver holds the server's address and credentials and at most one idle connection; it
// dials on first use, so a wrong address or password shows at the first statement. Each
// statement takes the connection for as long as its records are read and gives it back when they
// are all read or dropped. A connection whose protocol state is unknown (a failed read or write,
// a cancelled wait) is closed rather than given back.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dbclient/adapter/packstream.h"
#include "dbclient/adapter/row_value.h"
#include "dbclient/adapter/wire_stream.h"

namespace vl::dbclient::adapter {

// A node of a result as the client decodes it. On 4.4 the element ids are the numeric ids as
// text.
struct BoltNode {
  int64_t id = 0;
  std::string elementId;
  std::vector<std::string> labels;
  ValueMap props;
};
struct BoltRelationship {
  int64_t id = 0;
  std::string elementId, startElementId, endElementId;
  std::string type;
  ValueMap props;
};

// A node or relationship value, or nullopt for anything else.
std::optional<BoltNode> BoltAsNode(const packstream::Item& v, int major);
std::optional<BoltRelationship> BoltAsRelationship(const packstream::Item& v, int major);
// The bytes of one message from the chunks `read_exact` reads (a two-byte length, then that many
// bytes; an empty chunk ends the message), skipping the empty chunks servers send to keep idle
// connections alive. A message past `max` bytes fails with kBoltMessageTooLarge before its
// bytes are read.
inline constexpr std::string_view kBoltMessageTooLarge =
    "neo4j: a message from the server is larger than 256 MiB";
Result<std::string> BoltReadChunks(const std::function<Result<void>(char*, size_t)>& read_exact,
                                   size_t max);

// Any value in the client's value model: nodes, relationships and paths as maps of their parts
// (Id, ElementId, Labels, Props ...), temporal values and points as typed text or times.
Value BoltValue(const packstream::Item& v, int major);

class BoltConn;

class BoltCursor {
 public:
  ~BoltCursor();
  BoltCursor(const BoltCursor&) = delete;
  BoltCursor& operator=(const BoltCursor&) = delete;

  // The result's column names in order.
  const std::vector<std::string>& Keys() const { return keys_; }
  // Advances to the next record; false at the end or on an error (see Err). `want` is how many
  // more records the caller expects to take, used to size the next page.
  bool Next(const Context& ctx, int64_t want = 1000);
  const std::vector<packstream::Item>& Record() const { return current_; }
  // Drops the remaining records; the statement runs to its end on the server.
  void Consume(const Context& ctx);
  // The error that ended the reading, if any.
  const std::optional<Error>& Err() const { return err_; }
  // The Bolt major version the connection speaks (4 or 5).
  int Major() const { return major_; }

 private:
  friend class BoltDriver;
  BoltCursor() = default;
  void finish();
  class BoltDriver* driver_ = nullptr;
  std::unique_ptr<BoltConn> conn_;
  std::vector<std::string> keys_;
  std::deque<std::vector<packstream::Item>> buffered_;
  std::vector<packstream::Item> current_;
  bool hasMore_ = true;
  int major_ = 5;
  std::optional<Error> err_;
};

class BoltDriver {
 public:
  // `address` is "scheme://host:port": bolt and neo4j connect in the clear, bolt+s and neo4j+s
  // over TLS with the certificate checked, bolt+ssc and neo4j+ssc over TLS accepting any
  // certificate. Every neo4j scheme connects directly to the one server named (no routing).
  static Result<std::unique_ptr<BoltDriver>> New(std::string_view address, std::string user,
                                                 std::string password);
  ~BoltDriver();

  // Runs one auto-commit statement; its records are read through the cursor.
  Result<std::unique_ptr<BoltCursor>> Run(const Context& ctx, std::string_view query,
                                          const ValueMap& params = {});
  // Opens (or checks) a connection with a round trip to the server.
  Result<void> VerifyConnectivity(const Context& ctx);
  // Says goodbye on the idle connection and closes it; later calls fail.
  void Close();

  // Test seam: the connection's options (a test CA, or a shorter dial time-out).
  WireStreamOptions& StreamOptions() { return opt_; }

 private:
  friend class BoltCursor;
  BoltDriver() = default;
  Result<std::unique_ptr<BoltConn>> take(const Context& ctx);
  void giveBack(std::unique_ptr<BoltConn> c);

  std::string host_;
  uint16_t port_ = 0;
  WireStreamOptions opt_;
  std::string user_, password_;
  std::unique_ptr<BoltConn> idle_;
  bool closed_ = false;
};

}  // namespace vl::dbclient::adapter
