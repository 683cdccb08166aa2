/*
 * Turns the database client's generic calls into CQL statements and their rows into the client's
 * own types. Connect parses the connection string, opens one session and remembers its keyspace.
 * Later calls go through session(), which yields that session or the reason there is none, so
 * Connect has to succeed first. Metadata calls split an object name into keyspace and table, bind
 * both to a system_schema query through queryRows, and hand the rows to free functions that sort
 * and label them without touching the network. Statements that need a table name in their text get
 * it quoted by qualifiedName. Static initialization registers the adapter and its catalog entry.
 */
#include "dbclient/adapter/cassandra.h"

#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "base/strings.h"
#include "dbclient/adapter/dsn.h"
#include "dbclient/adapter/mongo.h"
#include "dbclient/adapter/registry.h"
#include "dbclient/adapter/sql_script.h"

namespace vl::dbclient::adapter {

namespace {

constexpr std::string_view kScheme = "cassandra://";
constexpr std::string_view kClientClosed = "client is closed";
constexpr std::string_view kNoKeyspace = "no keyspace selected";
constexpr uint16_t kDefaultPort = 9042;
constexpr int kPreviewDefault = 100;
constexpr int kPreviewMax = 1000;

// "%XX" escapes must be whole, as a URL parser insists.
Result<std::string> URLDecode(std::string_view conn, std::string_view part) {
  // Checked before decoding so that a broken escape is reported instead of passed on. The error
  // quotes at most three bytes from the percent sign, so "sh%zzop" names "%zz" and a string ending
  // in "%4" names "%4". The connection string goes through RedactDSN because it may hold a
  // password.
  for (size_t i = 0; i < part.size(); ++i) {
    if (part[i] != '%') continue;
    if (i + 2 >= part.size() || HexDigit(part[i + 1]) < 0 || HexDigit(part[i + 2]) < 0) {
      return Fail(Sprintf("parse %q: invalid URL escape %q", RedactDSN(conn),
                          part.substr(i, std::min<size_t>(3, part.size() - i))));
    }
  }
  return PercentDecode(part);
}

// Reads "host", "host:port", "[v6]" or "[v6]:port". The port stays at 9042 when none is given or
// nothing follows the colon. Errors quote the redacted connection string, never the raw one.
Result<cql::HostPort> ParseHost(std::string_view conn, std::string_view text) {
  cql::HostPort hp;
  hp.port = kDefaultPort;
  std::string_view host = text, port;
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close == std::string_view::npos) {
      return Fail(Sprintf("parse %q: missing ']' in host", RedactDSN(conn)));
    }
    // The brackets are dropped, so "[::1]:9100" gives host "::1" and port 9100.
    host = text.substr(1, close - 1);
    std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) {
        return Fail(Sprintf("parse %q: invalid port %q after host", RedactDSN(conn), after));
      }
      port = after.substr(1);
    }
  } else if (size_t colon = text.find(':'); colon != std::string_view::npos &&
                                            text.find(':', colon + 1) == std::string_view::npos) {
    // Only text with exactly one colon is split here. A bare IPv6 address such as "::1" has
    // several, so it stays whole and takes the default port.
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '?' || c == '#' || c == '@') {
      return Fail(Sprintf("parse %q: invalid character %q in host name", RedactDSN(conn),
                          std::string(1, c)));
    }
  }
  if (!port.empty()) {
    // IsDigits comes first so that signs and spaces are refused. Parsing into 32 bits lets 99999
    // be read and then fail the range check, rather than wrap when narrowed to 16 bits.
    auto n = IsDigits(port) ? ParseNumber<uint32_t>(port) : std::nullopt;
    if (!n || *n == 0 || *n > 65535) {
      return Fail(Sprintf("parse %q: invalid port %q after host", RedactDSN(conn),
                          ":" + std::string(port)));
    }
    hp.port = static_cast<uint16_t>(*n);
  }
  hp.host = std::string(host);
  return hp;
}

