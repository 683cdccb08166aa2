// Finding a target's installations of the snippet languages: the probe scripts that list
// candidate programs (PATH, well-known folders, version managers and, on Windows, the Python
// launcher and the registry) and ask each for its version, the check scripts that do the same
// for one typed path, and the parsers that judge whether each candidate can run code actions.
// Everything here only builds and reads text; it is read-only after start and thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json/json.h"

namespace vl::coderun {

// One candidate program of a language.
struct Installation {
  std::string Path;    // as the script found it (links not resolved)
  std::string Source;  // "path", "pinned", "py-launcher", "registry" or a location label
  std::string Version;
  int Major = 0;
  bool OK = false;      // answered its version check as the language does, with exit code 0
  bool Usable = false;  // code actions can run with it
  bool JDK = false;     // java only: a javac stands beside it
  std::string Note;     // why it is unusable, or a warning
  std::string Output;   // the first lines of an improper answer
  bool Pinned = false;

  bool operator==(const Installation&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("path", &Installation::Path), Field("source", &Installation::Source),
        Field("version", &Installation::Version, kOmitEmpty),
        Field("major", &Installation::Major, kOmitEmpty), Field("ok", &Installation::OK),
        Field("usable", &Installation::Usable), Field("jdk", &Installation::JDK, kOmitEmpty),
        Field("note", &Installation::Note, kOmitEmpty),
        Field("output", &Installation::Output, kOmitEmpty),
        Field("pinned", &Installation::Pinned, kOmitEmpty));
  }
};

// Per language id (every language present), the installations in the order printed.
using Installations = std::map<std::string, std::vector<Installation>>;

// The probe scripts over every language.
const std::string& ProbePOSIX();
const std::string& ProbePowerShell();
// The check scripts of one path for one language (an id of the table).
std::string CheckPOSIX(std::string_view path, std::string_view lang);
std::string CheckPowerShell(std::string_view path, std::string_view lang);

Installations ParseProbe(std::string_view output);
// The one installation of a check's output, or nullopt when the path is missing or nothing
// parsable came back.
std::optional<Installation> ParseCheck(std::string_view output, std::string_view lang);

struct Version {
  std::string text;
  int major = 0;
  bool recognised = false;
  bool operator==(const Version&) const = default;
};
// The version in a language's answer to its version check.
Version ParseVersion(std::string_view lang, std::string_view answer);

// "" for a well-formed full path (already trimmed), else the sentence shown to the user.
std::string CheckPath(std::string_view path, bool powershell);

}  // namespace vl::coderun
