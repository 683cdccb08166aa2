// The one HTTP layer of the engines spoken to over their REST APIs (Couchbase, DynamoDB,
// Elasticsearch, Firestore, InfluxDB), on the project's HTTP client.
//
// A RestClient holds a base URL without user information: credentials written in a URL travel
// in an Authorization header, since the transport's errors quote the URL they failed on. Calls
// run under the caller's context; an answer is read whole under a byte cap, or streamed to a
// callback that may end the transfer early. Answers outside 2xx are errors that carry their
// status (StatusOf) and the start of their body.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/http/header.h"
#include "dbclient/adapter/row_limit.h"

namespace vl::dbclient::adapter {

// The most bytes of one answer read whole (and of one streamed answer).
inline constexpr size_t kRestMaxBody = size_t{64} << 20;

struct RestRequest {
  std::string method = "GET";
  // Appended to the base URL's path as given: the caller escapes its segments and query.
  std::string path;
  std::string body;
  // Content-Type of the body; empty sends none.
  std::string content_type;
  // Headers of this request on top of the client's own.
  http::HeaderMap header;
  // Used when the context has no deadline of its own; zero means one hour.
  Duration timeout{0};
};

// A JSON body for `method` on `path`.
RestRequest JSONRequest(std::string method, std::string path, std::string json);
// An application/x-www-form-urlencoded body for `method` on `path`.
RestRequest FormRequest(std::string method, std::string path, const http::Values& form);

struct RestAnswer {
  int status = 0;
  http::HeaderMap header;
  std::string body;
};

class RestClient {
 public:
  // Turns an answer outside 2xx into the error's message; the default reads
  // "<engine> answered HTTP <status>: <body>" (the body trimmed and cut to 4 KiB).
  using ErrorText = std::function<std::string(int status, std::string_view body)>;

  RestClient() = default;

  // A client of `base_url` (http or https) for `engine` (named in messages). User information in
  // the URL becomes Basic authorization and leaves the URL; a trailing "/" of the path is
  // dropped. Fails on a URL that does not parse or is not http(s).
  static Result<RestClient> New(std::string_view engine, std::string_view base_url);

  // The base URL as requests use it (no user information).
  const std::string& base_url() const { return base_; }
  const std::string& engine() const { return engine_; }

  // Sent with every request (Authorization: Token ..., say), replacing the URL's credentials.
  void SetHeader(std::string_view key, std::string_view value) { header_.Set(key, value); }
  void SetBasicAuth(std::string_view user, std::string_view password);
  void SetErrorText(ErrorText f) { error_text_ = std::move(f); }
  // Appended to the over-cap message ("; ask for fewer hits").
  void SetTooLargeHint(std::string hint) { too_large_hint_ = std::move(hint); }
  void SetInsecureSkipVerify(bool v) { insecure_ = v; }
  // Given every address about to be dialled; an error refuses it.
  void SetAddressRule(std::function<Result<void>(const std::string&)> rule) {
    address_rule_ = std::move(rule);
  }

  // The answer read whole. Fails on transport errors (quoting the URL), on a status outside 2xx
  // and on a body beyond kRestMaxBody ("the <engine> answer is larger than 64 MiB").
  Result<RestAnswer> Call(const QueryContext& ctx, const RestRequest& r) const;

  // The body handed to `on_body` chunk by chunk as it arrives; returning false ends the transfer
  // there, which is no error. An answer outside 2xx is not streamed: it fails as in Call. More
  // than kRestMaxBody bytes fail with the over-cap message. Gives the status.
  Result<int> Stream(const QueryContext& ctx, const RestRequest& r,
                     const std::function<bool(std::string_view)>& on_body) const;

  // The message of a body beyond the cap.
  std::string TooLargeMessage() const;

 private:
  Error StatusError(int status, std::string_view body) const;

  std::string engine_;
  std::string base_;
  http::HeaderMap header_;
  ErrorText error_text_;
  std::string too_large_hint_;
  bool insecure_ = false;
  std::function<Result<void>(const std::string&)> address_rule_;
};

// The HTTP status an error of RestClient carries, or 0 for other errors (transport, cap).
int StatusOf(const Error& e);

// One path segment percent-encoded so that "/", "?", "#", "%" and everything outside the
// unreserved characters stay inside it.
std::string EscapeSegment(std::string_view s);

}  // namespace vl::dbclient::adapter