// Keeps the seeds in the order written. Blank pieces are skipped, so "h1,,h2" gives two hosts,
// while a list with nothing but blanks is an error. One bad host fails the whole list.
Result<std::vector<cql::HostPort>> ParseHosts(std::string_view conn, std::string_view list) {
  std::vector<cql::HostPort> hosts;
  for (const std::string& piece : Split(list, ",")) {
    std::string_view h = TrimSpace(piece);
    if (h.empty()) continue;
    auto hp = ParseHost(conn, h);
    if (!hp) return Fail(hp.error());
    hosts.push_back(std::move(*hp));
  }
  if (hosts.empty()) return Fail("no hosts to connect to");
  return hosts;
}

// A missing column and a value that is not text both give "", which the callers that read names
// take as a reason to skip the row.
std::string TextOf(const Row& row, std::string_view key) {
  auto it = row.find(key);
  if (it == row.end() || it->second.kind() != Value::Kind::kText) return "";
  return it->second.as_text();
}

int64_t IntOf(const Row& row, std::string_view key) {
  auto it = row.find(key);
  if (it == row.end()) return 0;
  if (it->second.kind() == Value::Kind::kInt) return it->second.as_int();
  if (it->second.kind() == Value::Kind::kUint) return static_cast<int64_t>(it->second.as_uint());
  return 0;
}

// The order of column groups in a listing. Ranks below 2 form the primary key, and
// cassandraColumnsFromRows relies on that, so a new kind must not be slotted in under 2 unless it
// is part of the key.
int KindRank(std::string_view kind) {
  if (kind == "partition_key") return 0;
  if (kind == "clustering") return 1;
  if (kind == "static") return 2;
  return 3;
}

}  // namespace

// ---- names ----

Result<std::string> quoteCQLIdent(std::string_view ident) {
  // Doubling quotes is not enough for every name: the check refuses an empty identifier and
  // control characters such as a newline or a NUL before any quoting is done.
  if (auto ok = checkQuotableIdent(ident); !ok) return Fail(ok.error());
  return "\"" + ReplaceAll(ident, "\"", "\"\"") + "\"";
}

Result<CassandraTarget> parseCassandraConn(std::string_view conn) {
  CassandraTarget t;
  if (conn.starts_with(kScheme)) {
    std::string_view rest = conn.substr(kScheme.size());
    // The fragment and query are cut before the authority is looked for. A user or password that
    // contains '#', '?' or '/' must therefore carry it percent-escaped, or the authority ends
    // there.
    rest = rest.substr(0, rest.find('#'));
    rest = rest.substr(0, rest.find('?'));  // the query part is not read
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
    // The last '@' ends the credentials, so an unescaped '@' inside the password still works. The
    // first colon then separates user from password, which lets the password contain colons.
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at), user = info, pass;
      if (size_t colon = info.find(':'); colon != std::string_view::npos) {
        user = info.substr(0, colon);
        pass = info.substr(colon + 1);
      }
      auto u = URLDecode(conn, user);
      if (!u) return Fail(u.error());
      auto p = URLDecode(conn, pass);
      if (!p) return Fail(p.error());
      t.user = *u;
      t.password = *p;
      // A user name is what turns authentication on. With an empty one the session is opened
      // without it, even if a password was written.
      t.authenticate = !t.user.empty();
      authority = authority.substr(at + 1);
    }
    auto hosts = ParseHosts(conn, authority);
    if (!hosts) return Fail(hosts.error());
    t.hosts = std::move(*hosts);
    // Everything after the first slash is decoded as the keyspace, further slashes included. The
    // plain form below differs: it takes only the piece up to the next slash and decodes no
    // escapes.
    auto ks = URLDecode(conn, path);
    if (!ks) return Fail(ks.error());
    t.keyspace = *ks;
    return t;
  }
  // "h1,h2/shop/ignored" splits into three pieces: the first holds the seeds, the second the
  // keyspace, and the rest is dropped. This form has no place for credentials, so authenticate
  // keeps its default of false.
  auto pieces = Split(conn, "/");
  auto hosts = ParseHosts(conn, pieces[0]);
  if (!hosts) return Fail(hosts.error());
  t.hosts = std::move(*hosts);
  if (pieces.size() > 1) t.keyspace = std::string(TrimSpace(pieces[1]));
  return t;
}

