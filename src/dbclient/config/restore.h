// Where a saved connection's secrets go, and putting them back into a connection string the page
// sent with them masked ("****"): a stored password stays with the host, port, user and
// environment it was saved for; a string that leads elsewhere has it typed again.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "dbclient/config/config.h"

namespace vl::dbclient::config {

// Where a connection string sends its secrets. Hosts are in lower case without brackets, an IP
// address in its usual form ("::1" for "0:0::1", "10.0.0.7" for "::ffff:10.0.0.7"); a port left
// out is the engine's default where the engine has one.
struct Destination {
  std::string User;
  std::vector<std::pair<std::string, std::string>> Endpoints;  // (host, port), sorted
  // Other parameters that choose where the connection goes or who it signs in as (a URL's
  // "?host=", "hostaddr=", "endpoint="), as (key in lower case, value), sorted.
  std::vector<std::pair<std::string, std::string>> Params;
  bool operator==(const Destination&) const = default;
};

// The destination of `dsn` for engine `engine`: a URL ("scheme://user:pw@h1:p1,h2/db?k=v"), the
// driver form ("user:pw@tcp(host:port)/db"), or key=value pairs separated by white space or, when
// the string has one, by semicolons ("host=h port=5432 user=u", "Server=h;User Id=u").
Destination DestinationOf(std::string_view engine, std::string_view dsn);

// What of where `incoming` leads differs from `stored`: "environment" (its `via`), "host",
// "port" or "user"; empty when both lead to the same place.
std::string_view MovedPart(const ConnectionConfig& incoming, const ConnectionConfig& stored);

// The connection string a save of connection `name` keeps when it replaces `stored`: where
// `incoming` carries "****" that a stored secret would fill (KeepStoredSecrets), the stored
// secret goes back only while MovedPart finds nothing moved. Otherwise the error asks for the
// password again ("connection \"shop\" has a new host; enter the password again to send it
// there") and nothing is put back. A string without such a mask is kept as sent.
Result<std::string> KeepStoredSecretsFor(std::string_view name, const ConnectionConfig& incoming,
                                         const ConnectionConfig& stored);

}  // namespace vl::dbclient::config
