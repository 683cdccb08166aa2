// Short, readable names of Java and Node processes from their command lines: the jar or main
// class of a Java program, the script or package of a Node program. Pure functions, safe on
// any thread; processCommandLine reads /proc.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "procmem/procmem.h"

namespace vl::modules::memory {

// The arguments of a Windows-style command line: blanks and tabs outside double quotes end an
// argument, a double quote toggles quoting and starts an argument, backslashes are kept.
std::vector<std::string> splitCommandLine(std::string_view text);

// "node" for an image name that begins with "node" and is longer than three letters (after a
// trailing ".exe" is dropped), else "java".
std::string runtimeOf(std::string_view name);
// Whether the image name is java, javaw or node (any case, ".exe" optional).
bool countsAsProgram(std::string_view name);

// The label of the arguments after the executable, or empty.
std::string javaLabel(const std::vector<std::string>& args);
std::string nodeLabel(const std::vector<std::string>& args);

// The label of a process from its image name and full argument list (executable first); never
// empty: the name and the id when the arguments name nothing.
std::string processLabelArgs(std::string_view name, int pid, const std::vector<std::string>& argv);
// processLabelArgs with the process's command line split by splitCommandLine.
std::string processLabel(const procmem::Process& p);

// Text helpers of the labels.
std::string simpleClass(std::string_view text);
std::string nodePackage(std::string_view cleaned_path);
std::string baseName(std::string_view text);
std::string trimSuffixFold(std::string_view text, std::string_view suffix);
// A slash path with "." and ".." resolved and repeated slashes joined ("." when empty).
std::string cleanPath(std::string_view path);

// The arguments of a process of this machine, from /proc/<pid>/cmdline (empty when it has none).
Result<std::vector<std::string>> processCommandLine(int pid, std::string_view proc_root = "/proc");

}  // namespace vl::modules::memory