Result<std::pair<std::string, std::string>> cassandraSplitTable(std::string_view keyspace,
                                                                std::string_view name) {
  if (name.empty()) return Fail("table name is empty");
  size_t dot = name.find('.');
  // A dot at either end, a second dot or a double quote makes the whole text a table name.
  // "other.t" splits into other and t, while "a.b.c" and ".t" are looked up unchanged in the
  // connection's keyspace.
  if (dot != std::string_view::npos && dot != 0 && dot + 1 != name.size() &&
      name.find('.', dot + 1) == std::string_view::npos &&
      name.find('"') == std::string_view::npos) {
    return std::pair{std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
  }
  if (keyspace.empty()) return Fail(std::string(kNoKeyspace));
  return std::pair{std::string(keyspace), std::string(name)};
}

// ---- metadata from rows ----

std::vector<Column> cassandraColumnsFromRows(const std::vector<Row>& rows) {
  struct Entry {
    Column col;
    int rank;
    int64_t position;
  };
  std::vector<Entry> entries;
  for (const Row& row : rows) {
    std::string name = TextOf(row, "column_name");
    if (name.empty()) continue;
    std::string kind = TextOf(row, "kind");
    Entry e;
    e.col.Name = name;
    auto type = row.find("type");
    e.col.Type = type == row.end() ? "" : safeTypeString(type->second);
    e.position = IntOf(row, "position");
    e.rank = KindRank(kind);
    // Ranks 0 and 1 are the partition key and clustering columns, whose values identify a row.
    // Everything else is reported as nullable.
    e.col.PrimaryKey = e.rank < 2;
    e.col.Nullable = !e.col.PrimaryKey;
    e.col.Comment = e.col.PrimaryKey ? Sprintf("%s (position %d)", kind, e.position) : kind;
    entries.push_back(std::move(e));
  }
  // Position orders the parts of a compound key. Columns that share a rank and a position fall
  // back to their names, which keeps the listing the same whatever order the rows arrived in.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.position != b.position) return a.position < b.position;
    return a.col.Name < b.col.Name;
  });
  std::vector<Column> out;
  for (auto& e : entries) out.push_back(std::move(e.col));
  return out;
}

std::string cassandraIndexTarget(const Value& options) {
  if (options.kind() != Value::Kind::kMap) return "";
  auto it = options.as_map().find("target");
  if (it == options.as_map().end()) return "";
  std::string target(TrimSpace(safeTypeString(it->second)));
  // Unwraps a function form. In "keys(m)" the parenthesis is at 4 and the size is 7, so one
  // character is taken from 5, giving "m". Quotes are stripped afterwards, so keys("Odd") gives
  // Odd.
  size_t open = target.find('(');
  if (open != std::string::npos && target.ends_with(')')) {
    target = target.substr(open + 1, target.size() - open - 2);
  }
  while (!target.empty() && target.front() == '"') target.erase(0, 1);
  while (!target.empty() && target.back() == '"') target.pop_back();
  return target;
}

std::vector<Index> cassandraIndexesFromRows(std::string_view table,
                                            const std::vector<Column>& columns,
                                            const std::vector<Row>& rows) {
  std::vector<Index> out;
  Index pk;
  // The columns arrive already sorted by cassandraColumnsFromRows, so the key lists partition
  // columns before clustering columns. Its name is made up here from the table's, as in
  // "orders_primary_key".
  for (const Column& c : columns) {
    if (c.PrimaryKey) pk.Columns.push_back(c.Name);
  }
  if (!pk.Columns.empty()) {
    pk.Name = std::string(table) + "_primary_key";
    pk.Unique = true;
    pk.Primary = true;
    out.push_back(std::move(pk));
  }
  for (const Row& row : rows) {
    Index ix;
    ix.Name = TextOf(row, "index_name");
    if (ix.Name.empty()) continue;
    auto opts = row.find("options");
    std::string target = opts == row.end() ? "" : cassandraIndexTarget(opts->second);
    // An index whose target cannot be read is still listed, just without columns.
    if (!target.empty()) ix.Columns.push_back(target);
    out.push_back(std::move(ix));
  }
  return out;
}

// ---- the adapter ----

CassandraAdapter::~CassandraAdapter() = default;

