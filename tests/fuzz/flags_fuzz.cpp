// The flag parser over argument lists (one argument per line of the input).
#include <cstdint>
#include <string>
#include <vector>

#include "base/flag.h"
#include "fuzz_check.h"

// Splits the input at newlines into an argument list and parses it against a string, a bool and an
// integer flag. A successful parse must leave no more Args() than it was given; any other outcome
// must leave a diagnostic.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl;
  std::string_view text = fuzz::Text(data, size);
  std::vector<std::string> args;
  size_t start = 0;
  // With <=, a trailing newline gives a last empty argument: "a\n" yields "a" and "".
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    args.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  FlagSet fs("velmora");
  std::string* addr = fs.String("addr", "localhost:8099", "listen address");
  bool* verbose = fs.Bool("v", false, "verbose");
  int64_t* n = fs.Int("n", 3, "count");
  auto outcome = fs.Parse(args);
  if (outcome == FlagSet::Outcome::kOk) {
    FUZZ_CHECK(fs.Args().size() <= args.size(), "input", text);
  } else {
    FUZZ_CHECK(!fs.Diagnostics().empty(), "input", text);
  }
  (void)fs.Usage();
  (void)addr;
  (void)verbose;
  (void)n;
  bool b;
  (void)ParseBoolText(std::string(text), &b);
  return 0;
}
