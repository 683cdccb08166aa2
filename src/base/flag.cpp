/*
 * Turns command-line arguments into typed values held in a map keyed by flag name. Declaring a
 * flag stores its default and hands back a pointer, through which the caller reads the value after
 * Parse has run, so declarations must come before Parse. Parse splits an argument into name and
 * value, passes them to Set for conversion, and leaves what follows the flags in rest_. Error and
 * help text collects in diagnostics_.
 */
#include "base/flag.h"

#include <charconv>

#include "base/format.h"

namespace vl {

// Matches the listed spellings exactly, so "yes" or "tRUE" is refused. On a false return *out
// keeps its earlier value.
bool ParseBoolText(const std::string& s, bool* out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    *out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    *out = false;
    return true;
  }
  return false;
}

std::string* FlagSet::String(const std::string& name, const std::string& def,
                             const std::string& usage) {
  Flag f{Flag::kString, usage, def, std::make_unique<std::string>(def), nullptr, nullptr};
  // Taken before the move: moving the unique_ptr into the map hands over ownership but leaves the
  // string at the same address.
  auto* p = f.s.get();
  flags_[name] = std::move(f);
  return p;
}

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  Flag f{Flag::kBool, usage, def ? "true" : "false", nullptr, std::make_unique<bool>(def), nullptr};
  auto* p = f.b.get();
  flags_[name] = std::move(f);
  return p;
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, const std::string& usage) {
  Flag f{Flag::kInt, usage, std::to_string(def), nullptr, nullptr, std::make_unique<int64_t>(def)};
  auto* p = f.i.get();
  flags_[name] = std::move(f);
  return p;
}

bool FlagSet::IsSet(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.set;
}

// Converts the text by the flag's kind and marks the flag as set only once that worked. The
// message left on failure has no usage text; Parse appends it.
bool FlagSet::Set(Flag& f, const std::string& name, const std::string& value) {
  switch (f.kind) {
    case Flag::kString:
      *f.s = value;
      break;
    case Flag::kBool:
      if (!ParseBoolText(value, f.b.get())) {
        diagnostics_ = Sprintf("invalid boolean value %q for -%s: parse error\n", value, name);
        return false;
      }
      break;
    case Flag::kInt: {
      int64_t v = 0;
      auto r = std::from_chars(value.data(), value.data() + value.size(), v);
      // The end pointer check refuses trailing text: "12x" yields 12 but stops at the x. Empty or
      // out-of-range text comes back as an error code.
      if (r.ec != std::errc() || r.ptr != value.data() + value.size()) {
        diagnostics_ = Sprintf("invalid value %q for flag -%s: parse error\n", value, name);
        return false;
      }
      *f.i = v;
      break;
    }
  }
  f.set = true;
  return true;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  diagnostics_.clear();
  size_t i = 0;
  for (; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        i++;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      diagnostics_ = Sprintf("bad flag syntax: %s\n", a) + Usage();
      return Outcome::kError;
    }
    std::string value;
    bool has_value = false;
    // Splits at the first '=', so "-a=b=c" gives the name a and the value "b=c".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    // Looked up before the help check, so a program that declares its own "h" or "help" gets that
    // flag instead.
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        diagnostics_ = Usage();
        return Outcome::kHelp;
      }
      diagnostics_ = Sprintf("flag provided but not defined: -%s\n", name) + Usage();
      return Outcome::kError;
    }
    Flag& f = it->second;
    if (f.kind == Flag::kBool) {
      // A switch does not take the next argument: in "-v false" v becomes true, and "false" ends
      // the flags and lands in rest_.
      if (!has_value) value = "true";
    } else if (!has_value) {
      if (i + 1 >= args.size()) {
        diagnostics_ = Sprintf("flag needs an argument: -%s\n", name) + Usage();
        return Outcome::kError;
      }
      // Taken as it stands even with a leading dash, so "-n -5" gives n the value -5.
      value = args[++i];
    }
    if (!Set(f, name, value)) {
      diagnostics_ += Usage();
      return Outcome::kError;
    }
  }
  for (; i < args.size(); i++) rest_.push_back(args[i]);
  return Outcome::kOk;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    std::string type = f.kind == Flag::kString ? "string" : (f.kind == Flag::kInt ? "int" : "");
    if (!type.empty()) line += " " + type;
    if (name.size() == 1 && type.empty())
      line += "\t";
    else
      line += "\n    \t";
    std::string usage;
    for (char c : f.usage) {
      usage.push_back(c);
      if (c == '\n') usage += "    \t";
    }
    line += usage;
    // A default equal to the kind's zero value (empty text, false or 0) is left out of the usage.
    bool zero = f.kind == Flag::kString
                    ? f.def_text.empty()
                    : (f.kind == Flag::kBool ? f.def_text == "false" : f.def_text == "0");
    if (!zero) {
      if (f.kind == Flag::kString)
        line += Sprintf(" (default %q)", f.def_text);
      else
        line += " (default " + f.def_text + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace vl