Result<cql::Session*> CassandraAdapter::session() const {
  // Tested before the pointer, because Close also empties session_ and the next check would then
  // answer "not connected". The returned pointer is borrowed: it ends with the next Close or
  // Connect.
  if (closed_) return Fail(std::string(kClientClosed));
  if (!session_) return Fail(std::string(kNotConnected));
  return session_.get();
}

Result<void> CassandraAdapter::Connect(const QueryContext& ctx, std::string_view conn) {
  // A second Connect replaces the first client, which is closed first.
  if (session_) session_->Close();
  // All state is cleared before the string is parsed. A failed Connect therefore leaves no session
  // from the earlier target, and later calls say "not connected" even if the adapter had been
  // closed.
  session_.reset();
  closed_ = false;
  keyspace_.clear();
  auto target = parseCassandraConn(conn);
  if (!target) return Fail(target.error());
  keyspace_ = target->keyspace;
  cql::Config cfg;
  cfg.hosts = target->hosts;
  cfg.keyspace = target->keyspace;
  cfg.authenticate = target->authenticate;
  cfg.user = target->user;
  cfg.password = target->password;
  cfg.connect_timeout = opts_.connect_timeout;
  cfg.request_timeout = opts_.request_timeout;
  // Asks for as many rows per page as the row cap, so a read that stops at the cap can usually be
  // served by one request.
  cfg.page_size = kRowCap;
  auto s = cql::Session::Open(ctx, std::move(cfg));
  if (!s) return Fail(s.error());
  session_ = std::move(*s);
  return Ok();
}

Result<void> CassandraAdapter::Close() {
  // Without a session nothing changes: a second Close succeeds quietly, and closing an adapter
  // that was never connected leaves it "not connected" rather than closed.
  if (session_) {
    session_->Close();
    session_.reset();
    closed_ = true;
  }
  return Ok();
}

Result<void> CassandraAdapter::Ping(const QueryContext& ctx) {
  auto s = session();
  if (!s) return Fail(s.error());
  auto r = (*s)->Query(ctx, "SELECT now() FROM system.local", {});
  if (!r) return Fail(r.error());
  return Ok();
}

Result<QueryResult> CassandraAdapter::Execute(const QueryContext& ctx, std::string_view query) {
  auto s = session();
  if (!s) return Fail(s.error());
  auto start = std::chrono::steady_clock::now();
  auto rows = cql::Rows::Run(**s, ctx, std::string(query), {});
  if (!rows) return Fail(rows.error());
  QueryResult res;
  // Columns tell a statement with a result set from one without. An empty SELECT still has columns
  // and so takes this branch, returning no message.
  if (!rows->Columns().empty()) {
    res.Columns = rows->Columns();
    const size_t limit = static_cast<size_t>(RowLimit(ctx));
    while (res.Rows.size() < limit) {
      auto row = rows->Next();
      // Next has three outcomes: a failure, the end (an empty optional) or a row. A failure on a
      // later page discards the rows already collected instead of returning part of a result.
      if (!row) return Fail(row.error());
      if (!*row) break;
      res.Rows.push_back(std::move(**row));
    }
    // Marked only when a further row is known to exist: exactly the limit is complete.
    res.Truncated = res.Rows.size() == limit && rows->MoreKnown();
  } else {
    std::string label = ddlStatement(query);
    res.Message = label.empty() ? "Query executed successfully" : label + " completed";
  }
  res.Timing = std::chrono::steady_clock::now() - start;
  return res;
}

Result<std::vector<Row>> CassandraAdapter::queryRows(const QueryContext& ctx, std::string_view cql,
                                                     std::vector<cql::Bound> values) {
  auto s = session();
  if (!s) return Fail(s.error());
  auto rows = cql::Rows::Run(**s, ctx, std::string(cql), std::move(values));
  if (!rows) return Fail(rows.error());
  // The values are already in the row forms the client service makes JSON-safe.
  std::vector<Row> out;
  // The same limit as in Execute applies to metadata reads, but a plain vector has no place to
  // mark that rows were left out.
  const size_t limit = static_cast<size_t>(RowLimit(ctx));
  while (out.size() < limit) {
    auto row = rows->Next();
    if (!row) return Fail(row.error());
    if (!*row) break;
    out.push_back(std::move(**row));
  }
  return out;
}

