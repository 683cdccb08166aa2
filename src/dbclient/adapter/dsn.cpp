#include "dbclient/adapter/dsn.h"

#include <algorithm>
#include <map>
#include <vector>

#include "base/strings.h"
#include "base/url_password.h"

namespace vl::dbclient::adapter {

// One reading of where a connection string keeps its secrets serves every view of it (the
// monitor's names, the settings' answers, this client's), so no form is hidden in one and shown
// in another.
std::string RedactDSN(std::string_view dsn) {
  return HideConnectionPassword(TrimSpace(dsn), kMask);
}

std::string KeepStoredSecrets(std::string_view incoming, std::string_view stored) {
  std::string s(TrimSpace(incoming));
  std::string old(TrimSpace(stored));
  std::map<std::string, std::string> secrets;
  for (const auto& sp : ConnectionSecrets(old)) {
    secrets.emplace(sp.key, old.substr(sp.begin, sp.end - sp.begin));
  }
  auto spans = ConnectionSecrets(s);
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    std::string_view text = std::string_view(s).substr(it->begin, it->end - it->begin);
    // User information read to its last "@" may begin with the mask and an "@": a driver that
    // ends the password at the first "@" reads the mask alone, and it asks for the stored one.
    size_t masked = text == kMask ? text.size() : 0;
    if (it->key == kUserInfoPassword && text.starts_with(std::string(kMask) + "@")) {
      masked = kMask.size();
    }
    if (masked == 0) continue;
    auto found = secrets.find(it->key);
    if (found != secrets.end()) s.replace(it->begin, masked, found->second);
  }
  return s;
}

namespace {

// The characters that end a key=value value in connection strings and queries.
bool EndsValue(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ';' || c == '&' || c == ',' ||
         c == ')' || c == '"' || c == '\'';
}

// Whether the occurrence [at, at + n) of the secret stands as a whole value.
bool WholeValue(std::string_view s, size_t at, size_t n) {
  const char before = at > 0 ? s[at - 1] : '\0';
  const bool at_end = at + n >= s.size();
  const char after = at_end ? '\0' : s[at + n];
  // URL user info: scheme://user:secret@host
  if (before == ':' && after == '@') return true;
  // key=value
  if (before == '=' && (at_end || EndsValue(after))) return true;
  // A quoted value, JSON strings among them.
  if ((before == '"' || before == '\'') && after == before) return true;
  // A header's value: "Name: secret" to the end of the line.
  if (at_end || after == '\r' || after == '\n') {
    size_t p = at;
    while (p > 0 && (s[p - 1] == ' ' || s[p - 1] == '\t')) p--;
    if (p < at && p > 0 && s[p - 1] == ':') return true;
  }
  return false;
}

}  // namespace

std::string MaskSecret(std::string_view text, std::string_view secret, std::string_view mask) {
  if (secret.empty()) return std::string(text);
  const bool anywhere = secret.size() >= 4;
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t at = text.find(secret, i);
    if (at == std::string_view::npos) break;
    out.append(text.substr(i, at - i));
    if (anywhere || WholeValue(text, at, secret.size())) {
      out.append(mask);
      i = at + secret.size();
    } else {
      out.push_back(text[at]);
      i = at + 1;
    }
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

}  // namespace vl::dbclient::adapter
