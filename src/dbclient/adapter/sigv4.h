// AWS Signature Version 4: the canonical request, the string to sign, the derived signing key and
// the Authorization header that AWS services (DynamoDB among them) check on every request.
//
// Pure functions over the request as it will be sent; no I/O and no clock of their own (the
// caller passes the signing time).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/timefmt.h"

namespace vl::dbclient::adapter {

struct SigV4Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;  // temporary credentials only
  bool empty() const { return AccessKeyID.empty() || SecretAccessKey.empty(); }
};

// A request about to be signed. `path` and `query` are as they go on the request line (escaped);
// `headers` holds every header that is sent, Host included, in any order and case.
struct SigV4Request {
  std::string method;
  std::string path = "/";
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// "20150830T123600Z" and "20150830" of a time, in UTC.
std::string sigv4Timestamp(Time t);
std::string sigv4Date(Time t);

// The canonical request text: method, canonical path, sorted query, lower-cased trimmed headers,
// the signed header list and the hex SHA-256 of the body, one per line.
std::string sigv4CanonicalRequest(const SigV4Request& req);
// The names of the signed headers, lower case, sorted, joined by ";".
std::string sigv4SignedHeaders(const SigV4Request& req);
// "AWS4-HMAC-SHA256\n<timestamp>\n<scope>\n<hex sha256 of the canonical request>".
std::string sigv4StringToSign(std::string_view timestamp, std::string_view scope,
                              std::string_view canonical_request);
// The raw signing key: HMAC chain over date, region, service and "aws4_request".
std::string sigv4SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                            std::string_view service);

// Signs `req` at time `when`: adds X-Amz-Date (unless present) and, for temporary credentials,
// X-Amz-Security-Token, then the Authorization header. Gives that header's value.
std::string SignSigV4(SigV4Request& req, const SigV4Credentials& creds, std::string_view region,
                      std::string_view service, Time when);

}  // namespace vl::dbclient::adapter
