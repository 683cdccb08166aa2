#include "dbclient/adapter/relational.h"

#include <array>

#include "base/strings.h"
#include "dbclient/adapter/dsn.h"

namespace vl::dbclient::adapter {

std::string firstSQLWord(std::string_view sql) {
  size_t i = 0;
  const size_t n = sql.size();
  while (i < n) {
    char c = sql[i];
    if (IsSpace(c) || c == '(') {
      ++i;
    } else if (sql.substr(i, 2) == "--" || c == '#') {
      size_t nl = sql.find('\n', i);
      i = nl == std::string_view::npos ? n : nl + 1;
    } else if (sql.substr(i, 2) == "/*") {
      size_t e = sql.find("*/", i + 2);
      i = e == std::string_view::npos ? n : e + 2;
    } else {
      break;
    }
  }
  size_t start = i;
  while (i < n && (std::isalpha(static_cast<unsigned char>(sql[i])) || sql[i] == '_')) ++i;
  return ToUpper(sql.substr(start, i - start));
}

bool beginsWithReadingWord(std::string_view sql) {
  static constexpr std::array<std::string_view, 8> kReading = {
      "SELECT", "WITH", "VALUES", "TABLE", "SHOW", "EXPLAIN", "DESCRIBE", "DESC"};
  std::string w = firstSQLWord(sql);
  for (std::string_view r : kReading) {
    if (w == r) return true;
  }
  return false;
}

Error errNotReadingStatement() {
  return Error("this call may only read, and the statement does not begin with a reading word");
}

Error maskPassword(const Error& err, std::string_view password) {
  if (password.empty() || err.message().find(password) == std::string::npos) return err;
  std::string masked = MaskSecret(err.message(), password, "xxxxx");
  if (masked == err.message()) return err;
  return Error(std::move(masked), err.code());
}

std::string urlPassword(std::string_view conn) {
  size_t scheme = conn.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = conn.substr(scheme + 3);
  // The authority ends at the first "/", "?" or "#" after the last "@" before them.
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return "";
  std::string_view userinfo = authority.substr(0, at);
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return "";
  return PercentDecode(userinfo.substr(colon + 1));
}

}  // namespace vl::dbclient::adapter
