// An incoming HTTP request as handlers see it.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>

#include "base/context.h"
#include "base/error.h"
#include "base/http/header.h"

namespace vl::http {

// A request body: Read fills up to n bytes and returns how many (0 at the end).
class Body {
 public:
  virtual ~Body() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// The error a body reader returns once a size limit is passed.
const Error& ErrBodyTooLarge();  // "http: request body too large"

class Request {
 public:
  std::string method;     // "GET"
  std::string target;     // the raw request target, "/a/b?x=1"
  std::string path;       // decoded path, "/a/b"
  std::string raw_path;   // path as sent, still escaped
  std::string raw_query;  // "x=1"
  int proto_minor = 1;    // HTTP/1.x
  HeaderMap header;
  std::string host;         // the Host header (or the target's authority)
  std::string remote_addr;  // "ip:port" of the TCP peer
  bool tls = false;
  int64_t content_length = -1;  // -1 when unknown
  Context ctx = Context::Background();

  // Query parameters (parsed once, on first use).
  const Values& Query() const;
  // The first cookie with this name, if any.
  std::optional<std::string> CookieValue(std::string_view name) const;

  // Reads the body; after the limit of a MaxBytes wrapper it fails with ErrBodyTooLarge().
  Result<size_t> Read(char* buf, size_t n);
  // Reads the whole body (up to `limit` bytes, then ErrBodyTooLarge()).
  Result<std::string> ReadAll(size_t limit);
  Body* body() { return body_.get(); }
  // Takes the body away (a reader that must consume it elsewhere); the request has none after.
  std::unique_ptr<Body> TakeBody() { return std::move(body_); }
  void SetBody(std::unique_ptr<Body> b) { body_ = std::move(b); }
  // Replaces the body by one that delivers at most `limit` bytes and marks the connection to
  // be closed after the reply once more is read.
  void LimitBody(int64_t limit);
  // Set by the body limit: the server closes the connection after answering.
  bool close_after = false;

  // A body larger than the server reads ahead is held: until AdmitBody, every read of it fails
  // with ErrBodyTooLarge() and marks the connection to be closed, so a caller nobody has
  // authenticated cannot keep a worker busy sending slowly. The gate admits it once it has
  // accepted the caller. HoldBody wraps the current body.
  void HoldBody();
  void AdmitBody() { body_admitted_ = true; }
  bool BodyAdmitted() const { return body_admitted_; }

  // Values of "{name}" pattern segments, set by the route table.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string_view value);

  // Empties the request for the next one on its connection: every field but the context (which
  // the next request's replaces) as a new request has it, the strings and the header table
  // keeping their room.
  void Clear();

  // Typed values that travel with the request through middleware (the signed-in user, the
  // workspace ...). One slot per type.
  template <class T>
  void SetValue(std::shared_ptr<T> v) {
    values_[std::type_index(typeid(T))] = std::move(v);
  }
  template <class T>
  std::shared_ptr<T> GetValue() const {
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  std::unique_ptr<Body> body_;
  bool body_admitted_ = false;
  mutable std::optional<Values> query_;
  std::map<std::string, std::string, std::less<>> path_values_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

// The request path of a raw (still escaped) path, decoded once for the route table, the gate and
// the file server alike. An escaped separator ("%2F", "%5C", in either case) could make a
// segment that the route table sees as one name reach a file server as two, so it is refused,
// and so are a backslash and a separator escaped twice ("%252F", which a second decoding
// anywhere would turn into one). Nullopt when the path is refused or badly escaped.
std::optional<std::string> DecodeRequestPath(std::string_view raw);
// The same, written over `out`; false when the path is refused or badly escaped.
bool DecodeRequestPathInto(std::string_view raw, std::string& out);

// A body made of a fixed text; for tests and for requests built in-process.
std::unique_ptr<Body> StringBody(std::string data);

// A request built in-process (tests, internal calls): target may carry a query.
std::unique_ptr<Request> NewRequest(std::string method, std::string target, std::string body = "");

}  // namespace vl::http
