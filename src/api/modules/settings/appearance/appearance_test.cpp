#include "api/modules/settings/appearance/appearance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "api/core/config/cfg.h"
#include "api/core/gate/gate_test_support.h"
#include "api/modules/settings/appearance/upload_testing.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/http/mux.h"
#include "base/http/sniff.h"
#include "base/testing/temp_dir.h"
#include "base/testing/work_dir.h"
#include "cfgstore/store.h"

namespace vl::modules::settings::appearance {
namespace {

using api::core::testing::AuditCapture;
using api::core::testing::BearerRequest;
using api::core::testing::CallJSON;
using api::core::testing::GateScope;
using api::core::testing::JSONReply;
using api::core::testing::LiveServer;

using testing::pngOfSize;
using testing::uploadBody;

class BrandingRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sec = api::core::testing::EnableTokenAuth(wd_.File("users.json"), wd_.File("tokens.json"));
    secrets_ = api::core::testing::MakeRoleTokens(*sec->Tokens);
    RegisterBrandingRoutes(mux_);
    server_ = std::make_unique<LiveServer>(mux_.AsHandler());
  }
  JSONReply Call(std::string method, std::string body = "", std::string who = "admin") {
    return CallJSON(
        BearerRequest(method, server_->URL("/api/branding/logo"), std::move(body), secrets_[who]));
  }

  GateScope gate_;
  vl::testing::WorkDir wd_{"vl-branding"};
  AuditCapture audit_;
  std::map<std::string, std::string> secrets_;
  http::ServeMux mux_;
  std::unique_ptr<LiveServer> server_;
};

TEST_F(BrandingRoute, UploadsAreCheckedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"one byte over 2 MiB", uploadBody(pngOfSize(2097153), ".png"), 413,
       "the image is larger than the 2048 KB limit"},
      // Its base64 alone is over the 4 MiB body limit.
      {"about 3 MiB", uploadBody(pngOfSize(3 << 20), ".png"), 400, "invalid request"},
      {"not JSON", "{", 400, "invalid request"},
      {"no dot", uploadBody(pngOfSize(100), "png"), 400, "use a PNG, JPG, GIF, BMP or ICO image"},
      {"svg is not in the table", uploadBody("<svg/>", ".svg"), 400,
       "use a PNG, JPG, GIF, BMP or ICO image"},
      {"bad base64", R"({"content":"%%%","ext":".png"})", 400, "the image could not be decoded"},
      {"nothing decoded", R"({"content":"  ","ext":".png"})", 400, "the image is empty"},
      {"text", uploadBody("hello, this is text", ".png"), 400, "that file is not an image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call("POST", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_FALSE(PathExists("web/static/img"));
  EXPECT_TRUE(audit_.Take().empty());
}

TEST_F(BrandingRoute, SingleHostLogoIsAStaticFilePerExtension) {
  auto png = Call("POST", uploadBody(pngOfSize(2097152), ".png"));
  ASSERT_EQ(png.status, 200) << png.body;
  EXPECT_EQ(png.str("url"), "/static/img/logo.png");
  // Any picture under any extension of the table; the name is the trimmed, lower-cased one.
  auto jpg = Call("POST", uploadBody(pngOfSize(64), ".JPG "));
  ASSERT_EQ(jpg.status, 200) << jpg.body;
  EXPECT_EQ(jpg.str("url"), "/static/img/logo.jpg");
  EXPECT_EQ(ReadFile("web/static/img/logo.png")->size(), 2097152u);
  EXPECT_EQ(*ReadFile("web/static/img/logo.jpg"), pngOfSize(64));
  struct stat st {};
  ASSERT_EQ(::stat("web/static/img/logo.jpg", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644);

  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].Action, "branding.logo");
  EXPECT_EQ(entries[1].Detail, ".jpg, 64 bytes");
  EXPECT_EQ(entries[1].Result, "ok");

  // The file is the logo here; the route has nothing to serve.
  auto get = Call("GET", "", "viewer");
  EXPECT_EQ(get.status, 404);
  EXPECT_EQ(get.error(), "no stored logo");
}

TEST_F(BrandingRoute, OnlyAnAdminChangesTheLogo) {
  auto r = Call("POST", uploadBody(pngOfSize(64), ".png"), "deployer");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.error(), "changing the logo requires admin role");
  EXPECT_FALSE(PathExists("web/static/img"));
  auto put = Call("PUT", "", "viewer");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.header.Get("Allow"), "GET, POST");
}

