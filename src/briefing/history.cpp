// Value histories of page watches: one JSON Lines file per scope, appended at each build and
// read back for sparklines; old and damaged lines go at the first build after a start.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cstdio>
#include <mutex>
#include <set>

#include "base/files.h"
#include "base/strings.h"
#include "briefing/internal.h"

namespace vl::briefing {
namespace {

using namespace std::chrono_literals;

// Reading and compaction use the same limit, and only a time strictly before `now` minus 90 days
// is too old, so a line exactly at the cutoff stays.
constexpr auto kRetention = 90 * 24h;
// Counted per name, not per file, and applied only to what is read back; the file itself may hold
// more.
constexpr size_t kMaxPoints = 2000;
// Length in bytes without the line break; a line of exactly 1048576 bytes still passes.
constexpr size_t kMaxLine = 1 << 20;

// Guards only `historyDir`. It is taken while `historyMu` is already held, so code holding this
// one must not go on to take `historyMu`.
std::mutex dirMu;
std::string historyDir = "logs/briefing";
// One lock for every append, read and compaction of all scopes.
std::mutex historyMu;

// Returns a copy, so the caller can go on using the path after the lock is released.
std::string currentDir() {
  std::lock_guard lock(dirMu);
  return historyDir;
}

struct Line {
  Time t{};
  std::string name;
  double v = 0;
};

// An absent or null field keeps its default, while a field of the wrong type or an unreadable time
// rejects the whole line. So {"name":"gold","v":null} decodes with the value 0, and {"name":5}
// gives nullopt.
std::optional<Line> decodeLine(std::string_view text) {
  auto v = json::Parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  Line out;
  const auto& o = v->get_object();
  if (auto it = o.find("t"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_string()) return std::nullopt;
    auto t = ParseRFC3339(std::string_view(it->value().get_string()));
    if (!t) return std::nullopt;
    out.t = *t;
  }
  if (auto it = o.find("name"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_string()) return std::nullopt;
    out.name = std::string(it->value().get_string());
  }
  if (auto it = o.find("v"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_number()) return std::nullopt;
    out.v = it->value().to_number<double>();
  }
  return out;
}

// Calls `fn` with every line of the file (without its line break); a line longer than the
// limit is reported as too long, and reading goes on after it.
template <class Fn>
bool eachLine(const std::string& path, Fn fn) {
  // The "e" in the mode closes the descriptor on exec, like O_CLOEXEC in the writers below.
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return false;
  std::string line;
  bool too_long = false;
  char buf[64 << 10];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    std::string_view chunk(buf, n);
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (!too_long) {
        // Tested before appending, so `line` never grows past the limit. Once it trips, the rest
        // of that line is skipped up to its break.
        if (line.size() + part.size() > kMaxLine) {
          too_long = true;
          line.clear();
        } else {
          line.append(part);
        }
      }
      // No break in this chunk: `line` and `too_long` carry over into the next read, so a line may
      // span several buffers.
      if (nl == std::string_view::npos) break;
      // The view points into `line`, which is cleared next, so `fn` must copy whatever it keeps.
      fn(std::string_view(line), too_long);
      line.clear();
      too_long = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  // A last line without a line break is still delivered; a file that ends in a break gives no
  // extra empty line.
  if (!line.empty() || too_long) fn(std::string_view(line), too_long);
  std::fclose(f);
  return true;
}

}  // namespace

void SetHistoryDir(std::string_view dir) {
  // A blank directory is ignored and the previous one stays in force.
  if (TrimSpace(dir).empty()) return;
  std::lock_guard lock(dirMu);
  historyDir = std::string(dir);
}

std::string scopeFile(std::string_view scope) {
  std::string_view s = TrimSpace(scope).empty() ? std::string_view("local") : scope;
  std::string name;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // An invalid byte yields an error, not a length; stepping over one byte keeps the loop moving
    // and turns that byte into one underscore.
    if (n <= 0) n = 1;
    // Each code point gives one character, so "a/b c" becomes "a_b_c". Slashes and dots are
    // replaced too, which keeps the name a single entry of the history directory.
    bool keep = n == 1 && (std::isalnum(*p) || *p == '-' || *p == '_');
    name.push_back(keep ? static_cast<char>(*p) : '_');
    p += n, left -= n;
  }
  return currentDir() + "/" + name + ".jsonl";
}

