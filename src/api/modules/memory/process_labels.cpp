/*
 * Turns an image name and an argument list into a short label. processLabel splits a raw command
 * line and passes the pieces to processLabelArgs, which drops the executable, picks nodeLabel or
 * javaLabel by the image name, and falls back to name plus id when the result is empty. An empty
 * string from those two therefore means that nothing usable was found, not that something failed.
 * Backslashes in paths become slashes before the paths are cut, so Windows and Linux command lines
 * take the same route.
 */
#include "api/modules/memory/process_labels.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"

namespace vl::modules::memory {
namespace {

// Java options whose value is the next argument.
constexpr std::array<std::string_view, 13> kJavaValueOptions = {"-cp",
                                                                "-classpath",
                                                                "--class-path",
                                                                "-p",
                                                                "--module-path",
                                                                "--upgrade-module-path",
                                                                "--add-modules",
                                                                "--add-opens",
                                                                "--add-exports",
                                                                "--add-reads",
                                                                "--patch-module",
                                                                "--limit-modules",
                                                                "--enable-native-access"};
// Node options whose value is the next argument.
constexpr std::array<std::string_view, 10> kNodeValueOptions = {
    "-r",      "--require",  "--import", "--loader",    "--experimental-loader", "--inspect-port",
    "--title", "--env-file", "-C",       "--conditions"};
// Script names too generic to name a program: the package's name is used instead.
constexpr std::array<std::string_view, 7> kGenericScripts = {"index",  "main", "cli",  "bin",
                                                             "server", "run",  "start"};

template <size_t N>
bool In(const std::array<std::string_view, N>& table, std::string_view s) {
  // The comparison is case-sensitive, as option names are; nodeLabel lowers a script name before
  // it asks.
  return std::find(table.begin(), table.end(), s) != table.end();
}

// Lowered here so that callers can compare with plain ==: "NODE.EXE" gives "node".
std::string ImageStem(std::string_view name) { return trimSuffixFold(ToLower(name), ".exe"); }

}  // namespace

std::vector<std::string> splitCommandLine(std::string_view text) {
  std::vector<std::string> args;
  std::string cur;
  // in_arg is kept apart from cur being empty, so that a "" b yields three arguments with an empty
  // one in the middle, while a run of blanks yields none.
  bool in_arg = false, quoted = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      in_arg = true;
      continue;
    }
    if ((c == ' ' || c == '\t') && !quoted) {
      if (in_arg) args.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is emptied before the next argument is
      // built.
      cur.clear();
      in_arg = false;
      continue;
    }
    cur += c;
    in_arg = true;
  }
  // An unclosed quote is no error: the rest of the text, blanks included, becomes the last
  // argument.
  if (in_arg) args.push_back(std::move(cur));
  return args;
}

std::string trimSuffixFold(std::string_view text, std::string_view suffix) {
  // The size test has to come first, or the subtraction would wrap around for a text shorter than
  // the suffix.
  if (text.size() >= suffix.size() &&
      EqualFoldASCII(text.substr(text.size() - suffix.size()), suffix)) {
    return std::string(text.substr(0, text.size() - suffix.size()));
  }
  return std::string(text);
}

// Tests a prefix where countsAsProgram wants the whole stem: "nodemon.exe" gives "node" here but
// is not counted there.
std::string runtimeOf(std::string_view name) {
  std::string stem = ImageStem(name);
  return stem.size() > 3 && stem.starts_with("node") ? "node" : "java";
}

bool countsAsProgram(std::string_view name) {
  std::string stem = ImageStem(name);
  return stem == "java" || stem == "javaw" || stem == "node";
}

