/*
 * Runs a service script through the shell. Start makes the folder, runs the script's "start" on it
 * and collects what it prints; the destructor runs "stop" on the same folder, and an empty script_
 * makes it skip that step.
 */
#include "base/testing/service_script.h"

#include <cstdio>
#include <cstdlib>

namespace vl::testing {
namespace {

// Nothing inside single quotes is special to the shell. A quote in the text closes the string,
// adds an escaped quote and opens it again, so a'b becomes 'a'\''b'.
std::string ShellWord(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace

Result<std::unique_ptr<ServiceScript>> ServiceScript::Start(std::string_view script,
                                                            std::string_view prefix,
                                                            std::string_view what,
                                                            const std::vector<std::string>& args) {
  const char* src = std::getenv("VL_SOURCE_DIR");
  std::unique_ptr<ServiceScript> s(new ServiceScript());
  s->script_ = std::string(src ? src : ".") + "/tests/services/" + std::string(script);
  s->what_ = std::string(what);
  auto dir = TempDir::Make(prefix, 0755);
  if (!dir) return Fail(dir.error());
  s->dir_ = std::move(*dir);
  std::string cmd = ShellWord(s->script_) + " start " + ShellWord(s->dir_->path());
  for (const auto& a : args) cmd += " " + ShellWord(a);
  cmd += " 2>&1";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return Fail("cannot run " + s->script_);
  // Reading ends when every holder of the pipe's write end has closed it, so a script that leaves
  // a service in the background must redirect that service's output.
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) s->output_ += buf;
  if (::pclose(p) != 0) {
    Error e = s->Unexpected();
    // Nothing runs after a failed start, so there is nothing to stop.
    s->script_.clear();
    return Fail(e);
  }
  return s;
}

ServiceScript::~ServiceScript() {
  if (script_.empty()) return;
  // dir_ is destroyed after this body, so the script still finds its files while it stops the
  // service.
  std::string cmd = ShellWord(script_) + " stop " + ShellWord(dir_->path()) + " >/dev/null 2>&1";
  [[maybe_unused]] int rc = std::system(cmd.c_str());
}

Error ServiceScript::Unexpected() const { return Error(what_ + " did not start: " + output_); }

}  // namespace vl::testing
