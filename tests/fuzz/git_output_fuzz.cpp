// Clone URLs and git's own output as the local driver reads them: any bytes parse without a
// fault, a recognised remote always holds a valid project, the header never goes to a URL that
// is not http(s), and patches stay within their limit and their counts within their lines.
#include <cstdint>

#include "fuzz_check.h"
#include "gitrepo/local.h"
#include "gitrepo/worktree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl::gitrepo;
  std::string_view text = vl::fuzz::Text(data, size);

  auto remote = ParseRemote(text);
  if (!remote.Provider.empty()) {
    FUZZ_CHECK(validateProject(remote.Provider, remote.Project).has_value(), "url", text, "project",
               remote.Project);
  }
  auto env = authEnv(text, "Authorization: Basic eDp5");
  if (!env.empty()) {
    FUZZ_CHECK(env.size() == 3 && env[1].starts_with("GIT_CONFIG_KEY_0=http"), "url", text);
    FUZZ_CHECK(env[1].find('@') == std::string::npos, "url", text, "key", env[1]);
  }

  auto files = parseNameStatus(text);
  applyNumstat(files, text);
  for (const auto& f : files) FUZZ_CHECK(f.Additions >= 0 && f.Deletions >= 0, "output", text);

  std::string patch = stripDiffHeader(text);
  FUZZ_CHECK(patch.empty() || patch.starts_with("@@"), "diff", text);
  FUZZ_CHECK(text.ends_with(patch), "diff", text);
  FileChange fc;
  setPatch(fc, text);
  FUZZ_CHECK(fc.Patch.size() <= kPatchLimit, "patch", text);
  FUZZ_CHECK(fc.PatchTruncated == (text.size() > kPatchLimit), "patch", text);
  FUZZ_CHECK(fc.Additions + fc.Deletions <= static_cast<int64_t>(fc.Patch.size()), "patch", text);

  WorkStatus st;
  st.addFile(text, 9);
  FUZZ_CHECK(st.Files.size() <= 1, "entry", text);
  return 0;
}
