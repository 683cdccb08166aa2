// Command-line flags in the usual single-dash form: "-name value", "-name=value", a switch
// alone or with "=true"; "--name" works too. Parsing stops at the first argument that is not
// a flag, or after "--".
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vl {

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Declares a flag; the returned pointer stays valid for the FlagSet's life.
  std::string* String(const std::string& name, const std::string& def, const std::string& usage);
  bool* Bool(const std::string& name, bool def, const std::string& usage);
  int64_t* Int(const std::string& name, int64_t def, const std::string& usage);

  // Parses the arguments after the program name. On an error the message and the usage are in
  // `Diagnostics()`; "-h" and "-help" (when not declared) give kHelp with the usage.
  Outcome Parse(const std::vector<std::string>& args);

  // What to print for kHelp or kError.
  const std::string& Diagnostics() const { return diagnostics_; }
  // The usage text: "Usage of <program>:" and one entry per flag, sorted by name.
  std::string Usage() const;
  // Arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the flag was given on the command line.
  bool IsSet(const std::string& name) const;

 private:
  struct Flag {
    enum Kind { kString, kBool, kInt } kind;
    std::string usage;
    std::string def_text;
    std::unique_ptr<std::string> s;
    std::unique_ptr<bool> b;
    std::unique_ptr<int64_t> i;
    bool set = false;
  };
  bool Set(Flag& f, const std::string& name, const std::string& value);

  std::string program_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
  std::string diagnostics_;
};

// Go-style boolean text: 1 t T TRUE true True 0 f F FALSE false False.
bool ParseBoolText(const std::string& s, bool* out);

}  // namespace vl