Result<std::string> CassandraAdapter::qualifiedName(std::string_view name) const {
  auto parts = cassandraSplitTable(keyspace_, name);
  if (!parts) return Fail(parts.error());
  auto ks = quoteCQLIdent(parts->first);
  if (!ks) return Fail(ks.error());
  auto table = quoteCQLIdent(parts->second);
  if (!table) return Fail(table.error());
  return *ks + "." + *table;
}

Result<std::vector<std::string>> CassandraAdapter::Databases(const QueryContext& ctx) {
  // Goes through Execute, so the context's row limit applies here too. No keyspace is needed,
  // which lets a connection without one find out what it can open.
  auto res = Execute(ctx, "SELECT keyspace_name FROM system_schema.keyspaces");
  if (!res) return Fail(res.error());
  std::vector<std::string> names;
  for (const Row& row : res->Rows) {
    auto it = row.find("keyspace_name");
    if (it != row.end() && it->second.kind() == Value::Kind::kText) {
      names.push_back(it->second.as_text());
    }
  }
  return names;
}

Result<std::vector<std::string>> CassandraAdapter::Tables(const QueryContext& ctx) {
  // Checked before the keyspace so that an unconnected adapter says so, instead of complaining
  // that no keyspace is selected.
  if (auto s = session(); !s) return Fail(s.error());
  if (keyspace_.empty()) return Fail(std::string(kNoKeyspace));
  auto rows = queryRows(ctx,
                        "SELECT table_name FROM system_schema.tables WHERE keyspace_name = ? "
                        "ORDER BY table_name",
                        {cql::EncodeText(keyspace_)});
  if (!rows) return Fail(rows.error());
  std::vector<std::string> names;
  for (const Row& row : *rows) {
    auto it = row.find("table_name");
    if (it != row.end() && it->second.kind() == Value::Kind::kText) {
      names.push_back(it->second.as_text());
    }
  }
  return names;
}

Result<std::vector<Column>> CassandraAdapter::Columns(const QueryContext& ctx,
                                                      std::string_view object) {
  auto parts = cassandraSplitTable(keyspace_, object);
  if (!parts) return Fail(parts.error());
  auto rows = queryRows(ctx,
                        "SELECT column_name, type, kind, position FROM system_schema.columns "
                        "WHERE keyspace_name = ? AND table_name = ?",
                        {cql::EncodeText(parts->first), cql::EncodeText(parts->second)});
  if (!rows) return Fail(rows.error());
  // An unknown table yields no rows from system_schema rather than a server error, so the missing
  // table has to be recognized here.
  if (rows->empty()) return Fail(Sprintf("no such table: %q", object));
  return cassandraColumnsFromRows(*rows);
}

Result<std::vector<Index>> CassandraAdapter::Indexes(const QueryContext& ctx,
                                                     std::string_view object) {
  auto parts = cassandraSplitTable(keyspace_, object);
  if (!parts) return Fail(parts.error());
  // Supplies the primary key, which system_schema.indexes does not list, and also reports a table
  // that does not exist before the index query is sent.
  auto cols = Columns(ctx, object);
  if (!cols) return Fail(cols.error());
  auto rows = queryRows(ctx,
                        "SELECT index_name, kind, options FROM system_schema.indexes "
                        "WHERE keyspace_name = ? AND table_name = ?",
                        {cql::EncodeText(parts->first), cql::EncodeText(parts->second)});
  if (!rows) return Fail(rows.error());
  return cassandraIndexesFromRows(parts->second, *cols, *rows);
}

Result<std::vector<Object>> CassandraAdapter::Objects(const QueryContext& ctx) {
  if (auto s = session(); !s) return Fail(s.error());
  if (keyspace_.empty()) return Fail(std::string(kNoKeyspace));
  auto tables =
      queryRows(ctx, "SELECT table_name FROM system_schema.tables WHERE keyspace_name = ?",
                {cql::EncodeText(keyspace_)});
  if (!tables) return Fail(tables.error());
  std::vector<Object> out;
  for (const Row& row : *tables) {
    std::string name = TextOf(row, "table_name");
    if (!name.empty()) out.push_back(Object{name, std::string(kind::kTable), -1, ""});
  }
  // Views are optional: a cluster without them (or without the table) still lists its tables.
  auto views = queryRows(ctx, "SELECT view_name FROM system_schema.views WHERE keyspace_name = ?",
                         {cql::EncodeText(keyspace_)});
  if (views) {
    for (const Row& row : *views) {
      std::string name = TextOf(row, "view_name");
      if (!name.empty()) out.push_back(Object{name, std::string(kind::kMaterializedView), -1, ""});
    }
  }
  // Tables and views come from two queries, so they are merged into one name order here. The -1
  // above fills the row count, which is not looked up.
  std::stable_sort(out.begin(), out.end(),
                   [](const Object& a, const Object& b) { return a.Name < b.Name; });
  return out;
}

