#include "base/http/header.h"

#include <algorithm>

#include "base/strings.h"

namespace vl::http {

void CanonicalHeaderKeyInto(std::string_view key, std::string& out) {
  // Most keys come canonical already (the code's own names, what clients send): one pass finds
  // out, and then the copy is all. Keys with spaces or odd bytes are left as they are, like the
  // usual library.
  bool upper = true;
  bool canonical = true;
  for (char c : key) {
    if (c == ' ' || static_cast<unsigned char>(c) >= 0x80) {
      out.assign(key);
      return;
    }
    if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) canonical = false;
    upper = c == '-';
  }
  out.assign(key);
  if (canonical) return;
  upper = true;
  for (auto& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
}

std::string CanonicalHeaderKey(std::string_view key) {
  std::string out;
  CanonicalHeaderKeyInto(key, out);
  return out;
}

namespace {

// Most keys differ in length: that is looked at before their letters.
bool SameKey(const std::string& have, std::string_view key) {
  return have.size() == key.size() && EqualFoldASCII(have, key);
}

}  // namespace

// The map's entry of `key`; entries_.end() when it has none.
auto HeaderMap::Find(std::string_view key) -> std::vector<Entry>::iterator {
  auto end = entries_.begin() + static_cast<ptrdiff_t>(n_);
  auto it =
      std::find_if(entries_.begin(), end, [&](const auto& e) { return SameKey(e.first, key); });
  return it == end ? entries_.end() : it;
}

auto HeaderMap::Find(std::string_view key) const -> std::vector<Entry>::const_iterator {
  auto end = entries_.begin() + static_cast<ptrdiff_t>(n_);
  auto it =
      std::find_if(entries_.begin(), end, [&](const auto& e) { return SameKey(e.first, key); });
  return it == end ? entries_.end() : it;
}

std::string HeaderMap::Get(std::string_view key) const { return std::string(GetView(key)); }

std::string_view HeaderMap::GetView(std::string_view key) const {
  auto it = Find(key);
  if (it == entries_.end() || it->second.empty()) return {};
  return it->second.front();
}

std::vector<std::string> HeaderMap::Values(std::string_view key) const {
  auto it = Find(key);
  if (it == entries_.end()) return {};
  return it->second;
}

std::span<const std::string> HeaderMap::ValuesView(std::string_view key) const {
  auto it = Find(key);
  if (it == entries_.end()) return {};
  return it->second;
}

bool HeaderMap::Has(std::string_view key) const { return Find(key) != entries_.end(); }

// A new entry with one value, in the room of a removed one when there is one. Room for a
// request's or a reply's usual number of headers is taken at once, so the table does not grow
// (and move its entries) one header at a time.
void HeaderMap::AddEntry(std::string_view key, std::string_view value) {
  if (n_ < entries_.size()) {
    // Only the entries after the map's are written: `key` and `value` may be views of the map's.
    Entry& e = entries_[n_];
    auto& vs = e.second;
    if (vs.empty()) {
      vs.emplace_back(value);
    } else {
      vs.front().assign(value);
      vs.resize(1);
    }
    CanonicalHeaderKeyInto(key, e.first);
    n_++;
    return;
  }
  // Made whole before it joins the table, whose growth moves the entries the views may be of.
  std::vector<std::string> vs;
  vs.emplace_back(value);
  std::string k = CanonicalHeaderKey(key);
  if (entries_.capacity() == 0) entries_.reserve(16);
  entries_.emplace_back(std::move(k), std::move(vs));
  n_++;
}

void HeaderMap::Set(std::string_view key, std::string_view value) {
  auto it = Find(key);
  if (it == entries_.end()) {
    AddEntry(key, value);
  } else {
    // The value may be a view of one of the old values: it is copied before they go.
    auto& vs = it->second;
    if (vs.empty()) {
      vs.emplace_back(value);
    } else {
      vs.front().assign(value);
      vs.resize(1);
    }
  }
}

void HeaderMap::Add(std::string_view key, std::string_view value) {
  auto it = Find(key);
  if (it == entries_.end()) {
    AddEntry(key, value);
  } else {
    it->second.emplace_back(value);
  }
}

namespace {

// The room of a usual header is kept, not that of a rare large one: a table does not hold on to
// its largest request's memory.
void KeepUsualRoom(HeaderMap::Entry& e) {
  constexpr size_t kKeptBytes = 1024;
  auto& [k, vs] = e;
  if (vs.size() > 1) vs.resize(1);
  if (k.capacity() > kKeptBytes) std::string().swap(k);
  if (!vs.empty() && vs.front().capacity() > kKeptBytes) std::string().swap(vs.front());
}

}  // namespace

void HeaderMap::Del(std::string_view key) {
  auto it = Find(key);
  if (it == entries_.end()) return;
  // The removed entry moves behind the map's.
  std::rotate(it, it + 1, entries_.begin() + static_cast<ptrdiff_t>(n_));
  n_--;
  KeepUsualRoom(entries_[n_]);
}

void HeaderMap::Clear() {
  // Nor the room of more headers than requests usually carry.
  constexpr size_t kKeptEntries = 32;
  for (size_t i = 0; i < n_ && i < kKeptEntries; i++) KeepUsualRoom(entries_[i]);
  if (entries_.size() > kKeptEntries) entries_.resize(kKeptEntries);
  n_ = 0;
}

std::string Values::Get(std::string_view key) const {
  auto it = m_.find(key);
  if (it == m_.end() || it->second.empty()) return "";
  return it->second.front();
}

bool Values::Has(std::string_view key) const { return m_.find(key) != m_.end(); }

const std::vector<std::string>* Values::All(std::string_view key) const {
  auto it = m_.find(key);
  return it == m_.end() ? nullptr : &it->second;
}

void Values::Set(std::string_view key, std::string_view value) {
  m_[std::string(key)] = {std::string(value)};
}

void Values::Add(std::string_view key, std::string_view value) {
  m_[std::string(key)].emplace_back(value);
}

void Values::Del(std::string_view key) {
  auto it = m_.find(key);
  if (it != m_.end()) m_.erase(it);
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, vs] : m_) {
    for (const auto& v : vs) {
      if (!out.empty()) out.push_back('&');
      out += QueryEscape(k) + "=" + QueryEscape(v);
    }
  }
  return out;
}

