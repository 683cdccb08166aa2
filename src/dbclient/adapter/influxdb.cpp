/*
 * Connects the panel to an InfluxDB server through its HTTP API, with Flux as the query language.
 * Connect parses the connection string and must succeed before anything else; it sets the client,
 * org and bucket that the other methods read. Execute is the centre: it posts a query and streams
 * the annotated CSV answer into fluxCSVReader, which splits it into records, types the cells and
 * hands each row back through a callback. The listing methods and Preview only build Flux text,
 * pass names through quoteFluxString and reshape what Execute returns.
 */
#include "dbclient/adapter/influxdb.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "base/format.h"
#include "base/hash.h"
#include "base/http/curl_url.h"
#include "base/http/header.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "dbclient/adapter/registry.h"
#include "dbclient/adapter/sql_script.h"

namespace vl::dbclient::adapter {

namespace {

constexpr std::string_view kNoBucket = "bucket not specified in connection string";
constexpr std::string_view kNoMeasurement = "measurement name is empty";
constexpr std::string_view kPreviewStart = "-30d";

// Built on first use. The transparent comparator allows lookups by string_view without making a
// string.
const std::set<std::string, std::less<>>& SystemColumns() {
  static const std::set<std::string, std::less<>> s{"_start", "_stop", "_measurement",
                                                    "_field", "_time", "_value"};
  return s;
}

// The server's words for a refused query: {"code": ..., "message": ...}.
std::string ErrorBodyText(int, std::string_view body) {
  // Gives an empty string when the body is not a JSON object or has no message. Code "invalid"
  // with message "bad query" reads "invalid: bad query".
  auto v = json::Parse(TrimSpace(body));
  if (!v || !v->is_object()) return "";
  std::string code = json::GetString(*v, "code"), message = json::GetString(*v, "message");
  if (message.empty()) return "";
  return code.empty() ? message : code + ": " + message;
}

// One cell typed by its column's #datatype.
Result<Value> Typed(std::string_view type, const std::string& cell) {
  // "dateTime:RFC3339" and "dateTime:RFC3339Nano" alike.
  std::string_view base = type.substr(0, type.find(':'));
  auto bad = [&] { return Fail(Sprintf("cannot read %q as %s", cell, type)); };
  // A column without a datatype is kept as text.
  if (base == "string" || base == "tag" || base.empty()) return Value(cell);
  if (base == "long") {
    auto n = ParseNumber<int64_t>(cell);
    if (!n) return bad();
    return Value(*n);
  }
  // Parsed apart from long because values above 9223372036854775807 do not fit a signed 64-bit
  // integer.
  if (base == "unsignedLong") {
    auto n = ParseNumber<uint64_t>(cell);
    if (!n) return bad();
    return Value(*n);
  }
  if (base == "double") {
    // The non-finite spellings are matched by hand, so they do not depend on what ParseNumber
    // accepts.
    if (cell == "NaN") return Value(std::numeric_limits<double>::quiet_NaN());
    if (cell == "+Inf" || cell == "Inf") return Value(std::numeric_limits<double>::infinity());
    if (cell == "-Inf") return Value(-std::numeric_limits<double>::infinity());
    auto n = ParseNumber<double>(cell);
    if (!n) return bad();
    return Value(*n);
  }
  if (base == "boolean") {
    if (cell == "true") return Value(true);
    if (cell == "false") return Value(false);
    return bad();
  }
  if (base == "dateTime") {
    auto t = ParseRFC3339(cell);
    if (!t) return bad();
    return Value(TimeValue{*t, 0});
  }
  if (base == "duration") {
    auto d = ParseDuration(cell);
    if (!d) return bad();
    return Value(*d);
  }
  if (base == "base64Binary") {
    auto b = Base64Decode(cell);
    if (!b) return bad();
    return Value(Bytes{*b});
  }
  // A datatype not listed above is shown as its raw text instead of failing the whole query.
  return Value(cell);
}

CatalogEntry InfluxCatalogEntry() {
  CatalogEntry e;
  e.Name = "influxdb";
  e.Label = "InfluxDB";
  e.Example = "http://localhost:8086?org=my-org&bucket=my-bucket&token=my-token";
  e.Hint = "org, bucket and token are read from the query string.";
  // No scheme of its own, so no form fields: the connection string is typed whole.
  return e;
}

// Flux wants imports ahead of other statements, so the import goes in front of the call. The
// caller passes the call without its "schema." prefix.
std::string SchemaCall(std::string_view call) {
  return "import \"influxdata/influxdb/schema\" schema." + std::string(call);
}

}  // namespace

// A const at namespace scope is private to its file by default; this extern declaration makes the
// flag visible to other files. Its initializer does the registering at program start, and the
// catalog entry is added only if Register returns true.
extern const bool kInfluxDBRegistered;
const bool kInfluxDBRegistered =
    Register("influxdb", [] { return std::make_unique<InfluxDBAdapter>(); }) &&
    RegisterCatalog(InfluxCatalogEntry());

// ---- package functions ----

std::string quoteFluxString(std::string_view s) {
  // Escapes text for use inside a Flux string literal. The surrounding quotes are not added, so
  // callers write them in their templates. A name such as a"b becomes a\"b and cannot end the
  // literal early.
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s.substr(i));
    std::string_view ch = s.substr(i, n);
    i += n;
    switch (r) {
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      default:
        break;
    }
    // Remaining control characters are dropped. A name made only of them comes out empty, which is
    // why Columns and Preview test for emptiness after quoting.
    if (r < 32 || r == 127) continue;
    // The replacement rune can stand for a broken byte or be truly present in the text; comparing
    // the source bytes tells the two apart.
    if (r == 0xFFFD && ch != "\xEF\xBF\xBD") {
      out += "\xEF\xBF\xBD";  // an invalid byte
    } else {
      out += ch;
    }
  }
  // In a Flux string "${" opens an interpolated expression. This runs after the loop, since the
  // loop would double the backslash added here and leave the interpolation active.
  return ReplaceAll(out, "${", "\\${");
}

