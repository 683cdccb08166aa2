// Reading MongoDB query arguments as users type them in the shell (unquoted keys, single quotes,
// trailing commas, regular-expression literals, ObjectId(...), ISODate(...), NumberLong(...))
// by rewriting them into Extended JSON, which is all the client library reads.
//
// Well-formed Extended JSON is read as it is and never rewritten. Dates must be given in the
// canonical {"$date": {"$numberLong": "..."}} form or through ISODate/Date: libbson would accept
// looser forms, so those are refused before it sees the text.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "dbclient/adapter/mongo.h"

namespace vl::dbclient::adapter {

// The text as a JSON string literal (base/json's, without the HTML escapes); invalid UTF-8
// becomes U+FFFD.
std::string jsonQuote(std::string_view s);

// The shell-syntax text rewritten as Extended JSON, or the scanner's error.
Result<std::string> mongoShellJSON(std::string_view text);

// A date as ISODate(...) takes it: the first of five layouts that matches, UTC unless a zone is
// given. Milliseconds, digits below them dropped, over any four-digit year.
Result<std::chrono::sys_time<std::chrono::milliseconds>> parseShellDate(std::string_view text);

// An RFC 3339 time: date, "T", time with seconds, an optional fraction, and "Z" or a numeric
// offset; in milliseconds as parseShellDate.
Result<std::chrono::sys_time<std::chrono::milliseconds>> parseRFC3339(std::string_view text);

// libbson reads {"$date": "2024-..."} and {"$date": 123}, which canonical Extended JSON refuses:
// such a "$date" outside string values is an error here.
Result<void> refuseRelaxedDates(std::string_view json);

// What an argument must read as.
enum class MongoArgKind { kDocument, kArray, kText };

// Reads the argument as Extended JSON, else as shell syntax rewritten into Extended JSON. The
// answer is a document whose only field "v" holds the value, of the kind asked for.
Result<Bson> unmarshalMongoArg(std::string_view text, MongoArgKind kind);

// The document an argument reads as.
Result<Bson> unmarshalMongoDoc(std::string_view text);
// The text an argument reads as.
Result<std::string> unmarshalMongoText(std::string_view text);

// The document held by the field "v" of a holder from unmarshalMongoArg (or an array as a
// document with keys "0", "1", ...).
Bson holderValue(const Bson& holder);

}  // namespace vl::dbclient::adapter
