#include "dbclient/config/restore.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <iterator>

#include "base/format.h"
#include "base/strings.h"
#include "base/url_password.h"

namespace vl::dbclient::config {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The ports the engines listen on when a connection string names none.
std::string defaultPort(std::string_view engine) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kPorts{{
      {"postgres", "5432"},
      {"mysql", "3306"},
      {"mariadb", "3306"},
      {"sqlserver", "1433"},
      {"clickhouse", "8123"},
      {"cassandra", "9042"},
      {"mongo", "27017"},
      {"redis", "6379"},
      {"neo4j", "7687"},
      {"surrealdb", "8000"},
  }};
  const std::string e = ToLower(TrimSpace(engine));
  for (const auto& [name, port] : kPorts) {
    if (e == name) return std::string(port);
  }
  return "";
}

// Parameter keys that name the host, the port or the user. A key=value string's host, port and
// user keys make its endpoints and user; the other destination keys, and every one of them in a
// URL's query (which overrides what the URL's authority says), are compared as they stand.
constexpr std::array<std::string_view, 6> kHostKeys = {"host",       "server",  "data source",
                                                       "datasource", "address", "addr"};
constexpr std::array<std::string_view, 4> kOtherHostKeys = {"hostaddr", "network address",
                                                            "endpoint", "service"};
constexpr std::array<std::string_view, 7> kUserKeys = {"user",      "username", "user id", "userid",
                                                       "user name", "uid",      "login"};

template <size_t N>
bool among(const std::array<std::string_view, N>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// What a parameter key says of the destination: "host", "port", "user", or empty.
std::string_view partOfKey(std::string_view key) {
  if (among(kHostKeys, key) || among(kOtherHostKeys, key)) return "host";
  if (key == "port") return "port";
  if (among(kUserKeys, key)) return "user";
  return "";
}

// A host as compared: brackets and a final dot off, lower case, an IP address in its usual form.
std::string canonicalHost(std::string_view raw) {
  std::string h(TrimSpace(raw));
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  while (h.size() > 1 && h.back() == '.') h.pop_back();
  h = ToLower(h);
  unsigned char bytes[16];
  char text[INET6_ADDRSTRLEN];
  if (::inet_pton(AF_INET, h.c_str(), bytes) == 1) {
    if (::inet_ntop(AF_INET, bytes, text, sizeof text) != nullptr) return text;
  } else if (::inet_pton(AF_INET6, h.c_str(), bytes) == 1) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMapped, kMapped + 12, bytes)) {
      if (::inet_ntop(AF_INET, bytes + 12, text, sizeof text) != nullptr) return text;
    } else if (::inet_ntop(AF_INET6, bytes, text, sizeof text) != nullptr) {
      return text;
    }
  }
  return h;
}

// "host", "host:port", "[v6]:port" or a bare IPv6 address, as (host, port).
std::pair<std::string, std::string> splitEndpoint(std::string_view hp) {
  hp = TrimSpace(hp);
  if (hp.starts_with('[')) {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return {std::string(hp), ""};
    std::string port;
    if (close + 1 < hp.size() && hp[close + 1] == ':') port = std::string(hp.substr(close + 2));
    return {std::string(hp.substr(0, close + 1)), port};
  }
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos || hp.find(':') != colon) return {std::string(hp), ""};
  return {std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
}

void addEndpoint(Destination& d, std::string_view engine, std::string_view host,
                 std::string_view port) {
  std::string p(TrimSpace(port));
  if (p.empty()) p = defaultPort(engine);
  d.Endpoints.emplace_back(canonicalHost(host), p);
}

// The comma-separated hosts of a URL's authority or driver address, each with its own port.
void addEndpointList(Destination& d, std::string_view engine, std::string_view list, bool decode) {
  for (const std::string& piece : Split(list, ",")) {
    auto [host, port] = splitEndpoint(decode ? PercentDecode(piece) : piece);
    if (TrimSpace(host).empty() && TrimSpace(port).empty()) continue;
    addEndpoint(d, engine, host, port);
  }
}

std::string userOf(std::string_view userinfo) {
  return PercentDecode(userinfo.substr(0, userinfo.find(':')));
}

// "k=v&k=v" of a URL's query or a driver string's options, destination keys only.
void addQueryParams(Destination& d, std::string_view query) {
  for (const std::string& piece : Split(query, "&")) {
    size_t eq = piece.find('=');
    std::string key = ToLower(PercentDecode(TrimSpace(std::string_view(piece).substr(0, eq))));
    if (partOfKey(key).empty()) continue;
    std::string value = eq == std::string::npos ? "" : PercentDecode(piece.substr(eq + 1));
    d.Params.emplace_back(
        key, partOfKey(key) == "host" ? canonicalHost(value) : std::string(TrimSpace(value)));
  }
}

std::string_view queryOf(std::string_view rest) {
  size_t q = rest.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view query = rest.substr(q + 1);
  return query.substr(0, query.find('#'));
}