std::vector<Column> influxTagColumns(const std::vector<std::string>& keys) {
  std::vector<Column> out;
  for (const auto& k : keys) {
    // The server lists its own columns among the tag keys; they are not tags a user defined.
    if (SystemColumns().contains(k)) continue;
    Column c;
    c.Name = k;
    c.Type = "tag";
    c.Nullable = false;
    c.Comment = "indexed tag key";
    out.push_back(std::move(c));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Column& a, const Column& b) { return a.Name < b.Name; });
  return out;
}

std::vector<Column> influxFieldColumns(const std::vector<std::string>& keys) {
  std::vector<Column> out;
  for (const auto& k : keys) {
    Column c;
    c.Name = k;
    c.Type = "field";
    // A point need not carry every field of its measurement, so a field can be null in any row.
    c.Nullable = true;
    c.Comment = "field key";
    out.push_back(std::move(c));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Column& a, const Column& b) { return a.Name < b.Name; });
  return out;
}

// Collects the keys of all rows, because rows from different series may carry different tags. The
// four main columns lead and the rest follow in byte order: keys _field, _start, _time, _value and
// host give _time, _field, _value, _start, host.
std::vector<std::string> influxPreviewColumns(const std::vector<Row>& rows) {
  std::set<std::string, std::less<>> keys;
  for (const auto& r : rows) {
    for (const auto& [k, v] : r) keys.insert(k);
  }
  std::vector<std::string> out;
  for (std::string_view first : {"_time", "_measurement", "_field", "_value"}) {
    if (keys.contains(first)) out.emplace_back(first);
  }
  for (const auto& k : keys) {
    if (k != "_time" && k != "_measurement" && k != "_field" && k != "_value") out.push_back(k);
  }
  return out;
}

// ---- annotated CSV ----

bool fluxCSVReader::Feed(std::string_view chunk) {
  // A chunk may end anywhere, even inside a quoted cell, so text waits in pending_ until its
  // record is whole. False means stop: either error_ is set or the row callback declined a record.
  pending_.append(chunk);
  return Scan(false);
}

bool fluxCSVReader::Finish() {
  // A failure found while feeding is final; the text left behind it is not read.
  if (!error_.empty()) return false;
  return Scan(true);
}

