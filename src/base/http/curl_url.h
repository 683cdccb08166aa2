// libcurl's URL parser held by an owning handle, and its parts read as strings: the one place
// the URL readers of the tree (the API client's, the load engine's) take it from.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

namespace vl::http::curlurl {

struct HandleDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Handle = std::unique_ptr<CURLU, HandleDeleter>;

// A new, empty handle; null when out of memory.
inline Handle New() { return Handle(curl_url()); }

// One part of the URL set on u, or "" when it has none.
inline std::string Part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, flags) != CURLUE_OK || out == nullptr) return "";
  std::string s(out);
  curl_free(out);
  return s;
}

}  // namespace vl::http::curlurl