std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int a = HexDigit(s[i + 1]);
      int b = HexDigit(s[i + 2]);
      if (a < 0 || b < 0) return std::nullopt;
      out.push_back(static_cast<char>(a << 4 | b));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Values ParseQuery(std::string_view query, std::string* err) {
  Values v;
  for (const auto& part : Split(query, "&")) {
    if (part.empty()) continue;
    if (part.find(';') != std::string::npos) {
      if (err && err->empty()) *err = "invalid semicolon separator in query";
      continue;
    }
    std::string_view key, value;
    Cut(part, "=", &key, &value);
    auto k = Unescape(key, true);
    auto val = Unescape(value, true);
    if (!k || !val) {
      if (err && err->empty()) *err = "invalid URL escape in query";
      continue;
    }
    v.Add(*k, *val);
  }
  return v;
}

static std::string Escape(std::string_view s, bool query) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~';
    if (!query &&
        (c == ':' || c == '@' || c == '&' || c == '=' || c == '+' || c == '$' || c == ',' ||
         c == ';' || c == '!' || c == '*' || c == '\'' || c == '(' || c == ')')) {
      keep = true;
    }
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && query) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) { return Escape(s, true); }
std::string PathEscape(std::string_view s) { return Escape(s, false); }

namespace {

// Calls `fn(name, value)` for each well-formed part of a Cookie header, in order, until it
// answers true: parts are split at ';', trimmed, need a name before '=', and lose one pair of
// double quotes around the value.
template <class Fn>
void EachCookie(std::string_view header, Fn&& fn) {
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view p = TrimSpace(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    std::string_view name, value;
    if (p.empty() || !Cut(p, "=", &name, &value)) continue;
    name = TrimSpace(name);
    if (name.empty()) continue;
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (fn(name, value)) return;
  }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ParseCookies(std::string_view header) {
  std::vector<std::pair<std::string, std::string>> out;
  EachCookie(header, [&](std::string_view name, std::string_view value) {
    out.emplace_back(std::string(name), std::string(value));
    return false;
  });
  return out;
}

std::optional<std::string_view> FindCookie(std::string_view header, std::string_view name) {
  // The first part of that name wins, as it does in ParseCookies' list.
  std::optional<std::string_view> found;
  EachCookie(header, [&](std::string_view k, std::string_view v) {
    if (k != name) return false;
    found = v;
    return true;
  });
  return found;
}

std::string Cookie::String() const {
  std::string s = name + "=" + value;
  if (!path.empty()) s += "; Path=" + path;
  if (!domain.empty()) s += "; Domain=" + domain;
  if (!expires.empty()) s += "; Expires=" + expires;
  if (max_age > 0)
    s += "; Max-Age=" + std::to_string(max_age);
  else if (max_age < 0)
    s += "; Max-Age=0";
  if (http_only) s += "; HttpOnly";
  if (secure) s += "; Secure";
  if (!same_site.empty()) s += "; SameSite=" + same_site;
  return s;
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

}  // namespace vl::http