// Consumes whole records only. An unfinished one stays in pending_ and is read again from its
// first character on the next call, so no parser state has to survive between chunks.
bool fluxCSVReader::Scan(bool at_end) {
  size_t pos = 0;
  while (pos < pending_.size()) {
    // One record: fields split at commas outside quotes, ended by a line break outside quotes.
    std::vector<std::string> cells;
    std::string cell;
    bool quoted = false, complete = false;
    size_t i = pos;
    for (; i < pending_.size(); ++i) {
      char c = pending_[i];
      if (quoted) {
        if (c == '"') {
          // With the text ending at this quote, the next chunk decides its meaning. If one chunk
          // ends in "x" and the next starts with "y", the cell is x"y; closing it too early would
          // lose the inner quote.
          if (i + 1 >= pending_.size() && !at_end) break;  // "" or the end quote: wait
          if (i + 1 < pending_.size() && pending_[i + 1] == '"') {
            cell.push_back('"');
            ++i;
          } else {
            quoted = false;
          }
        } else {
          cell.push_back(c);
        }
        continue;
      }
      if (c == '"') {
        quoted = true;
      } else if (c == ',') {
        cells.push_back(std::move(cell));
        cell.clear();
      } else if (c == '\n') {
        complete = true;
        break;
      } else if (c != '\r') {
        // Carriage returns outside quotes are skipped, so CRLF and LF both end a record. Inside
        // quotes they are kept.
        cell.push_back(c);
      }
    }
    if (!complete) {
      // In the middle of the stream an incomplete record waits for more input. At the end, the
      // last record counts even without a line break, unless nothing but carriage returns was
      // left.
      if (!at_end || i < pending_.size()) break;
      if (cells.empty() && cell.empty()) {
        pos = pending_.size();
        break;
      }
    }
    cells.push_back(std::move(cell));
    pos = complete ? i + 1 : pending_.size();
    if (!Record(std::move(cells))) {
      // The declined record is removed as well, so it would not be delivered a second time.
      pending_.erase(0, pos);
      return false;
    }
  }
  pending_.erase(0, pos);
  return true;
}

bool fluxCSVReader::Record(std::vector<std::string> cells) {
  // Scan always passes at least one cell, so cells[0] below exists. An empty line arrives as one
  // empty cell.
  bool blank =
      std::all_of(cells.begin(), cells.end(), [](const std::string& c) { return c.empty(); });
  if (blank) {
    // Between tables: the next one brings its own annotations and header.
    header_.clear();
    return true;
  }
  // Annotation rows are stored with their first cell, so that types_[i] and defaults_[i] line up
  // with header_[i]. The group annotation is recognised but its content is not used.
  if (cells[0].starts_with("#")) {
    header_.clear();
    error_table_ = false;
    if (cells[0] == "#datatype") types_ = cells;
    if (cells[0] == "#default") defaults_ = cells;
    return true;
  }
  if (header_.empty()) {
    header_ = std::move(cells);
    // A query that fails once the answer has begun can no longer change the HTTP status, so the
    // server reports it as a table with the columns error and reference.
    error_table_ = header_.size() >= 3 && header_[1] == "error" && header_[2] == "reference";
    return true;
  }
  if (error_table_) {
    error_ = cells.size() > 1 && !cells[1].empty() ? cells[1] : "influxdb query failed";
    return false;
  }
  Row row;
  std::vector<std::string> names;
  // Column 0 is reserved for annotation names and is not part of the data.
  for (size_t i = 1; i < header_.size(); ++i) {
    std::string cell = i < cells.size() ? cells[i] : "";
    // The server leaves a cell empty when it equals the column's default: with default "_result",
    // an empty cell means "_result". If the default is empty too, the value becomes null, for text
    // columns as well.
    if (cell.empty() && i < defaults_.size()) cell = defaults_[i];
    names.push_back(header_[i]);
    if (cell.empty()) {
      row[header_[i]] = Value();
      continue;
    }
    auto v = Typed(i < types_.size() ? types_[i] : "string", cell);
    if (!v) {
      error_ = Sprintf("column %q: %v", header_[i], v.error());
      return false;
    }
    row[header_[i]] = std::move(*v);
  }
  // Passes on the callback's verdict, so the consumer can end the scan and, through Feed, the
  // download.
  return on_record_(std::move(row), names);
}

// ---- the adapter ----

