/*
 * Connects the async client's cookie calls to the API client's jar, translating the URL on the way
 * and skipping the jar until a first cookie has been stored.
 */
#include "loadgen/cookies.h"

namespace vl::loadgen {

apicookies::URL CookieURL(const http::async::URL& url) {
  apicookies::URL out;
  out.scheme = url.scheme;
  out.host = url.host;
  out.port = std::to_string(url.port);
  out.path = url.path;
  if (auto q = url.target.find('?'); q != std::string::npos) out.query = url.target.substr(q + 1);
  out.text = url.text;
  return out;
}

UserJar::UserJar(const Clock* clock) : jar_([clock] { return clock->Now(); }) {}

std::string UserJar::Header(const http::async::URL& url) {
  std::string out;
  if (!stored_) return out;
  for (const auto& [name, value] : jar_.Cookies(CookieURL(url))) {
    if (!out.empty()) out += "; ";
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

void UserJar::Store(const http::async::URL& url, const std::vector<std::string>& lines) {
  std::vector<apicookies::Record> records;
  for (const auto& line : lines)
    if (auto rec = apicookies::ParseSetCookie(line)) records.push_back(std::move(*rec));
  // Lines that do not parse are dropped; if none is left, stored_ stays false and Header keeps its
  // short way out.
  if (records.empty()) return;
  stored_ = true;
  jar_.SetCookies(CookieURL(url), records);
}

std::optional<std::string> UserJar::Value(const http::async::URL& url, std::string_view name) {
  std::optional<std::string> found;
  if (!stored_) return found;
  // The loop does not stop at a match, so among cookies of the same name the last one listed wins.
  for (auto& [n, v] : jar_.Cookies(CookieURL(url)))
    if (n == name) found = std::move(v);
  return found;
}

}  // namespace vl::loadgen
