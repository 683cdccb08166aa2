/*
 * Checks the folder dialog's refusals and the text helpers behind it. One test goes through the
 * real HTTP server to cover the status codes and the order of the checks, while the others call
 * the functions directly. Tests that depend on VL_FOLDERPICK set it for their own scope, because
 * the code reads the variable on each call.
 */
#include "api/modules/files/picker.h"

#include <gtest/gtest.h>

#include "api/core/gate/gate_test_support.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"

namespace vl::modules::files {
namespace {

using api::core::testing::BearerRequest;
using api::core::testing::CallJSON;
using api::core::testing::GateScope;
using api::core::testing::LiveServer;
using vl::testing::ScopedEnv;

TEST(FolderPick, RefusedBeforeAnythingStarts) {
  GateScope gate;
  http::ServeMux mux;
  RegisterHostPickRoutes(mux);
  LiveServer server(mux.AsHandler());
  struct Case {
    const char* env;
    std::string error;
  };
  // The requests come over loopback, so the location check passes and a value of "1" gives the
  // same answer as none at all. Only "0" changes the reason, because the gate is asked first.
  for (const auto& c : std::vector<Case>{
           {nullptr, "this platform has no native folder dialog; type the path instead"},
           {"1", "this platform has no native folder dialog; type the path instead"},
           {"0", "the folder dialog is switched off on this install (VL_FOLDERPICK=0)"}}) {
    ScopedEnv env("VL_FOLDERPICK", c.env);
    auto res = CallJSON(
        BearerRequest("POST", server.URL("/api/host/pick-folder"), "{\"title\":\"Pick\"}", ""));
    EXPECT_EQ(res.status, 403) << res.body;
    EXPECT_EQ(res.error(), c.error);
  }
  // The body is decoded before the refusal, so broken JSON gives 400 and not 403.
  auto bad = CallJSON(BearerRequest("POST", server.URL("/api/host/pick-folder"), "[", ""));
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.error().starts_with("invalid JSON body: ")) << bad.body;
}

TEST(FolderPick, CallerOnAnotherMachine) {
  GateScope gate;
  ScopedEnv env("VL_FOLDERPICK", nullptr);
  auto r = http::NewRequest("POST", "/api/host/pick-folder");
  // Set by hand, since a request through the test server would come from this machine. The
  // variable must be unset as well, because "1" would skip this check.
  r->remote_addr = "192.0.2.7:5000";
  EXPECT_EQ(folderPickUnavailable(*r),
            "the folder dialog would open on the Velmora's own screen, not this one — type the "
            "path instead");
}

TEST(FolderPick, TitleAndStart) {
  EXPECT_EQ(folderPickTitle(""), "Select a folder");
  EXPECT_EQ(folderPickTitle("  \t "), "Select a folder");
  // The literal is split after each hex escape because the letters c and d are hex digits and
  // would be read as part of it. The two bytes C2 85 are one control character and become a single
  // blank.
  EXPECT_EQ(folderPickTitle("a\nb\x7f"
                            "c\xc2\x85"
                            "d"),
            "a b c d");
  EXPECT_EQ(folderPickTitle(std::string(200, 'x')), std::string(120, 'x'));
  // Characters, not bytes: 130 two-byte letters keep 120 whole ones.
  std::string wide;
  for (int i = 0; i < 130; ++i) wide += "é";
  // 120 letters of two bytes each make 240 bytes; a limit in bytes would have kept only 60
  // letters.
  EXPECT_EQ(folderPickTitle(wide).size(), 240u);
  vl::testing::TempDir dir{"vl-pick"};
  EXPECT_EQ(folderPickStart(" " + dir.path() + "/./ "), dir.path());
  EXPECT_EQ(folderPickStart("relative"), "");
  EXPECT_EQ(folderPickStart(dir.path() + "/missing"), "");
  // The path exists but is a file, and only a folder can be a start.
  EXPECT_EQ(folderPickStart("/etc/hostname"), "");
}

TEST(FolderPick, PowerShellText) {
  // UTF-16LE units, a surrogate pair included, in base64.
  EXPECT_EQ(encodePowerShell("Write-Output 'hé 😀'"),
            "VwByAGkAdABlAC0ATwB1AHQAcAB1AHQAIAAnAGgA6QAgAD3YAN4nAA==");
  // Looks for the lines the dialog depends on rather than comparing the whole script, so other
  // lines can change freely.
  std::string_view s = folderPickScript();
  for (std::string_view piece :
       {"[Console]::OutputEncoding = [System.Text.Encoding]::UTF8",
        "Add-Type -AssemblyName System.Windows.Forms", "$dialog.Description = $env:VL_PICK_TITLE",
        "$dialog.ShowNewFolderButton = $false", "$dialog.SelectedPath = $env:VL_PICK_START",
        "$owner.Opacity = 0", "$owner.TopMost = $true", "$owner.ShowInTaskbar = $false",
        "($area.Left + 100), ($area.Top + 100)", "$dialog.ShowDialog($owner)",
        "[Console]::Out.Write($dialog.SelectedPath)", "$owner.Close()"})
    EXPECT_NE(s.find(piece), std::string_view::npos) << piece;
}

}  // namespace
}  // namespace vl::modules::files
