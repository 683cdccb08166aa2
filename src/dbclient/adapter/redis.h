// The Redis engine of the database client ("redis" and "rediss" connection strings): command
// lines sent as one command, keys listed, counted, described and previewed by their type, and
// grid edits of a key's entries.
//
// The adapter holds a pooled client (redis_client.h) shared by its calls. Connect and Close are
// ordered by the client service; other calls may run at the same time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dbclient/adapter/adapter.h"
#include "dbclient/adapter/redis_client.h"

namespace vl::dbclient::adapter {

// The words of a command line (comments already removed): white space separates words outside
// quotes; ' and " quote (the other mark is plain inside); no escapes; empty words are dropped.
std::vector<std::string> parseRedisCommand(std::string_view text);

// The preview plan of a key type: its name and columns; "key does not exist" for "none" and
// ErrNotSupported-wrapped "redis type %q" for a type without one.
struct RedisPreviewPlan {
  std::string name;
  std::vector<std::string> columns;
};
Result<RedisPreviewPlan> redisPreviewPlanFor(std::string_view keyType);

// "key does not exist" (-2), "no expiry" (-1), "unknown ttl" (other negatives), else
// "ttl 1m30s" style.
std::string redisTTLNote(int64_t seconds);

// The result grid of a reply, rows not cut (the client service applies the row limit).
QueryResult redisReplyResult(const RedisReply& r);
// One reply element as a row value: nested arrays as lists, maps as maps, nil as null.
Value redisReplyValue(const RedisReply& r);

// A cell value as the text Redis stores; "a redis value is text; %T cannot be written as one"
// for lists and maps.
Result<std::string> redisString(const Value& v);

class RedisAdapter : public Adapter,
                     public ObjectLister,
                     public ColumnLister,
                     public RowCounter,
                     public Previewer,
                     public RowWriter,
                     public ObjectDropper,
                     public GridOnlyWriter {
 public:
  RedisAdapter() = default;
  ~RedisAdapter() override;
  RedisAdapter(const RedisAdapter&) = delete;
  RedisAdapter& operator=(const RedisAdapter&) = delete;

  Result<void> Close() override;
  Result<void> Connect(const QueryContext& ctx, std::string_view conn) override;
  Result<std::vector<std::string>> Databases(const QueryContext& ctx) override;
  Result<QueryResult> Execute(const QueryContext& ctx, std::string_view query) override;
  std::string Name() const override { return "redis"; }
  Result<void> Ping(const QueryContext& ctx) override;
  Result<std::vector<std::string>> Tables(const QueryContext& ctx) override;

  Result<std::vector<Object>> Objects(const QueryContext& ctx) override;
  Result<std::vector<Column>> Columns(const QueryContext& ctx, std::string_view key) override;
  Result<int64_t> RowCount(const QueryContext& ctx, std::string_view key) override;
  Result<QueryResult> Preview(const QueryContext& ctx, std::string_view key, int limit) override;

  // Grid edits in a safe order; the edits applied before a failure stay applied.
  Result<int> ApplyRowEdits(const QueryContext& ctx, const std::vector<RowEdit>& edits) override;
  // The same, giving the number applied before a failure along with it.
  int applyRowEdits(const QueryContext& ctx, const std::vector<RowEdit>& edits,
                    std::optional<Error>* failure);
  Result<void> DropObject(const QueryContext& ctx, std::string_view key, bool ifExists) override;
  void RowWriteIsGridOnly() const override {}

  // The batch in apply order: grouped by key in order of first appearance; a list key's group
  // with deletes as updates, inserts, then deletes from the highest position down.
  std::vector<RowEdit> inApplyOrder(const QueryContext& ctx, const std::vector<RowEdit>& edits);

 private:
  Result<std::shared_ptr<RedisClient>> requireClient() const;
  Result<std::vector<std::string>> scanKeys(const QueryContext& ctx, RedisClient& c);
  Result<int> applyRedisEdit(const QueryContext& ctx, RedisClient& c, const RowEdit& e);
  Result<int> editRedisString(const QueryContext& ctx, RedisClient& c, const RowEdit& e);
  Result<int> editRedisHash(const QueryContext& ctx, RedisClient& c, const RowEdit& e);
  Result<int> editRedisList(const QueryContext& ctx, RedisClient& c, const RowEdit& e);
  Result<int> editRedisSet(const QueryContext& ctx, RedisClient& c, const RowEdit& e);
  Result<int> editRedisZSet(const QueryContext& ctx, RedisClient& c, const RowEdit& e);
  Result<int> editRedisStream(const QueryContext& ctx, RedisClient& c, const RowEdit& e);
  Result<int64_t> redisDel(const QueryContext& ctx, RedisClient& c, std::string_view key);

  std::shared_ptr<RedisClient> client_;
  bool closed_ = false;
};

// Readers of grid cells for edits.
Result<std::string> redisEditKey(const ValueMap& m, std::string_view column);
Result<std::string> redisEditValue(const ValueMap& m, std::string_view column);
std::optional<std::string> redisOptionalString(const ValueMap& m, std::string_view column);
Result<double> redisEditScore(const ValueMap& values);
Result<int64_t> redisEditIndex(const ValueMap& key);
// The error says the server does not know the command.
bool redisUnknownCommand(const Error& e);
// Edits of one list key in list order: updates, inserts, then deletes from the highest position.
std::vector<RowEdit> listApplyOrder(const std::vector<RowEdit>& edits);

}  // namespace vl::dbclient::adapter