TEST_F(BrandingRoute, AFolderInTheWayIsAWriteFailure) {
  ASSERT_TRUE(MkdirAll("web/static"));
  ASSERT_TRUE(WriteFile("web/static/img", "a file where the folder goes"));
  auto r = Call("POST", uploadBody(pngOfSize(64), ".png"));
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.error().starts_with("could not save the logo: ")) << r.body;
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].Result.starts_with("error: ")) << entries[0].Result;
}

// Pictures as a real encoder writes them: each type of the table is taken for an image.
TEST(ImageTypes, RealPicturesOfEveryTypeSniffAsImages) {
  vl::testing::TempDir dir("vl-imagetypes");
  for (const char* ext : {".png", ".jpg", ".jpeg", ".gif", ".bmp", ".ico"}) {
    SCOPED_TRACE(ext);
    ASSERT_TRUE(imageTypes(ext));
    const std::string path = dir.File(std::string("pic") + ext);
    const std::string cmd = "convert -size 16x16 xc:teal '" + path + "' 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "ImageMagick's convert is needed";
    auto bytes = ReadFile(path);
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(http::DetectContentType(*bytes).starts_with("image/"))
        << http::DetectContentType(*bytes);
  }
  EXPECT_EQ(*imageTypes(".ico"), "image/x-icon");
  EXPECT_EQ(*imageTypes(".jpeg"), "image/jpeg");
  EXPECT_FALSE(imageTypes(".PNG"));  // callers lower-case first
  EXPECT_FALSE(imageTypes(".webp"));
}

class WorkspaceBranding : public ::testing::Test {
 protected:
  void SetUp() override {
    api::core::InitSecurity(std::make_shared<api::core::Security>());
    api::core::SetAccountAuth(
        [](const http::Request& r) -> std::optional<api::core::WorkspaceAccount> {
          auto role = r.CookieValue("role");
          if (!role) return std::nullopt;
          return api::core::WorkspaceAccount{"ann@example.com", *role, "ws-1", "ws-1", "", {}, ""};
        });
    api::core::SetSaaSMode(true);
    api::core::SetTenantConfig([store = store_](const std::string&) { return store; });
    RegisterBrandingRoutes(mux_);
    server_ = std::make_unique<LiveServer>(mux_.AsHandler());
  }
  void TearDown() override { api::core::SetTenantConfig(nullptr); }
  http::ClientRequest Request(std::string method, std::string body, std::string role) {
    auto req = BearerRequest(method, server_->URL("/api/branding/logo"), std::move(body), "");
    req.header.Set("Cookie", "role=" + role);
    req.header.Set("Origin", server_->URL(""));
    return req;
  }

  GateScope gate_;
  vl::testing::WorkDir wd_{"vl-branding-ws"};
  std::shared_ptr<cfgstore::FileStore> store_ =
      std::make_shared<cfgstore::FileStore>(wd_.File("ws-1"));
  http::ServeMux mux_;
  std::unique_ptr<LiveServer> server_;
};

TEST_F(WorkspaceBranding, TheLogoLivesInTheWorkspaceAndEveryRoleSeesIt) {
  ASSERT_TRUE(MkdirAll(wd_.File("ws-1")));
  EXPECT_EQ(CallJSON(Request("GET", "", "viewer")).status, 404);
  auto up = CallJSON(Request("POST", uploadBody(pngOfSize(300), ".gif"), "admin"));
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.str("url"), "/api/branding/logo");
  EXPECT_FALSE(PathExists("web/static/img"));  // the panel's files are not the workspace's

  auto got = CallJSON(Request("GET", "", "viewer"));
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, pngOfSize(300));
  EXPECT_EQ(got.header.Get("Content-Type"), "image/gif");  // the table's type, not the sniffed one
  EXPECT_EQ(got.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(got.header.Get("Cache-Control"), "no-cache");

  ASSERT_TRUE(store_->Write(Context::Background(), "branding-logo.json", R"({"data":"%%"})"));
  auto broken = CallJSON(Request("GET", "", "viewer"));
  EXPECT_EQ(broken.status, 404);
  EXPECT_EQ(broken.error(), "no stored logo");
}

}  // namespace
}  // namespace vl::modules::settings::appearance
