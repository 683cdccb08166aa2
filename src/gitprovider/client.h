// The one HTTP client every provider sends its requests through: fixed time-outs, redirects
// followed only on the same scheme and host, the providers' dial hook on every connection, a
// 16 MiB answer cap, and error answers turned into provider errors with a readable message.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/http/header.h"
#include "base/json/json.h"
#include "gitprovider/provider.h"
#include "gitrepo/provider.h"

namespace vl::gitprovider {

// Limits of one exchange. Tests shorten them; the product uses the defaults.
struct ClientLimits {
  Duration connect = std::chrono::seconds(10);
  Duration headers = std::chrono::seconds(20);
  Duration total = std::chrono::seconds(30);
  size_t max_body = 16u << 20;
};

inline constexpr std::string_view kUserAgent = "velmora-git";

// The HTTP settings of one provider client (httpClient).
struct HTTPClient {
  bool insecure = false;
  gitrepo::DialControl dial;
  ClientLimits limits;
};
HTTPClient httpClient(bool insecure, gitrepo::DialControl dial);

// The proxy the environment names for a URL (HTTPS_PROXY or HTTP_PROXY by scheme, both
// spellings, minus NO_PROXY), or "" for none.
std::string proxyFromEnvironment(std::string_view url);

// Redirect policy: "too many redirects" once 5 requests were made; follow (true) when the new
// URL has the first request's scheme and host:port; otherwise hand the redirect back (false).
Result<bool> sameHostRedirect(std::string_view next, const std::vector<std::string>& via);

class client {
 public:
  client(std::string base, Auth auth, HTTPClient http)
      : base(std::move(base)), auth(std::move(auth)), http(std::move(http)) {}

  std::string base;
  Auth auth;
  HTTPClient http;
  std::function<void(http::HeaderMap&)> header;
  std::function<void(const http::HeaderMap&)> onResponse;
  std::string hint401;
  // The body of the last answer of status 300 or above: an error keeps only its text, and a
  // provider may return a record from inside a refusal (Bitbucket Server's existing pull request
  // in a 409).
  std::string errorBody;

  // `do` with the URL base + path. `out` receives the decoded answer; a std::string target
  // receives the raw bytes.
  template <class T>
  Result<void> Do(const Context& ctx, std::string_view method, std::string_view path,
                  const json::Value* send, T* out) {
    return DoURL(ctx, method, base + std::string(path), send, out);
  }
  Result<void> Do(const Context& ctx, std::string_view method, std::string_view path,
                  const json::Value* send = nullptr) {
    return DoURL<json::Value>(ctx, method, base + std::string(path), send, nullptr);
  }

  template <class T>
  Result<void> DoURL(const Context& ctx, std::string_view method, std::string_view url,
                     const json::Value* send, T* out) {
    auto body = exchange(ctx, method, url, send);
    if (!body) return Fail(body.error());
    if constexpr (std::is_same_v<T, std::string>) {
      if (out != nullptr) *out = std::move(*body);
    } else {
      if (out != nullptr && !body->empty()) {
        if (auto d = json::Unmarshal(*body, *out); !d) {
          return Fail(Error::WithCause(
              "unexpected answer from the provider: " + d.error().message(), d.error()));
        }
      }
    }
    return Ok();
  }

 private:
  // Sends the request, follows redirects and gives the body of an answer below 300.
  Result<std::string> exchange(const Context& ctx, std::string_view method, std::string_view url,
                               const json::Value* send);
};

// The most repositories a listing gathers.
inline constexpr size_t kRepoCap = 1000;

// Gathers a repository listing page by page: `page` appends one page to `out` and says whether
// another follows. Stops once kRepoCap repositories are in; the result is sorted by name.
Result<std::vector<RemoteRepo>> collectRepos(
    const std::function<Result<bool>(std::vector<RemoteRepo>&)>& page);

// A listing in numbered pages of 100 (GitHub, GitLab): `path` ends in "page=" and the number is
// appended. When the first page is 404 and `fallback` is set, every page is asked of `fallback`
// instead (an organisation that turns out to be a user).
template <class Item, class ToRemote>
Result<std::vector<RemoteRepo>> numberedRepoPages(const Context& ctx, client& c, std::string path,
                                                  std::string fallback, ToRemote toRemote) {
  int number = 1;
  return collectRepos([&](std::vector<RemoteRepo>& out) -> Result<bool> {
    std::vector<Item> batch;
    auto r = c.Do(ctx, "GET", path + std::to_string(number), nullptr, &batch);
    if (!r && number == 1 && !fallback.empty() && IsNotFound(r.error())) {
      path = fallback;
      batch.clear();
      r = c.Do(ctx, "GET", path + std::to_string(number), nullptr, &batch);
    }
    if (!r) return Fail(r.error());
    for (const auto& item : batch) out.push_back(toRemote(item));
    number++;
    return batch.size() >= 100;
  });
}

}  // namespace vl::gitprovider
