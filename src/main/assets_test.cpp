#include "main/assets.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/files.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/testing/temp_dir.h"

namespace vl::main {
namespace {

// A file under ./web/static replaces the embedded copy of that file only; the others still
// come from the binary.
TEST(StaticFiles, DiskOverridesEmbeddedFileByFile) {
  vl::testing::TempDir tmp{"vl-assets"};
  char buf[4096];
  std::string old_cwd = ::getcwd(buf, sizeof buf);
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  ASSERT_TRUE(MkdirAll("web/static/shell", 0755));
  ASSERT_TRUE(WriteFile("web/static/shell/app.css", "/* from disk */"));

  auto [handler, on_disk] = webStaticHandler();
  auto serve = [&handler](const std::string& path) {
    auto r = http::NewRequest("GET", path);
    http::Recorder w;
    handler(w, *r);
    return w;
  };
  auto css = serve("/shell/app.css");
  auto other = serve("/shell/app.js");
  ASSERT_EQ(::chdir(old_cwd.c_str()), 0);

  EXPECT_TRUE(on_disk);
  EXPECT_EQ(css.code, 200);
  EXPECT_EQ(css.body, "/* from disk */");
  EXPECT_EQ(other.code, 200);
  EXPECT_FALSE(other.body.empty());
}

}  // namespace
}  // namespace vl::main