Result<int64_t> CassandraAdapter::RowCount(const QueryContext& ctx, std::string_view object) {
  auto name = qualifiedName(object);
  if (!name) return Fail(name.error());
  auto s = session();
  if (!s) return Fail(s.error());
  // Cassandra counts by reading the table, so a large one can take long enough to meet the request
  // time-out.
  auto rows = cql::Rows::Run(**s, ctx, "SELECT COUNT(*) FROM " + *name, {});
  if (!rows) return Fail(rows.error());
  auto row = rows->Next();
  if (!row) return Fail(row.error());
  if (!*row || (*row)->empty()) return Fail("the count query returned no row");
  // The row has a single column, so its value is taken by place and the name the server gives it
  // does not matter.
  const Value& v = (*row)->begin()->second;
  if (v.kind() == Value::Kind::kInt) return v.as_int();
  return Fail(Sprintf("the count query returned %s, not a number", DebugString(v)));
}

Result<QueryResult> CassandraAdapter::Preview(const QueryContext& ctx, std::string_view object,
                                              int limit) {
  auto name = qualifiedName(object);
  if (!name) return Fail(name.error());
  // Limits below 1 become 100 and large ones are cut to 1000, so 0 asks for 100 rows and 5000 asks
  // for 1000.
  if (limit < 1) limit = kPreviewDefault;
  limit = std::min({limit, kPreviewMax, kRowCap});
  auto start = std::chrono::steady_clock::now();
  auto rows = queryRows(ctx, "SELECT * FROM " + *name + " LIMIT ?", {cql::EncodeInt(limit)});
  if (!rows) return Fail(rows.error());
  QueryResult res;
  std::vector<std::string> cols;
  // Column names come from the first row when there is one, which saves a metadata query. An empty
  // table falls back to Columns and its key-first order. If that lookup fails, the preview still
  // succeeds with no columns.
  if (!rows->empty()) {
    for (const auto& [k, v] : rows->front()) cols.push_back(k);  // a map: byte order already
  } else if (auto c = Columns(ctx, object)) {
    for (const Column& col : *c) cols.push_back(col.Name);
  }
  res.Columns = DedupeColumns(cols);
  // Built before the rows are moved out below, since the count is read from them.
  res.Message = Sprintf("%d rows (limit %d)", rows->size(), limit);
  res.Rows = std::move(*rows);
  res.Timing = std::chrono::steady_clock::now() - start;
  return res;
}

namespace {

CatalogEntry CassandraCatalogEntry() {
  CatalogEntry e;
  e.Name = "cassandra";
  e.Label = "Cassandra";
  e.Schemes = {"cassandra"};
  e.Example = "cassandra://localhost:9042/my_keyspace";
  e.Hint = "Comma-separate hosts to seed multiple nodes. Also works for ScyllaDB.";
  e.Fields = {{"host", "Host", "text", "localhost", true},
              {"port", "Port", "number", "9042", false},
              {"user", "User", "text", "", false},
              {"password", "Password", "password", "", false},
              {"database", "Keyspace", "text", "", false}};
  return e;
}

}  // namespace

// A namespace-scope const has internal linkage by default. Declaring it extern first lets other
// translation units refer to it. The initializer runs Register first and adds the catalog entry
// only if that returned true.
extern const bool kCassandraRegistered;
const bool kCassandraRegistered =
    Register("cassandra", [] { return std::make_unique<CassandraAdapter>(); }) &&
    RegisterCatalog(CassandraCatalogEntry());

}  // namespace vl::dbclient::adapter