// key=value pairs: libpq's "k=v k='v w'" (white space around "=" allowed) or, when the string
// has a semicolon, "k=v;k=v" with keys that may hold spaces ("User Id").
Pairs keyValues(std::string_view s) {
  Pairs out;
  if (s.find(';') != std::string_view::npos) {
    for (const std::string& piece : Split(s, ";")) {
      size_t eq = piece.find('=');
      if (eq == std::string::npos) continue;
      out.emplace_back(ToLower(TrimSpace(std::string_view(piece).substr(0, eq))),
                       std::string(TrimSpace(std::string_view(piece).substr(eq + 1))));
    }
    return out;
  }
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) i++;
    size_t k = i;
    while (i < s.size() && s[i] != '=' && !space(s[i])) i++;
    std::string key = ToLower(s.substr(k, i - k));
    while (i < s.size() && space(s[i])) i++;
    if (i >= s.size() || s[i] != '=') continue;
    i++;
    while (i < s.size() && space(s[i])) i++;
    std::string value;
    if (i < s.size() && s[i] == '\'') {
      for (i++; i < s.size() && s[i] != '\''; i++) {
        if (s[i] == '\\' && i + 1 < s.size()) i++;
        value += s[i];
      }
      if (i < s.size()) i++;
    } else {
      while (i < s.size() && !space(s[i])) value += s[i++];
    }
    if (!key.empty()) out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

void fromKeyValues(Destination& d, std::string_view engine, std::string_view s) {
  std::vector<std::string> hosts, ports;
  for (auto& [key, value] : keyValues(s)) {
    if (among(kHostKeys, key)) {
      for (const std::string& h : Split(value, ",")) hosts.push_back(h);
    } else if (key == "port") {
      for (const std::string& p : Split(value, ",")) ports.push_back(p);
    } else if (among(kUserKeys, key)) {
      // Every user named counts, so a second one cannot hide behind the first.
      d.User += (d.User.empty() ? "" : ",") + value;
    } else if (among(kOtherHostKeys, key)) {
      d.Params.emplace_back(key, canonicalHost(value));
    }
  }
  // libpq pairs a list of hosts with a list of ports, or one port with every host.
  for (size_t i = 0; i < hosts.size(); i++) {
    std::string port = ports.size() == hosts.size() ? ports[i]
                       : ports.size() == 1          ? ports[0]
                                                    : Join(ports, ",");
    addEndpoint(d, engine, hosts[i], port);
  }
  if (hosts.empty() && !ports.empty()) d.Endpoints.emplace_back("", Join(ports, ","));
}

// The address after one "@" of the driver form: "tcp(host:port)/db?k=v", or "/db" for the
// default address.
void fromDriverAddress(Destination& d, std::string_view engine, std::string_view rest) {
  size_t paren = rest.find('('), slash = rest.find('/');
  if (paren == std::string_view::npos || (slash != std::string_view::npos && slash < paren)) {
    d.Endpoints.emplace_back("", defaultPort(engine));
    addQueryParams(d, queryOf(rest));
    return;
  }
  size_t close = rest.find(')', paren);
  addEndpointList(
      d, engine,
      rest.substr(paren + 1, close == std::string_view::npos ? rest.npos : close - paren - 1),
      false);
  if (close != std::string_view::npos) addQueryParams(d, queryOf(rest.substr(close + 1)));
}

// The driver form "user:pw@tcp(host:port)/db": an "@" whose user part is no key=value text.
bool driverForm(std::string_view s) {
  size_t at = s.find('@');
  return at != std::string_view::npos &&
         s.substr(0, at).find_first_of("= \t") == std::string_view::npos;
}

}  // namespace

Destination DestinationOf(std::string_view engine, std::string_view dsn) {
  Destination d;
  const std::string_view s = TrimSpace(dsn);
  if (auto url = SplitURLAuthority(s)) {
    if (url->has_userinfo) d.User = userOf(url->userinfo);
    addEndpointList(d, engine, url->host, true);
    addQueryParams(d, queryOf(url->rest));
  } else if (driverForm(s)) {
    const size_t first = s.find('@'), last = s.rfind('@');
    d.User = userOf(s.substr(0, first));
    // Drivers differ on which "@" ends the password: both readings count.
    fromDriverAddress(d, engine, s.substr(first + 1));
    if (last != first) fromDriverAddress(d, engine, s.substr(last + 1));
  } else {
    fromKeyValues(d, engine, s);
  }
  std::sort(d.Endpoints.begin(), d.Endpoints.end());
  d.Endpoints.erase(std::unique(d.Endpoints.begin(), d.Endpoints.end()), d.Endpoints.end());
  std::sort(d.Params.begin(), d.Params.end());
  return d;
}

std::string_view MovedPart(const ConnectionConfig& incoming, const ConnectionConfig& stored) {
  if (TrimSpace(incoming.Via) != TrimSpace(stored.Via)) return "environment";
  Destination in = DestinationOf(incoming.Type, incoming.DSN);
  Destination was = DestinationOf(stored.Type, stored.DSN);
  auto hosts = [](const Destination& d) {
    std::vector<std::string> out;
    for (const auto& [host, port] : d.Endpoints) out.push_back(host);
    return out;
  };
  if (hosts(in) != hosts(was)) return "host";
  if (in.Endpoints != was.Endpoints) return "port";
  if (in.User != was.User) return "user";
  if (in.Params != was.Params) {
    // The first parameter that differs names the part.
    Pairs only;
    std::set_symmetric_difference(in.Params.begin(), in.Params.end(), was.Params.begin(),
                                  was.Params.end(), std::back_inserter(only));
    return partOfKey(only.front().first);
  }
  return "";
}

Result<std::string> KeepStoredSecretsFor(std::string_view name, const ConnectionConfig& incoming,
                                         const ConnectionConfig& stored) {
  const std::string as_sent(TrimSpace(incoming.DSN));
  std::string kept = KeepStoredSecrets(incoming.DSN, stored.DSN);
  if (kept == as_sent) return kept;
  if (std::string_view part = MovedPart(incoming, stored); !part.empty()) {
    return Fail(Sprintf("connection %q has a new %s; enter the password again to send it there",
                        name, part));
  }
  return kept;
}

}  // namespace vl::dbclient::config
