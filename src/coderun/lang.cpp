#include "coderun/lang.h"

#include <algorithm>

#include "base/strings.h"

namespace vl::coderun {
namespace {

const std::vector<Lang>& table() {
  static const std::vector<Lang> langs = [] {
    std::vector<Lang> t = {
        {"go", "Go", "main.go", "go", "go", {"go"}, {"go"}, {"version"}, {}},
        {"java", "Java", "Main.java", "java", "java", {"java"}, {"java"}, {"-version"}, {}},
        {"node",
         "Node.js",
         "main.js",
         "node",
         "javascript",
         {"node", "nodejs"},
         {"node"},
         {"--version"},
         {}},
        {"python",
         "Python",
         "main.py",
         "python",
         "python",
         {"python3", "python"},
         {"python", "python3", "py"},
         {"--version"},
         {"PYTHONUNBUFFERED=1"}},
        {"rust", "Rust", "main.rs", "rustc", "rust", {"rustc"}, {"rustc"}, {"--version"}, {}},
    };
    std::sort(t.begin(), t.end(), [](const Lang& a, const Lang& b) { return a.ID < b.ID; });
    return t;
  }();
  return langs;
}

bool needsQuotes(std::string_view a) {
  return a.empty() || a.find_first_of(" \t\"'") != std::string_view::npos;
}

}  // namespace

std::pair<Lang, bool> Lookup(std::string_view id) {
  std::string key = ToLower(TrimSpace(id));
  for (const auto& l : table()) {
    if (l.ID == key) return {l, true};
  }
  return {Lang{}, false};
}

std::vector<Lang> All() { return table(); }

std::vector<std::string> IDs() {
  std::vector<std::string> out;
  for (const auto& l : table()) out.push_back(l.ID);
  return out;
}

bool IsPyLauncher(std::string_view program) {
  std::string p(program);
  std::replace(p.begin(), p.end(), '\\', '/');
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  std::string base;
  if (p.empty()) {
    base = ".";
  } else if (p == "/") {
    base = "/";
  } else {
    size_t slash = p.rfind('/');
    base = slash == std::string::npos ? p : p.substr(slash + 1);
  }
  base = ToLower(base);
  return base == "py" || base == "py.exe";
}

std::vector<Step> Steps(const Lang& lang, std::string_view program, bool windows) {
  const std::string exe = windows ? "main.exe" : "main";
  const std::string prog(program);
  if (lang.ID == "go") {
    return {Step{{prog, "build", "-o", exe, "main.go"}, false}, Step{{exe}, true}};
  }
  if (lang.ID == "rust") {
    return {Step{{prog, "--edition", "2021", "-o", exe, "main.rs"}, false}, Step{{exe}, true}};
  }
  if (lang.ID == "python" && IsPyLauncher(program)) return {Step{{prog, "-3", "main.py"}, false}};
  return {Step{{prog, lang.File}, false}};
}

std::string CommandLine(const std::vector<Step>& steps) {
  std::vector<std::string> lines;
  for (const auto& s : steps) {
    std::vector<std::string> args = s.Args;
    if (s.Built && !args.empty() && args[0].find_first_of("/\\") == std::string::npos) {
      args[0] = "./" + args[0];
    }
    for (auto& a : args) {
      if (needsQuotes(a)) a = "\"" + a + "\"";
    }
    lines.push_back(Join(args, " "));
  }
  return Join(lines, " && ");
}

}  // namespace vl::coderun