// Keeps digits, points and a minus that comes before them, then reads the first number in what is
// left: "6,845.50 INR/g" is reduced to "6845.50" and gives 6845.5.
std::optional<double> ParseValue(std::string_view text) {
  std::string kept;
  for (char c : text) {
    if ((c >= '0' && c <= '9') || c == '.') {
      kept.push_back(c);
    } else if (c == '-' && kept.empty()) {
      kept.push_back(c);
    }
  }
  if (kept.empty() || kept == "-" || kept == ".") return std::nullopt;
  size_t i = 0;
  std::string num;
  if (kept[i] == '-') num.push_back(kept[i++]);
  size_t int_digits = 0, frac_digits = 0;
  while (i < kept.size() && kept[i] >= '0' && kept[i] <= '9')
    num.push_back(kept[i++]), int_digits++;
  // Reading stops at a second point, so "1.2.3" gives 1.2; a point with no digits after it is
  // dropped.
  if (i < kept.size() && kept[i] == '.') {
    std::string frac;
    size_t j = i + 1;
    while (j < kept.size() && kept[j] >= '0' && kept[j] <= '9')
      frac.push_back(kept[j++]), frac_digits++;
    if (frac_digits > 0) num += "." + frac;
  }
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  // The zero goes after a sign: "-.5" becomes "-0.5".
  if (int_digits == 0) num.insert(num[0] == '-' ? 1 : 0, "0");
  try {
    // A number out of range for a double throws, and the caller then sees it as no value.
    return std::stod(num);
  } catch (...) {
    return std::nullopt;
  }
}

void record(std::string_view scope, const std::vector<WatchResult>& results, Time at) {
  std::string lines;
  for (const auto& r : results) {
    if (!r.Error.empty() || r.Value.empty()) continue;
    auto v = ParseValue(r.Value);
    if (!v) continue;
    json::Object o;
    o["t"] = FormatRFC3339NanoUTC(at);
    o["name"] = r.Name;
    o["v"] = *v;
    lines += json::Write(json::Value(std::move(o))) + "\n";
  }
  // Leaving here means that a scope without any numeric watch never gets a file or a directory.
  if (lines.empty()) return;
  std::lock_guard lock(historyMu);
  std::string dir = currentDir();
  if (!MkdirAll(dir, 0755)) return;
  int fd = ::open(scopeFile(scope).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string_view left = lines;
  // A write may take only part of the data, so the loop goes on with the remainder.
  while (!left.empty()) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n <= 0) break;
    left.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

// Points come back in file order. A name without points has no entry in the map, and a missing
// file gives an empty map.
std::map<std::string, std::vector<Point>> seriesFor(std::string_view scope,
                                                    const std::vector<std::string>& names,
                                                    Time now) {
  std::set<std::string, std::less<>> wanted(names.begin(), names.end());
  std::map<std::string, std::vector<Point>> out;
  Time cutoff = now - kRetention;
  std::lock_guard lock(historyMu);
  eachLine(scopeFile(scope), [&](std::string_view text, bool too_long) {
    if (too_long) return;
    auto l = decodeLine(text);
    if (!l || !wanted.contains(l->name) || l->t < cutoff) return;
    out[l->name].push_back({l->t, l->v});
  });
  for (auto& [name, points] : out) {
    // Erases from the front, so the points appended last survive: of 2500 the first 500 go.
    if (points.size() > kMaxPoints) points.erase(points.begin(), points.end() - kMaxPoints);
  }
  return out;
}

void compact(std::string_view scope, Time now) {
  Time cutoff = now - kRetention;
  // Held from the read to the rename; a line appended in between would be lost when the new file
  // replaces the old one.
  std::lock_guard lock(historyMu);
  std::string path = scopeFile(scope);
  std::string kept;
  bool dropped = false;
  bool opened = eachLine(path, [&](std::string_view text, bool too_long) {
    auto l = too_long ? std::nullopt : decodeLine(text);
    if (!l || l->t < cutoff) {
      dropped = true;
      return;
    }
    // The original text is copied rather than encoded again, so surviving lines stay byte for byte
    // the same.
    kept.append(text);
    kept.push_back('\n');
  });
  // With nothing to drop, the file is not rewritten at all.
  if (!opened || !dropped) return;
  // The temporary file sits beside the target, so the rename stays within one directory and swaps
  // the content in one step.
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string_view left = kept;
  bool ok = true;
  while (!left.empty()) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n <= 0) {
      ok = false;
      break;
    }
    left.remove_prefix(static_cast<size_t>(n));
  }
  // A write error may show up only at close, so it counts as a failure too and the old file is
  // kept.
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(tmp.c_str());
    return;
  }
  (void)std::rename(tmp.c_str(), path.c_str());
}

}  // namespace vl::briefing