Result<void> InfluxDBAdapter::Connect(const QueryContext&, std::string_view conn) {
  auto u = http::curlurl::New();
  if (!u) return Fail("out of memory");
  std::string text(TrimSpace(conn));
  // With no flags set, libcurl refuses text that lacks a scheme instead of guessing one.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return Fail(Errorf("invalid influxdb dsn: %v", Error(curl_url_strerror(rc))));
  }
  std::string scheme = ToLower(http::curlurl::Part(u.get(), CURLUPART_SCHEME));
  std::string host = http::curlurl::Part(u.get(), CURLUPART_HOST);
  std::string port = http::curlurl::Part(u.get(), CURLUPART_PORT);
  http::Values q = http::ParseQuery(http::curlurl::Part(u.get(), CURLUPART_QUERY));
  // When a parameter is repeated, its first value wins.
  auto first = [&](std::string_view k) {
    const auto* all = q.All(k);
    return all != nullptr && !all->empty() ? all->front() : std::string();
  };
  std::string server = scheme + "://" + host + (port.empty() ? "" : ":" + port);
  auto c = RestClient::New("influxdb", server);
  if (!c) return Fail(Errorf("invalid influxdb dsn: %v", c.error()));
  std::string token = first("token");
  if (!token.empty()) c->SetHeader("Authorization", "Token " + token);
  c->SetErrorText(ErrorBodyText);
  // The failing returns are all above this point, so a failed Connect leaves an earlier
  // connection's org, bucket and client in place.
  org_ = first("org");
  bucket_ = first("bucket");
  client_ = std::move(*c);
  connected_ = true;
  return Ok();
}

Result<QueryResult> InfluxDBAdapter::Execute(const QueryContext& ctx, std::string_view query) {
  if (!connected_) return Fail(std::string(kNotConnected));
  auto start = std::chrono::steady_clock::now();
  const size_t limit = static_cast<size_t>(RowLimit(ctx));
  // The dialect has to match the reader: Scan splits at commas, Record expects a header row and
  // uses the datatype and default annotations, and Typed parses times as RFC 3339.
  json::Object body{
      {"query", json::String(query)},
      {"type", "flux"},
      {"dialect", json::Object{{"header", true},
                               {"delimiter", ","},
                               {"annotations", json::Array{"datatype", "group", "default"}},
                               {"dateTimeFormat", "RFC3339Nano"}}}};
  RestRequest r =
      JSONRequest("POST", "/api/v2/query?org=" + http::QueryEscape(org_), json::Write(body));
  r.header.Set("Accept", "application/csv");
  QueryResult result;
  bool first = true;
  fluxCSVReader reader([&](Row record, const std::vector<std::string>& names) {
    // The check comes before the row is stored, so a result of exactly limit rows is not marked
    // truncated. With a limit of 1000, it is record 1001 that sets the flag and stops the stream.
    if (result.Rows.size() >= limit) {
      result.Truncated = true;
      return false;
    }
    // Columns are the names in the first record. Later tables may add other keys to their rows,
    // and for this reason Preview works out its columns from the rows themselves.
    if (first) {
      result.Columns = names;
      first = false;
    }
    result.Rows.push_back(std::move(record));
    return true;
  });
  // The truncated path below depends on Stream reporting a stop requested by the callback as
  // success, not as an error.
  auto status = client_.Stream(ctx, r, [&](std::string_view chunk) { return reader.Feed(chunk); });
  if (!status) return Fail(status.error());
  // After truncation the reader may still hold unread records, and Finish would offer them to the
  // callback again. Otherwise Finish is needed for a last record without a line break, and error()
  // also covers failures met during Feed.
  if (!result.Truncated) {
    reader.Finish();
    if (!reader.error().empty()) return Fail(reader.error());
  }
  result.Timing = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  return result;
}

Result<void> InfluxDBAdapter::Ping(const QueryContext& ctx) {
  if (!connected_) return Fail(std::string(kNotConnected));
  auto a = client_.Call(ctx, RestRequest{.path = "/ready"});
  if (!a) return Fail(a.error());
  auto v = json::Parse(TrimSpace(a->body));
  // An HTTP success is not enough; the body must itself say that the server is ready.
  if (!v || json::GetString(*v, "status") != "ready") return Fail("influxdb not ready");
  return Ok();
}

Result<std::vector<std::string>> InfluxDBAdapter::texts(const QueryContext& ctx,
                                                        const std::string& flux,
                                                        std::string_view column, bool skip_empty) {
  auto r = Execute(ctx, flux);
  if (!r) return Fail(r.error());
  std::vector<std::string> out;
  for (const auto& row : r->Rows) {
    auto it = row.find(column);
    // Null cells and rows without the column are passed over, so one odd row does not fail the
    // listing.
    if (it == row.end() || it->second.kind() != Value::Kind::kText) continue;
    if (skip_empty && it->second.as_text().empty()) continue;
    out.push_back(it->second.as_text());
  }
  return out;
}

