/*
 * Builds the AWS Signature Version 4 for a request in stages: the request is reduced to a
 * canonical text, its hash goes into the string to sign, and a key derived from the secret signs
 * that string. SignSigV4 runs the stages and changes the request, adding the date and token
 * headers before the canonical text is made and Authorization after it. The signed header list and
 * the header block come from the same sorted map, so they cannot disagree. The functions share no
 * mutable state.
 */
#include "dbclient/adapter/sigv4.h"

#include <algorithm>
#include <ctime>
#include <map>

#include "base/hash.h"
#include "base/strings.h"

namespace vl::dbclient::adapter {
namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// Plain ASCII ranges keep the result independent of the locale, and bytes from 0x80 up fall
// through to be escaped.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Every byte but the unreserved ones as %XX with upper-case digits; `keep_slash` for paths.
std::string uriEncode(std::string_view s, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Reading bytes as unsigned keeps the table index within 0 to 15. A "/" is 0x2F, so it becomes
  // "%2F" unless slashes are kept.
  for (unsigned char c : s) {
    if (unreserved(c) || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Query parameters decoded ("+" is a space, as forms send it) and encoded again strictly, so that
// either spelling signs alike; sorted by name, then value.
std::string canonicalQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> params;
  for (const std::string& part : Split(query, "&")) {
    // An empty query, or the gap in "a=1&&b=2", adds no parameter.
    if (part.empty()) continue;
    std::string_view k, v;
    // A bare name counts as one with an empty value: "flag" is signed as "flag=".
    if (!Cut(part, "=", &k, &v)) k = part;
    // The plus signs must be replaced before the percent decoding, or a literal plus sent as "%2B"
    // would turn into a space as well.
    auto decode = [](std::string_view x) { return PercentDecode(ReplaceAll(x, "+", " ")); };
    params.emplace_back(uriEncode(decode(k), false), uriEncode(decode(v), false));
  }
  // The encoded forms are what gets sorted, so "b=2&a=x+y" ends as "a=x%20y&b=2".
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

// Trimmed, with runs of spaces inside the value folded to one.
std::string canonicalHeaderValue(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : TrimSpace(v)) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    // A gap is written only once another character follows it, which is how a run becomes a single
    // space.
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::map<std::string, std::string> canonicalHeaders(const SigV4Request& req) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : req.headers) {
    std::string key = ToLower(TrimSpace(name));
    std::string v = canonicalHeaderValue(value);
    auto [it, fresh] = out.emplace(key, v);
    // A repeated name keeps one entry, its values joined in request order: value2, value2, value1
    // gives "value2,value2,value1".
    if (!fresh) it->second += "," + v;
  }
  return out;
}

std::string utcFormat(Time t, const char* layout) {
  std::time_t secs = static_cast<std::time_t>(UnixSeconds(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // The two layouts used here need 16 and 8 characters, well within the buffer.
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

bool hasHeader(const SigV4Request& req, std::string_view name) {
  return std::any_of(req.headers.begin(), req.headers.end(),
                     [&](const auto& h) { return EqualFoldASCII(h.first, name); });
}

}  // namespace

std::string sigv4Timestamp(Time t) { return utcFormat(t, "%Y%m%dT%H%M%SZ"); }
std::string sigv4Date(Time t) { return utcFormat(t, "%Y%m%d"); }

std::string sigv4SignedHeaders(const SigV4Request& req) {
  std::string out;
  for (const auto& [name, value] : canonicalHeaders(req)) {
    if (!out.empty()) out += ';';
    out += name;
  }
  return out;
}

std::string sigv4CanonicalRequest(const SigV4Request& req) {
  std::string out = req.method + "\n";
  // The path arrives escaped and is escaped once more, so "%20" is signed as "%2520"; an empty
  // path signs as "/".
  out += uriEncode(req.path.empty() ? "/" : req.path, true) + "\n";
  out += canonicalQuery(req.query) + "\n";
  for (const auto& [name, value] : canonicalHeaders(req)) out += name + ":" + value + "\n";
  // Each header line already ends in a newline, so this one leaves the blank line that closes the
  // header block.
  out += "\n" + sigv4SignedHeaders(req) + "\n";
  out += Sha256Hex(req.body);
  return out;
}

std::string sigv4StringToSign(std::string_view timestamp, std::string_view scope,
                              std::string_view canonical_request) {
  return std::string(kAlgorithm) + "\n" + std::string(timestamp) + "\n" + std::string(scope) +
         "\n" + Sha256Hex(canonical_request);
}

std::string sigv4SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                            std::string_view service) {
  // Each step's raw digest, not its hex form, is the key of the next.
  std::string k = HmacSha256("AWS4" + std::string(secret), date);
  k = HmacSha256(k, region);
  k = HmacSha256(k, service);
  return HmacSha256(k, "aws4_request");
}

// All headers present are signed, so the request must be complete and hold no Authorization header
// yet.
std::string SignSigV4(SigV4Request& req, const SigV4Credentials& creds, std::string_view region,
                      std::string_view service, Time when) {
  std::string timestamp = sigv4Timestamp(when);
  if (!hasHeader(req, "X-Amz-Date")) {
    req.headers.emplace_back("X-Amz-Date", timestamp);
  } else {
    // A date header already on the request overrides `when`, since the scope and the string to
    // sign must carry the time that is actually sent.
    for (const auto& [name, value] : req.headers)
      if (EqualFoldASCII(name, "X-Amz-Date")) timestamp = std::string(TrimSpace(value));
  }
  if (!creds.SessionToken.empty() && !hasHeader(req, "X-Amz-Security-Token")) {
    req.headers.emplace_back("X-Amz-Security-Token", creds.SessionToken);
  }
  // The scope needs the day alone: "20150830T123600Z" gives "20150830".
  std::string date = timestamp.substr(0, 8);
  std::string scope =
      date + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  std::string to_sign = sigv4StringToSign(timestamp, scope, sigv4CanonicalRequest(req));
  std::string signature =
      HexEncode(HmacSha256(sigv4SigningKey(creds.SecretAccessKey, date, region, service), to_sign));
  std::string auth = std::string(kAlgorithm) + " Credential=" + creds.AccessKeyID + "/" + scope +
                     ", SignedHeaders=" + sigv4SignedHeaders(req) + ", Signature=" + signature;
  req.headers.emplace_back("Authorization", auth);
  return auth;
}

}  // namespace vl::dbclient::adapter
