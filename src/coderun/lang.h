// The fixed table of the languages a code action's snippet may be written in, and the commands
// that build and run a snippet of each. The table is built once, before any request is served,
// and only read afterwards, so any thread may use these functions without a lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vl::coderun {

// One snippet language. Only the first five fields reach JSON answers.
struct Lang {
  std::string ID;     // the key, lower case
  std::string Label;  // the name shown to people
  std::string File;   // the file the snippet is saved under
  std::string Tool;   // the language's program, in texts
  std::string Fence;  // the Markdown fence tag of a program of the language

  std::vector<std::string> posixNames;    // programs looked up on a POSIX host, in order
  std::vector<std::string> windowsNames;  // the same on Windows
  std::vector<std::string> versionArgs;   // arguments of the version check
  std::vector<std::string> env;           // NAME=value entries every run gets

  // The names of Names(windows).
  const std::vector<std::string>& Names(bool windows) const {
    return windows ? windowsNames : posixNames;
  }
  const std::vector<std::string>& Env() const { return env; }
  const std::vector<std::string>& VersionArgs() const { return versionArgs; }
};

// One command of a run: the program first, then its arguments. `Built` marks the program that
// the previous step built in the run's folder.
struct Step {
  std::vector<std::string> Args;
  bool Built = false;
  bool operator==(const Step&) const = default;
};

// The language of an id (trimmed, any letter case).
std::pair<Lang, bool> Lookup(std::string_view id);
// Every language, sorted by id.
std::vector<Lang> All();
// The ids, sorted.
std::vector<std::string> IDs();
// The steps that build and run the snippet with `program` (the language's tool).
std::vector<Step> Steps(const Lang& lang, std::string_view program, bool windows);
// Whether the program path names the Windows Python launcher (py or py.exe).
bool IsPyLauncher(std::string_view program);
// The one-line form of the steps shown before a run.
std::string CommandLine(const std::vector<Step>& steps);

}  // namespace vl::coderun
