// The query language of the MongoDB adapter: command documents ({ping: 1}) and shell-style calls
// (db.orders.find({status: 'open'})), parsed into their parts before anything is sent.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "dbclient/adapter/mongo.h"

namespace vl::dbclient::adapter {

// One parsed shell call.
struct mongoCall {
  std::string Collection;
  std::string Method;
  std::vector<std::string> Args;  // trimmed, empty pieces dropped
};

// db.<collection>.<method>(<args>) with nothing after the closing bracket.
Result<mongoCall> parseMongoCall(std::string_view text);

// The text up to the bracket that closes the call (quotes and nesting respected) and the text
// after it; "unbalanced brackets in the query" when none does.
Result<std::pair<std::string, std::string>> scanToClosingParen(std::string_view text);

// The top-level comma-separated pieces, trimmed, empty ones dropped.
std::vector<std::string> splitTopLevelArgs(std::string_view text);

// The argument shortened for messages: white space runs made single, cut to 60 bytes.
std::string truncateArg(std::string_view arg);

// The document read from one argument ("cannot parse %s as a document: %w").
Result<Bson> mongoDoc(std::string_view arg);

// An update must consist of operators ($set ...), never plain fields.
Result<void> requireUpdateOperators(const bson_t* update);

}  // namespace vl::dbclient::adapter
