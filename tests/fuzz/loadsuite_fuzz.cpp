// Load-test suites: any array of suites decodes or fails cleanly; a suite that normalises and
// validates stays the same when its stored form is read and normalised again; expanding its
// texts with its variables and data rows never fails, and text without a reference is kept.
#include <cstdint>

#include "base/clock.h"
#include "fuzz_check.h"
#include "loadgen/suite.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl;
  using namespace vl::loadgen;
  std::string_view text = fuzz::Text(data, size);
  auto suites = json::Unmarshal<std::vector<Suite>>(text);
  if (!suites) return 0;
  static FakeClock clock(FromUnix(1767225600));
  static Rand rand(1);
  Runtime rt{&clock, &rand};
  for (auto& s : *suites) {
    Normalize(s);
    if (!Validate(s)) continue;
    std::string stored = json::Marshal(s);
    auto back = json::Unmarshal<Suite>(stored);
    FUZZ_CHECK(back.has_value(), "stored", stored);
    auto notes = Normalize(*back);
    std::string again = json::Marshal(*back);
    FUZZ_CHECK(notes.empty() && again == stored, "stored", stored, "again", again);
    FUZZ_CHECK(Validate(*back).has_value(), "stored", stored);

    Vars vars(s.Variables.begin(), s.Variables.end());
    vars["__user"] = "1";
    for (const auto& d : s.Data) {
      const auto& row = d.pick(1, rand);
      for (size_t i = 0; i < row.size() && i < d.compiled->columns.size(); i++) {
        vars[d.compiled->columns[i]] = row[i];
      }
    }
    for (const auto& ref : allSteps(s)) {
      const Step& st = *ref.step;
      for (const std::string* t :
           {&st.Url, &st.Body, static_cast<const std::string*>(&s.BaseUrl)}) {
        std::string out = expand(*t, vars, rt);
        if (t->find("${") == std::string::npos) FUZZ_CHECK(out == *t, "text", *t, "out", out);
      }
      for (const auto& h : st.Headers) {
        (void)expand(h.Name, vars, rt);
        (void)expand(h.Value, vars, rt);
      }
    }
    (void)Describe(s.Load);
    (void)ExpectedSamples(s);
    for (const auto& c : s.Criteria) (void)Describe(c);
  }
  return 0;
}
