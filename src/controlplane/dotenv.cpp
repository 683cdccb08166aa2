/*
 * Reads a settings file byte by byte, cuts it into lines and puts each NAME=value pair into the
 * process environment. Lines take effect as they are read, so an error further down does not undo
 * them.
 */
#include "controlplane/dotenv.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "base/strings.h"

namespace vl::controlplane {

Result<bool> LoadDotEnv(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) {
    if (errno == ENOENT) return false;
    return Fail(Error::FromErrno("open " + path, errno));
  }
  std::string line;
  Result<bool> result = true;
  int c;
  bool too_long = false;
  auto handle = [&](std::string_view raw) -> Result<void> {
    std::string_view l = TrimSpace(raw);
    if (l.empty() || l[0] == '#') return Ok();
    if (l.starts_with("export ")) l.remove_prefix(7);
    std::string_view key, value;
    if (!Cut(l, "=", &key, &value)) return Ok();
    key = TrimSpace(key);
    value = TrimSpace(value);
    if (key.empty()) return Ok();
    // With fewer than two characters a lone quote would be taken as both the opening and the
    // closing one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    std::string k(key), v(value);
    // Also settles duplicates within the file: the first line for a name sets it and later ones
    // find it there.
    if (::getenv(k.c_str()) != nullptr) return Ok();
    if (::setenv(k.c_str(), v.c_str(), 0) != 0) return Fail(Error::FromErrno("setenv " + k, errno));
    return Ok();
  };
  while ((c = std::fgetc(f)) != EOF) {
    if (c == '\n') {
      auto r = handle(line);
      line.clear();
      if (!r) {
        result = Fail(r.error());
        break;
      }
      continue;
    }
    line.push_back(static_cast<char>(c));
    if (line.size() > 65535) {
      too_long = true;
      break;
    }
  }
  // fgetc ends at a read error as it does at the end; a folder named like the file opens, and
  // only its first read fails.
  const int read_errno = result && !too_long && std::ferror(f) ? errno : 0;
  // The last line may lack a newline. After a read error the rest is dropped, as it may be only
  // part of a line.
  if (result && !too_long && read_errno == 0 && !line.empty()) {
    auto r = handle(line);
    if (!r) result = Fail(r.error());
  }
  std::fclose(f);
  if (too_long) return Fail("bufio.Scanner: token too long");
  if (read_errno != 0) return Fail(Error::FromErrno("read " + path, read_errno));
  return result;
}

}  // namespace vl::controlplane
