// InfluxDB 2 in Flux over its HTTP API, on our REST layer: buckets as databases, measurements
// as tables, tag and field keys as columns.
//
// The connection string is the server's URL with "org", "bucket" and "token" in its query
// ("http://host:8086?org=acme&bucket=metrics&token=..."); only scheme, host and port reach the
// client, and the token travels only in the Authorization header ("Token ..."). Queries are
// POST /api/v2/query?org=...; the annotated CSV answer is read as it arrives, typed by its
// #datatype rows, and the transfer ends one record past the limit.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dbclient/adapter/adapter.h"
#include "dbclient/adapter/rest.h"

namespace vl::dbclient::adapter {

// Escapes a text for use between the double quotes of a Flux string literal.
std::string quoteFluxString(std::string_view s);
// Tag columns (system column names dropped) and field columns, each sorted by name.
std::vector<Column> influxTagColumns(const std::vector<std::string>& keys);
std::vector<Column> influxFieldColumns(const std::vector<std::string>& keys);
// _time, _measurement, _field, _value (those present), then every other key sorted.
std::vector<std::string> influxPreviewColumns(const std::vector<Row>& rows);

// Reads annotated CSV as it arrives: every data record of every table is handed over typed by
// its table's #datatype annotation (and #default for empty cells), with the column names of
// the table's header row. An error table (columns "error" and "reference") ends the reading
// with its message.
class fluxCSVReader {
 public:
  // `names` lists the record's columns in header order. Returning false stops the reading.
  using OnRecord = std::function<bool(Row record, const std::vector<std::string>& names)>;
  explicit fluxCSVReader(OnRecord on_record) : on_record_(std::move(on_record)) {}
  // False once the reader stopped (asked to, or an error; see error()).
  bool Feed(std::string_view chunk);
  // After the whole answer: takes a last record that had no line break.
  bool Finish();
  const std::string& error() const { return error_; }

 private:
  bool Record(std::vector<std::string> cells);
  bool Scan(bool at_end);

  OnRecord on_record_;
  std::string pending_;
  std::vector<std::string> types_, defaults_, header_;
  bool error_table_ = false;
  std::string error_;
};

class InfluxDBAdapter : public Adapter, public ColumnLister, public ObjectLister, public Previewer {
 public:
  Result<void> Close() override { return Ok(); }
  Result<void> Connect(const QueryContext& ctx, std::string_view conn) override;
  Result<std::vector<std::string>> Databases(const QueryContext& ctx) override;
  Result<QueryResult> Execute(const QueryContext& ctx, std::string_view query) override;
  std::string Name() const override { return "influxdb"; }
  Result<void> Ping(const QueryContext& ctx) override;
  Result<std::vector<std::string>> Tables(const QueryContext& ctx) override;

  Result<std::vector<Column>> Columns(const QueryContext& ctx,
                                      std::string_view measurement) override;
  Result<std::vector<Object>> Objects(const QueryContext& ctx) override;
  Result<QueryResult> Preview(const QueryContext& ctx, std::string_view measurement,
                              int limit) override;

 private:
  Result<void> requireBucket() const;
  // The text values of one column of a Flux result.
  Result<std::vector<std::string>> texts(const QueryContext& ctx, const std::string& flux,
                                         std::string_view column, bool skip_empty);

  bool connected_ = false;
  std::string org_;
  std::string bucket_;
  RestClient client_;
};

}  // namespace vl::dbclient::adapter
