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

// The panel writes some static files itself (the logo): the page asks for one right after the
// upload, before the folder check would look at the disk again.
TEST(StaticFiles, AFileThePanelJustWroteIsServedAtOnce) {
  vl::testing::TempDir tmp{"vl-assets"};
  char buf[4096];
  std::string old_cwd = ::getcwd(buf, sizeof buf);
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  auto [handler, on_disk] = webStaticHandler();
  auto serve = [&handler](const std::string& path) {
    auto r = http::NewRequest("GET", path);
    http::Recorder w;
    handler(w, *r);
    return w;
  };
  auto before = serve("/img/logo.png");
  auto embedded = serve("/shell/app.js");
  ASSERT_TRUE(MkdirAll("web/static/img", 0755));
  ASSERT_TRUE(WriteFile("web/static/img/logo.png", "\x89PNG\r\n\x1a\nlogo"));
  auto after = serve("/img/logo.png");
  ASSERT_EQ(::chdir(old_cwd.c_str()), 0);

  EXPECT_FALSE(on_disk);
  EXPECT_EQ(before.code, 404);
  EXPECT_EQ(embedded.code, 200);
  EXPECT_EQ(after.code, 200);
  EXPECT_EQ(after.body, "\x89PNG\r\n\x1a\nlogo");
}

}  // namespace
}  // namespace vl::main
