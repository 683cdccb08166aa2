// The route table.
//
// Patterns are "[METHOD ]/path". A path ending in "/" names a subtree (every path below it);
// any other path matches exactly. Segments "{name}" match one segment and "{name...}" the
// rest; their values reach the handler through Request::PathValue. The most specific pattern
// wins ("/" catches what nothing else claims). A path that matches only patterns of other
// methods gets 405 with "Allow"; the root of a registered subtree requested without its slash
// is redirected to the slash form with 301; unclean paths are redirected to their clean form.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"

namespace vl::http {

class ServeMux {
 public:
  ServeMux();
  ~ServeMux();
  ServeMux(const ServeMux&) = delete;
  ServeMux& operator=(const ServeMux&) = delete;

  // Registers a handler. A pattern registered twice, or one that is malformed, is refused.
  Result<void> TryHandle(std::string_view pattern, Handler h);
  // As TryHandle; a refusal is a programming error and ends the process with its message.
  void Handle(std::string_view pattern, Handler h);

  // Serves a request through the best pattern.
  void Serve(ResponseWriter& w, Request& r) const;
  // The mux as a handler (it must outlive the handler).
  Handler AsHandler() const;

  // Every registered pattern, in registration order.
  std::vector<std::string> Patterns() const;
  // Whether a pattern is registered (exactly as written, method included).
  bool Has(std::string_view pattern) const;

 private:
  struct Route;
  struct Node;
  struct Index;
  const Index& CurrentIndex() const;
  const Route* Match(const Request& r, std::string* allow,
                     std::vector<std::pair<std::string, std::string>>* vals,
                     bool* redirect_slash) const;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Route>> routes_;
  // The lookup structure, built from routes_ on the first request after a registration and
  // read without the lock. A registration after serving has begun retires the old index
  // rather than freeing it, since requests in flight may still be walking it.
  mutable std::atomic<const Index*> index_{nullptr};
  mutable std::vector<std::unique_ptr<Index>> indexes_;
};

}  // namespace vl::http