Result<std::vector<std::string>> InfluxDBAdapter::Databases(const QueryContext& ctx) {
  // Needs no bucket, so it also works for a connection string that names none. Execute checks the
  // connection.
  return texts(ctx, "buckets()", "name", false);
}

Result<void> InfluxDBAdapter::requireBucket() const {
  if (!connected_) return Fail(std::string(kNotConnected));
  if (bucket_.empty()) return Fail(std::string(kNoBucket));
  return Ok();
}

Result<std::vector<std::string>> InfluxDBAdapter::Tables(const QueryContext& ctx) {
  // The bucket is tested first and the connection only in Execute, so before Connect the answer is
  // kNoBucket.
  if (bucket_.empty()) return Fail(std::string(kNoBucket));
  return texts(ctx, SchemaCall(Sprintf("measurements(bucket: \"%s\")", quoteFluxString(bucket_))),
               "_value", false);
}

Result<std::vector<Column>> InfluxDBAdapter::Columns(const QueryContext& ctx,
                                                     std::string_view measurement) {
  if (auto ok = requireBucket(); !ok) return Fail(ok.error());
  std::string b = quoteFluxString(bucket_), m = quoteFluxString(measurement);
  if (m.empty()) return Fail(std::string(kNoMeasurement));
  auto tags = texts(
      ctx, SchemaCall(Sprintf("measurementTagKeys(bucket: \"%s\", measurement: \"%s\")", b, m)),
      "_value", true);
  auto fields = texts(
      ctx, SchemaCall(Sprintf("measurementFieldKeys(bucket: \"%s\", measurement: \"%s\")", b, m)),
      "_value", true);
  // Both queries have run by now; if both failed, the error about tags is the one returned.
  if (!tags) return Fail(tags.error());
  if (!fields) return Fail(fields.error());
  auto out = influxTagColumns(*tags);
  auto f = influxFieldColumns(*fields);
  // Tags come before fields, each group sorted by name within itself.
  out.insert(out.end(), f.begin(), f.end());
  return out;
}

Result<std::vector<Object>> InfluxDBAdapter::Objects(const QueryContext& ctx) {
  auto names = Tables(ctx);
  if (!names) return Fail(names.error());
  std::vector<Object> out;
  for (const auto& n : *names) out.push_back(Object{n, std::string(kind::kMeasurement), -1, ""});
  std::stable_sort(out.begin(), out.end(),
                   [](const Object& a, const Object& b) { return a.Name < b.Name; });
  return out;
}

Result<QueryResult> InfluxDBAdapter::Preview(const QueryContext& ctx, std::string_view measurement,
                                             int limit) {
  if (auto ok = requireBucket(); !ok) return Fail(ok.error());
  std::string m = quoteFluxString(measurement);
  if (m.empty()) return Fail(std::string(kNoMeasurement));
  // A limit of 0 or less gives 100, and 5000 is cut to 1000. A positive kRowCap can lower the size
  // further, so the query does not ask for more rows than Execute would keep.
  int size = limit <= 0 ? 100 : std::min(limit, 1000);
  if (kRowCap > 0 && kRowCap < size) size = kRowCap;
  auto start = std::chrono::steady_clock::now();
  // The bare group() merges all series into one table. Without it, sort and limit would work per
  // series, and limit(n: 100) over 20 series could return 2000 points instead of the newest 100.
  std::string flux = Sprintf(
      "from(bucket: \"%s\")\n"
      "  |> range(start: %s)\n"
      "  |> filter(fn: (r) => r._measurement == \"%s\")\n"
      "  |> group()\n"
      "  |> sort(columns: [\"_time\"], desc: true)\n"
      "  |> limit(n: %d)",
      quoteFluxString(bucket_), kPreviewStart, m, size);
  auto r = Execute(ctx, flux);
  if (!r) return Fail(r.error());
  QueryResult result;
  result.Rows = std::move(r->Rows);
  if (result.Rows.size() > static_cast<size_t>(size)) result.Rows.resize(static_cast<size_t>(size));
  // Computed after the resize, so a column appears only if a row that is returned has it.
  result.Columns = DedupeColumns(influxPreviewColumns(result.Rows));
  result.Message = Sprintf("%d points from %s (limit %d)", result.Rows.size(), kPreviewStart, size);
  result.Timing = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  return result;
}

}  // namespace vl::dbclient::adapter