std::string baseName(std::string_view text) {
  std::string s = ReplaceAll(text, "\\", "/");
  if (s.empty()) return ".";
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  // The loop above stops at one character, so "///" arrives here as "/"; the cut below would turn
  // that into an empty string.
  if (s == "/") return "/";
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

std::string simpleClass(std::string_view text) {
  if (size_t slash = text.rfind('/'); slash != std::string_view::npos) {
    text = text.substr(slash + 1);
  }
  // The dot needs text after it, so "trailing." stays whole. The slash was cut first:
  // "mod/pkg.Main" becomes "pkg.Main", then "Main".
  if (size_t dot = text.rfind('.'); dot != std::string_view::npos && dot + 1 < text.size()) {
    text = text.substr(dot + 1);
  }
  return std::string(text);
}

// Works on the text alone: links are not followed and the disk is not read. Callers turn
// backslashes into slashes first.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string> parts;
  for (const std::string& part : Split(path, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the part before it unless that is itself a kept "..". With nothing to remove,
      // a rooted path drops it ("/../x" is "/x") and a relative one keeps it ("../x").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = (rooted ? "/" : "") + Join(parts, "/");
  return out.empty() ? "." : out;
}

std::string nodePackage(std::string_view cleaned_path) {
  constexpr std::string_view kInner = "/node_modules/";
  std::string_view rest;
  // The last match picks the innermost package: "x/node_modules/a/node_modules/@s/pkg/i.js" leaves
  // "@s/pkg/i.js".
  if (size_t at = cleaned_path.rfind(kInner); at != std::string_view::npos) {
    rest = cleaned_path.substr(at + kInner.size());
  } else if (cleaned_path.starts_with("node_modules/")) {
    rest = cleaned_path.substr(std::string_view("node_modules/").size());
  } else {
    return "";
  }
  std::vector<std::string> parts = Split(rest, "/");
  if (parts.empty()) return "";
  // A scoped package spans two parts; the scope is dropped, so "@s/pkg" is named "pkg".
  if (parts[0].starts_with("@") && parts.size() > 1) return parts[1];
  return parts[0];
}

std::string javaLabel(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-jar") {
      return i + 1 < args.size() ? trimSuffixFold(baseName(args[i + 1]), ".jar") : "";
    }
    if (a == "-m" || a == "--module") return i + 1 < args.size() ? simpleClass(args[i + 1]) : "";
    // Without this skip the value would be taken for the main class: in "--module-path mods
    // org.acme.Tool" the label would be "mods". The "--option=value" form is a single argument and
    // falls to the dash test below.
    if (In(kJavaValueOptions, a)) {
      ++i;
      continue;
    }
    if (a.starts_with("-") || a.starts_with("@")) continue;
    return simpleClass(a);
  }
  return "";
}

std::string nodeLabel(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The program is inline code here, so there is no script to name and the caller uses the id.
    if (a == "-e" || a == "--eval" || a == "-p" || a == "--print") return "";
    if (a.starts_with("-")) {
      if (In(kNodeValueOptions, a)) ++i;
      continue;
    }
    std::string p = cleanPath(ReplaceAll(a, "\\", "/"));
    std::string b = baseName(p);
    std::string s = b;
    if (size_t dot = b.rfind('.'); dot != std::string::npos) s = b.substr(0, dot);
    if (std::string pkg = nodePackage(p); !pkg.empty()) {
      // For pm2/bin/cli.js the stem "cli" is generic, so the label starts with "pm2"; for
      // @nestjs/cli/bin/nest.js it starts with "nest".
      std::vector<std::string> words = {In(kGenericScripts, ToLower(s)) ? pkg : s};
      // Adds up to two subcommand words and stops at the first option, path or text with a colon:
      // "start --watch" adds "start".
      for (size_t j = i + 1; j < args.size() && words.size() < 3; ++j) {
        const std::string& w = args[j];
        if (w.starts_with("-") || w.find_first_of("/\\:") != std::string::npos) break;
        words.push_back(w);
      }
      return Join(words, " ");
    }
    std::string dir = p.substr(0, p.size() - std::min(p.size(), b.size()));
    std::string d = baseName(dir.empty() ? "." : cleanPath(dir));
    // A folder that is the current one, the root or a drive says nothing, so "D:/server.js" is
    // labelled "server.js" and "/srv/shop/main.js" "shop/main.js".
    if (d == "." || d == "/" || d.ends_with(":")) return b;
    return d + "/" + b;
  }
  return "";
}

std::string processLabelArgs(std::string_view name, int pid, const std::vector<std::string>& argv) {
  std::string stem = ImageStem(name);
  std::vector<std::string> rest;
  // With no arguments, or not even an executable, rest stays empty and the label becomes the name
  // and id.
  if (argv.size() > 1) rest.assign(argv.begin() + 1, argv.end());
  std::string label = stem == "node" ? nodeLabel(rest) : javaLabel(rest);
  if (label.empty()) label = stem + " " + std::to_string(pid);
  return label;
}

std::string processLabel(const procmem::Process& p) {
  return processLabelArgs(p.Name, p.PID, splitCommandLine(p.Command));
}

Result<std::vector<std::string>> processCommandLine(int pid, std::string_view proc_root) {
  auto raw = ReadFile(std::string(proc_root) + "/" + std::to_string(pid) + "/cmdline");
  if (!raw)
    return Fail(Error::WithCause(Sprintf("read command line of %d: %s", pid, raw.error().message()),
                                 raw.error()));
  std::string_view text = *raw;
  // The kernel ends each argument with a NUL; the final one is dropped so that it does not read as
  // a separator before one more argument.
  if (text.ends_with('\0')) text.remove_suffix(1);
  if (text.empty()) return std::vector<std::string>{};
  return procmem::splitCmdline(text);
}

}  // namespace vl::modules::memory
