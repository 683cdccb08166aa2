// The /api/diskmap/ and /api/dupfind/ routes through the real HTTP server, over real folders of
// a temporary directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "api/core/gate/gate_test_support.h"
#include "api/core/gate/security.h"
#include "api/modules/disk_cleanup/disk_cleanup.h"
#include "api/modules/disk_cleanup/summaries.h"
#include "base/files.h"
#include "base/http/response.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "diskmap/diskmap.h"
#include "dupfind/dupfind.h"

namespace vl::modules::disk_cleanup {
namespace {

using api::core::testing::AuditCapture;
using api::core::testing::BearerRequest;
using api::core::testing::CallJSON;
using api::core::testing::GateScope;
using api::core::testing::JSONReply;
using api::core::testing::LiveServer;
using hostscope::Scope;
using vl::testing::ScopedEnv;

// Reads a count that may be absent: a missing key or a value that is not an integer gives 0, and a
// reply that is not an object gives -1. An expectation of 0 would therefore also pass with the key
// missing.
int64_t IntOf(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return -1;
  const auto* x = v.as_object().if_contains(key);
  return x && x->is_int64() ? x->as_int64() : 0;
}

void Put(const std::string& p, std::string_view data) {
  ASSERT_TRUE(MkdirAll(DirName(p)).has_value());
  ASSERT_TRUE(WriteFile(p, data).has_value());
}

// Goes through the JSON writer so that quotes and other special characters in a path are escaped.
std::string PathsJSON(const std::vector<std::string>& paths) {
  json::Array a;
  for (const auto& p : paths) a.emplace_back(p);
  return json::Write(json::Value(std::move(a)));
}

// Serves both groups of routes from one mux. The engines are made here and passed in through
// deps_, so a test can hang a hook on the very engine that answers its requests.
class DiskRoutes : public ::testing::Test {
 protected:
  DiskRoutes() {
    // Three scopes for three situations: "t" is open to operators, "vol" is admin-only, and "gone"
    // points to a folder that does not exist, so that reading it fails. The lambda uses dir_ and
    // vol_ through this, so it must not be called once the fixture is gone.
    auto scopes = [this] {
      return std::vector<Scope>{{"t", "Test", dir_.path(), "panel", false, 0},
                                {"vol", "Volume", vol_.path(), "volume", true, 0},
                                {"gone", "Gone", dir_.File("no-such-folder"), "user", false, 0}};
    };
    // Fixed to false so that the results do not depend on whether the tests run as root.
    auto elevated = [] { return false; };
    deps_.diskmap = std::make_shared<diskmap::Engine>(scopes, elevated);
    deps_.dupfind = std::make_shared<dupfind::Engine>(scopes, elevated);
    RegisterDiskMapRoutes(mux_, deps_);
    RegisterDupFindRoutes(mux_, deps_);
  }
  JSONReply Call(std::string method, std::string path, std::string body = "",
                 std::string secret = "") {
    return CallJSON(BearerRequest(method, server_.URL(path), std::move(body), secret));
  }
  std::string F(std::string_view rel) const { return dir_.File(rel); }

  GateScope gate_;
  ScopedEnv gate_env_{"VL_HOSTCLEAN", nullptr};
  vl::testing::TempDir dir_{"vl-diskroutes"};
  vl::testing::TempDir vol_{"vl-diskroutes-vol"};
  AuditCapture audit_;
  Deps deps_;
  http::ServeMux mux_;
  // Declared last so that it is destroyed first, while the mux and the engines its requests use
  // are still there.
  LiveServer server_{mux_.AsHandler()};
};

TEST_F(DiskRoutes, StatusesAndTextsOfBothTables) {
  Put(F("d/f"), "x");
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  };
  // The table has to run before anything is measured or searched: several rows expect the 409 for
  // a location without results. The rows that name "t" change nothing, and the analysis of "gone"
  // fails. Largest with an empty scope gives 404, because that route has no check of its own for a
  // blank scope.
  std::vector<Case> cases = {
      {"GET", "/api/diskmap/analyze", "", 405, "method GET not allowed"},
      {"POST", "/api/diskmap/scopes", "", 405, "method POST not allowed"},
      {"GET", "/api/dupfind/delete", "", 405, "method GET not allowed"},
      {"POST", "/api/diskmap/analyze", "{", 400, "could not read the request: unexpected EOF"},
      {"POST", "/api/diskmap/analyze", "", 400, "name the location to analyze"},
      {"POST", "/api/diskmap/analyze", "{}", 400, "name the location to analyze"},
      {"POST", "/api/diskmap/analyze", R"({"scope":"  "})", 400, "name the location to analyze"},
      {"POST", "/api/diskmap/analyze", R"({"scope":"nope"})", 404, "no such scope on this host"},
      {"POST", "/api/diskmap/tree", R"({"scope":"t"})", 409,
       "nothing has been measured for this location yet — press Analyze first"},
      {"POST", "/api/diskmap/largest", R"({"scope":""})", 404, "no such scope on this host"},
      {"POST", "/api/diskmap/analyze", R"({"scope":"gone"})", 500,
       dir_.File("no-such-folder") + " could not be read"},
      {"POST", "/api/diskmap/delete", R"({"scope":"t","paths":[]})", 400,
       "this deletes files, and a directory takes everything inside it: resend with confirm set "
       "to true"},
      {"POST", "/api/diskmap/delete", R"({"scope":"t","paths":[],"confirm":true})", 400,
       "name what to delete — an empty list is not taken to mean all of it"},
      {"POST", "/api/diskmap/delete", R"({"scope":"nope","paths":["x"],"confirm":true})", 404,
       "no such scope on this host"},
      {"POST", "/api/dupfind/search", "", 400, "name the location to search"},
      {"POST", "/api/dupfind/search", R"({"scope":"nope"})", 404, "no such scope on this host"},
      {"POST", "/api/dupfind/results", R"({"scope":"t"})", 409,
       "no duplicates have been searched for in this location yet — press Search first"},
      {"POST", "/api/dupfind/delete", R"({"scope":"t","paths":["x"]})", 400,
       "this deletes files: resend with confirm set to true"},
      {"POST", "/api/dupfind/delete", R"({"scope":"t","confirm":true})", 400,
       "name the copies to delete — an empty list is not taken to mean all of them"},
      {"POST", "/api/dupfind/delete", R"({"scope":"t","paths":["x"],"confirm":true})", 409,
       "no duplicates have been searched for in this location yet — press Search first"},
  };
  for (const Case& c : cases) {
    JSONReply r = Call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << " " << r.body;
    EXPECT_EQ(r.error(), c.error) << c.path << " " << c.body;
  }
  EXPECT_EQ(Call("GET", "/api/diskmap/delete").header.Get("Allow"), "POST");
  EXPECT_TRUE(audit_.Take().empty());  // refusals before the engine are not audited

  // With a measurement in place the next request is refused for its climbing path, and not with
  // the 409 for a location without results.
  ASSERT_EQ(Call("POST", "/api/diskmap/analyze", R"({"scope":"t"})").status, 200);
  JSONReply climb = Call("POST", "/api/diskmap/tree", R"({"scope":"t","rel":"../x"})");
  EXPECT_EQ(climb.status, 400);
  EXPECT_EQ(climb.error(), "path ../x must not climb above the scope");

  // A second walk while one runs: 409 from either engine.
  JSONReply busy_map, busy_find, progress;
  deps_.diskmap->onListDir = [&](const std::string& rel) {
    // The empty name is the scope's root. The walk lists the folder d as well, and without this
    // filter the two requests would be sent again there.
    if (rel != "") return;
    busy_map = Call("POST", "/api/diskmap/analyze", R"({"scope":"t"})");
    progress = Call("GET", "/api/diskmap/progress");
  };
  ASSERT_EQ(Call("POST", "/api/diskmap/analyze", R"({"scope":"t"})").status, 200);
  EXPECT_EQ(busy_map.status, 409);
  EXPECT_EQ(busy_map.error(), "another disk analysis or deletion is already running on this host");
  EXPECT_EQ(progress.str("op"), "analyze");
  EXPECT_EQ(progress.str("scope"), "t");
  // The same trick for the other engine: the second search is sent from inside the first, so the
  // two overlap without any timing.
  deps_.dupfind->onReadDir = [&](const std::string& rel) {
    if (rel == "") busy_find = Call("POST", "/api/dupfind/search", R"({"scope":"t"})");
  };
  ASSERT_EQ(Call("POST", "/api/dupfind/search", R"({"scope":"t"})").status, 200);
  EXPECT_EQ(busy_find.status, 409);
  EXPECT_EQ(busy_find.error(), "a duplicate search is already running on this host");
}

TEST_F(DiskRoutes, SwitchedOffOnEveryRoute) {
  ScopedEnv off("VL_HOSTCLEAN", "0");
  for (auto [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/diskmap/scopes"},
                                                        {"POST", "/api/diskmap/analyze"},
                                                        {"POST", "/api/diskmap/tree"},
                                                        {"POST", "/api/diskmap/largest"},
                                                        {"GET", "/api/diskmap/progress"},
                                                        {"POST", "/api/diskmap/cancel"},
                                                        {"POST", "/api/diskmap/delete"},
                                                        {"POST", "/api/dupfind/search"},
                                                        {"POST", "/api/dupfind/results"},
                                                        {"GET", "/api/dupfind/progress"},
                                                        {"POST", "/api/dupfind/cancel"},
                                                        {"POST", "/api/dupfind/delete"}}) {
    // A complete, confirmed deletion is sent to every route, so the 403 is due to the switch and
    // not to a missing field.
    JSONReply r = Call(method, path, R"({"scope":"t","confirm":true,"paths":["x"]})");
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.error(), "host cleanup is switched off on this install (VL_HOSTCLEAN=0)") << path;
  }
}

TEST_F(DiskRoutes, BatchLimitsAndRoles) {
  Put(F("a"), "same");
  Put(F("b"), "same");
  std::vector<std::string> five_hundred(500, "nope"), five_hundred_one(501, "nope");
  // Makes the names differ, from nope0 to nope499, so that the count of 500 below cannot come from
  // one path repeated. The longer list can stay as it is, since it is refused for its length
  // before the engine sees it.
  for (size_t i = 0; i < 500; ++i) five_hundred[i] += std::to_string(i);
  JSONReply ok = Call("POST", "/api/diskmap/delete",
                      R"({"scope":"t","confirm":true,"paths":)" + PathsJSON(five_hundred) + "}");
  EXPECT_EQ(ok.status, 200) << ok.body;
  // Exactly 500 paths pass the limit, and each name that does not exist is counted as missing, not
  // as an error.
  EXPECT_EQ(ok.json.at("missing").as_int64(), 500);
  JSONReply over =
      Call("POST", "/api/diskmap/delete",
           R"({"scope":"t","confirm":true,"paths":)" + PathsJSON(five_hundred_one) + "}");
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.error(),
            "501 paths in one request is more than this will take (limit 500) — delete in "
            "smaller batches");

  // Files from 1 byte up are asked for, because the copies are just four bytes long.
  ASSERT_EQ(Call("POST", "/api/dupfind/search", R"({"scope":"t","minBytes":1})").status, 200);
  ok = Call("POST", "/api/dupfind/delete",
            R"({"scope":"t","confirm":true,"paths":)" + PathsJSON(five_hundred) + "}");
  EXPECT_EQ(ok.status, 200);
  // The duplicate finder treats the same unknown names differently: they are refused, not reported
  // as missing. The request as a whole still succeeds with 200.
  EXPECT_EQ(ok.json.at("refused").as_int64(), 500);
  over = Call("POST", "/api/dupfind/delete",
              R"({"scope":"t","confirm":true,"paths":)" + PathsJSON(five_hundred_one) + "}");
  EXPECT_EQ(over.error(),
            "501 files in one request is more than this will take (limit 500) — delete in "
            "smaller batches");

  // The admin searches the admin-only volume; an operator may not read it back or delete.
  Put(vol_.path() + "/x", "dup");
  Put(vol_.path() + "/y", "dup");
  ASSERT_EQ(Call("POST", "/api/dupfind/search", R"({"scope":"vol","minBytes":1})").status, 200);
  // Everything above ran without a token and counted as admin. From here on the secret decides the
  // role, so the admin's search of the volume has to come before this line.
  auto sec = api::core::testing::EnableTokenAuth(F("users.json"), F("tokens.json"));
  auto secrets = api::core::testing::MakeRoleTokens(*sec->Tokens);
  std::string op = secrets["operator"];
  JSONReply scopes = Call("GET", "/api/diskmap/scopes", "", op);
  ASSERT_EQ(scopes.status, 200);
  EXPECT_FALSE(scopes.json.at("admin").as_bool());
  // The operator is shown all three scopes, including the admin-only volume and the one whose
  // folder is missing.
  EXPECT_EQ(scopes.json.at("scopes").as_array().size(), 3u);
  EXPECT_EQ(scopes.json.at("classes").as_array().size(), 8u);
  EXPECT_EQ(scopes.str("platform"), "linux");
  // The result exists and the operator is refused it because of the scope. The admin's 200 for the
  // same request just below shows that the refusal is not down to a missing search.
  JSONReply results = Call("POST", "/api/dupfind/results", R"({"scope":"vol"})", op);
  EXPECT_EQ(results.status, 403);
  EXPECT_EQ(results.error(), "this scope requires the admin role");
  EXPECT_EQ(Call("POST", "/api/dupfind/results", R"({"scope":"vol"})", secrets["admin"]).status,
            200);
  JSONReply analyze = Call("POST", "/api/diskmap/analyze", R"({"scope":"vol"})", op);
  EXPECT_EQ(analyze.status, 403);
  EXPECT_EQ(analyze.error(), "this scope requires the admin role");
  // This refusal comes from the role of the route and not from the scope, which is open to
  // operators. That is why the text differs from the one for the volume.
  for (std::string path : {"/api/diskmap/delete", "/api/dupfind/delete"}) {
    JSONReply del = Call("POST", path, R"({"scope":"t","confirm":true,"paths":["a"]})", op);
    EXPECT_EQ(del.status, 403) << path;
    EXPECT_EQ(del.error(), "requires admin role") << path;
  }
  EXPECT_TRUE(FileExists(F("a")));
  // A viewer may not even list the scopes.
  EXPECT_EQ(Call("GET", "/api/diskmap/scopes", "", secrets["viewer"]).status, 403);
}

TEST_F(DiskRoutes, DeletionLimitedToTheChoice) {
  vl::testing::TempDir outside("vl-diskroutes-out");
  Put(outside.File("canary"), "alive");
  Put(F("holder/own.txt"), "12345");
  // Two links to the same outside folder: one lies inside a folder that is deleted whole, the
  // other is named directly in the request. Neither may lead the deletion to the canary.
  ASSERT_EQ(::symlink(outside.path().c_str(), F("holder/to-outside").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), F("last-link").c_str()), 0);
  Put(F("twice.bin"), "abc");
  ASSERT_EQ(Call("POST", "/api/diskmap/analyze", R"({"scope":"t"})").status, 200);
  // Throws away the entry of the analysis, so that the deletion's entry is the only one left to
  // check later.
  audit_.Take();

  // Six paths, traced one by one: holder goes with its file of 5 bytes, and the first twice.bin
  // with 3 bytes, which makes 2 files, 1 directory and 8 B. The second twice.bin is already gone
  // by then and counts as missing. The link, the path through the link and the empty path are the
  // 3 refusals.
  JSONReply del = Call(
      "POST", "/api/diskmap/delete",
      R"({"scope":"t","confirm":true,"paths":["holder","last-link","last-link/canary","","twice.bin","twice.bin"]})");
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.json.at("files").as_int64(), 2);
  EXPECT_EQ(del.json.at("dirs").as_int64(), 1);
  EXPECT_EQ(del.json.at("missing").as_int64(), 1);
  EXPECT_EQ(del.json.at("refused").as_int64(), 3);
  // The counts that stayed 0 are written too; the flags that stayed false are not.
  EXPECT_EQ(del.json.at("inUse").as_int64(), 0);
  EXPECT_EQ(del.json.at("denied").as_int64(), 0);
  EXPECT_FALSE(del.json.as_object().contains("needsElevation"));
  EXPECT_FALSE(del.json.as_object().contains("canceled"));
  EXPECT_EQ(del.json.at("scanFiles").as_int64(), 0);
  const auto& errors = del.json.at("errors").as_array();
  // The empty path stands for the scope itself, and its refusal has a text of its own.
  EXPECT_NE(std::find(errors.begin(), errors.end(),
                      json::Value("refusing to delete the analyzed location itself")),
            errors.end());
  // The link inside holder was removed as a link and not followed, so the file it led to is still
  // there.
  EXPECT_TRUE(FileExists(outside.File("canary")));
  EXPECT_FALSE(PathExists(F("holder")));
  // A link named directly is refused and stays, whereas the one inside holder went together with
  // its folder.
  EXPECT_TRUE(PathExists(F("last-link")));
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "diskmap.delete");
  EXPECT_EQ(entries[0].Target, "t");
  // The paths are listed as they were sent, so the empty one shows up as the gap between two
  // commas.
  EXPECT_EQ(entries[0].Detail,
            "freed 8 B across 2 file(s) and 1 directory removed whole; 1 already gone; 3 refused "
            "by the path guard: holder, last-link, last-link/canary, , twice.bin, twice.bin");
  JSONReply tree = Call("POST", "/api/diskmap/tree", R"({"scope":"t"})");
  // The deletion marks the kept measurement as stale, and a client can tell from this that it
  // should analyze again. With nothing left to show, the list of children is null and not an empty
  // array.
  EXPECT_TRUE(tree.json.at("stale").as_bool());
  EXPECT_TRUE(tree.json.at("children").is_null());
}

// A bind mount below the scope: the walk never enters it and no deletion reaches into it. The
// mount is made by this test binary run again under `unshare -m`, in a mount namespace of its
// own, so it never shows outside and no thread of this process is forked.
TEST_F(DiskRoutes, BindMountBelowTheScopeIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  // Being root is not enough everywhere, as a container can forbid new namespaces. Running a
  // command that does nothing finds this out first, and the test is then skipped instead of
  // failed.
  if (std::system("unshare -m --propagation private true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no private mount namespace here";
  }
  vl::testing::TempDir outside("vl-diskroutes-mnt");
  Put(outside.File("inside-mount"), "mounted data");
  Put(F("holder/own.txt"), "12345");
  ASSERT_TRUE(MkdirAll(F("holder/mnt")).has_value());
  vl::testing::TempDir logs("vl-diskroutes-log");
  char self[4096];
  // readlink does not end the text with a zero byte, so one byte of the buffer is held back for
  // the terminator set below.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  // The two variables tell the inner test that it is being run on purpose and which folders to
  // use. The filter limits the second run to that one test, and the quotes keep paths with spaces
  // in one piece. Its output goes to a folder outside the scope, so the log does not add to the
  // files counted there.
  std::string cmd = "VL_TEST_BIND_SOURCE='" + outside.path() + "' VL_TEST_BIND_SCOPE='" +
                    dir_.path() + "' unshare -m --propagation private '" + self +
                    "' --gtest_filter=MountNamespace.DeleteAroundABindMount >'" +
                    logs.File("inner.log") + "' 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  auto log = ReadFile(logs.File("inner.log"));
  ASSERT_TRUE(log.has_value());
  // The exit status alone proves too little, since a run whose test was skipped also ends with 0.
  // This line is printed by gtest only for a test that ran and passed.
  EXPECT_NE(log->find("[       OK ] MountNamespace.DeleteAroundABindMount"), std::string::npos)
      << *log;
  // Checked once more from outside the inner namespace, on the real folders.
  EXPECT_TRUE(FileExists(outside.File("inside-mount")));
  EXPECT_TRUE(FileExists(F("holder/own.txt")));
}

// The inner half of the test above; skipped unless that test runs it.
TEST(MountNamespace, DeleteAroundABindMount) {
  const char* source = std::getenv("VL_TEST_BIND_SOURCE");
  const char* root = std::getenv("VL_TEST_BIND_SCOPE");
  // In an ordinary run of the whole binary the variables are not set, and nothing may be mounted
  // then.
  if (source == nullptr || root == nullptr) GTEST_SKIP() << "run by BindMountBelowTheScope";
  std::string scope_path = root;
  // The mount point was created by the outer test. A bind mount takes no file system type and no
  // options, hence the two null pointers.
  ASSERT_EQ(::mount(source, (scope_path + "/holder/mnt").c_str(), nullptr, MS_BIND, nullptr), 0);
  // There is no fixture here, so the gate, the engine, the mux and the server are put together by
  // hand, in the same order as in DiskRoutes.
  GateScope gate;
  auto scopes = [scope_path] {
    return std::vector<Scope>{{"t", "Test", scope_path, "panel", false, 0}};
  };
  Deps deps;
  // Reports elevated rights, so the refusals below are due to the mount and not to a lack of
  // permission.
  deps.diskmap = std::make_shared<diskmap::Engine>(scopes, [] { return true; });
  http::ServeMux mux;
  RegisterDiskMapRoutes(mux, deps);
  LiveServer server(mux.AsHandler());
  auto call = [&](std::string path, std::string body) {
    return CallJSON(BearerRequest("POST", server.URL(path), std::move(body), ""));
  };
  JSONReply scan = call("/api/diskmap/analyze", R"({"scope":"t"})");
  ASSERT_EQ(scan.status, 200) << scan.body;
  EXPECT_EQ(IntOf(scan.json, "files"), 1);  // own.txt only: the mount is not entered
  // The folder the mount lies on is counted as skipped, so the scan does show that something was
  // left out.
  EXPECT_EQ(IntOf(scan.json, "skipped"), 1);
  JSONReply del = call("/api/diskmap/delete",
                       R"({"scope":"t","confirm":true,"paths":["holder","holder/mnt"]})");
  ASSERT_EQ(del.status, 200) << del.body;
  // holder/mnt is refused as the mount itself, and holder because deleting it whole would reach
  // the mount inside. The refusal covers the entire folder, which is why own.txt is still expected
  // below.
  EXPECT_EQ(IntOf(del.json, "refused"), 2) << del.body;
  EXPECT_TRUE(FileExists(std::string(source) + "/inside-mount"));
  EXPECT_TRUE(FileExists(scope_path + "/holder/own.txt"));
  ::umount(((scope_path + "/holder/mnt")).c_str());
}

TEST_F(DiskRoutes, AnalyzeAuditAndCancel) {
  // 2048 and 2 bytes make 2050, and divided by 1024 that is 2.0 KB after rounding. The three
  // directories are the scope's root, a and b.
  Put(F("a/one"), std::string(2048, 'x'));
  Put(F("b/two"), "yy");
  // Nothing is running yet, so both engines answer that there was nothing to cancel.
  EXPECT_FALSE(Call("POST", "/api/diskmap/cancel").json.at("canceled").as_bool());
  EXPECT_FALSE(Call("POST", "/api/dupfind/cancel").json.at("canceled").as_bool());
  JSONReply a = Call("POST", "/api/diskmap/analyze", R"({"scope":"t"})");
  ASSERT_EQ(a.status, 200);
  auto entries = audit_.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "diskmap.analyze");
  EXPECT_EQ(entries[0].Target, "t");
  // The elapsed time differs from run to run, so it is taken from the reply. This also checks that
  // the audit entry and the reply give the same time.
  EXPECT_EQ(entries[0].Detail, "2.0 KB across 2 files in 3 directories (" + a.str("elapsed") + ")");

  JSONReply canceled;
  // The cancel request is sent from inside the walk, when it lists folder a, so it is certain to
  // meet a running analysis.
  deps_.diskmap->onListDir = [&](const std::string& rel) {
    if (rel == "a") canceled = Call("POST", "/api/diskmap/cancel");
  };
  a = Call("POST", "/api/diskmap/analyze", R"({"scope":"t"})");
  // A cancelled analysis is not an error: the reply is 200 with what was gathered so far, marked
  // as partial.
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.json.at("partial").as_bool());
  EXPECT_TRUE(canceled.json.at("canceled").as_bool());
  EXPECT_TRUE(audit_.Take().at(0).Detail.ends_with("; canceled part way"));

  JSONReply find_canceled;
  deps_.dupfind->onReadDir = [&](const std::string& rel) {
    if (rel == "a") find_canceled = Call("POST", "/api/dupfind/cancel");
  };
  JSONReply s = Call("POST", "/api/dupfind/search", R"({"scope":"t"})");
  EXPECT_EQ(s.status, 200);
  EXPECT_TRUE(s.json.at("partial").as_bool());
  EXPECT_TRUE(find_canceled.json.at("canceled").as_bool());
  // The search was stopped while it was still listing folders, so no file had been considered or
  // compared and all the counts are 0.
  EXPECT_EQ(audit_.Take().at(0).Detail,
            "0 B reclaimable across 0 group(s); 0 file(s) considered, 0 compared (" +
                s.str("elapsed") + "); canceled part way");
}

TEST_F(DiskRoutes, DuplicatesSearchedAndSurplusDeleted) {
  // 10000 bytes divided by 1024 is 9.77, which appears as 9.8 KB in the audit detail of the
  // deletion.
  std::string data(10000, 'd');
  Put(F("x/copy1"), data);
  Put(F("y/copy2"), data);
  JSONReply s = Call("POST", "/api/dupfind/search", R"({"scope":"t","minBytes":1})");
  ASSERT_EQ(s.status, 200) << s.body;
  ASSERT_EQ(s.json.at("groups").as_array().size(), 1u);
  EXPECT_EQ(audit_.Take().at(0).Action, "dupfind.search");
  // Refers into s.json, so s has to stay unchanged for as long as members is in use.
  const auto& members = s.json.at("groups").as_array()[0].at("members").as_array();
  std::string surplus;
  for (const auto& m : members) {
    // The keep flag is written only where it is set, so the member without it is the copy that may
    // be deleted. With two copies there is exactly one such member.
    if (!m.as_object().contains("keep")) surplus = json::GetString(m, "rel");
  }
  ASSERT_FALSE(surplus.empty());
  // The path is pasted in without escaping, which is fine for the plain names created above.
  JSONReply del = Call("POST", "/api/dupfind/delete",
                       R"({"scope":"t","confirm":true,"paths":[")" + surplus + R"("]})");
  ASSERT_EQ(del.status, 200);
  EXPECT_EQ(del.json.at("files").as_int64(), 1);
  auto e = audit_.Take().at(0);
  EXPECT_EQ(e.Action, "dupfind.delete");
  EXPECT_EQ(e.Detail, "freed 9.8 KB across 1 copy/ies: " + surplus);
  // The stored result is brought up to date by the deletion: a group with one copy left is no
  // longer a duplicate and disappears, and the result is marked as stale.
  JSONReply after = Call("POST", "/api/dupfind/results", R"({"scope":"t"})");
  EXPECT_TRUE(after.json.at("stale").as_bool());
  EXPECT_TRUE(after.json.at("groups").as_array().empty());
}

TEST(Summaries, Table) {
  diskmap::Scan scan;
  scan.bytes = 1536;
  scan.files = 3;
  scan.dirs = 2;
  scan.elapsed = "850ms";
  EXPECT_EQ(analyzeSummary(scan), "1.5 KB across 3 files in 2 directories (850ms)");
  scan.partial = true;
  scan.denied = 2;
  scan.needsElevation = true;
  EXPECT_EQ(analyzeSummary(scan),
            "1.5 KB across 3 files in 2 directories (850ms); canceled part way; 2 location(s) "
            "unreadable (panel elevated: false)");
  // An elapsed text of 1200 characters is not realistic. It is simply the easiest way to push the
  // summary over its limit of 1000.
  scan.elapsed = std::string(1200, 's');
  std::string cut = analyzeSummary(scan);
  // The mark is added after the cut, so the text ends up longer than the limit. Sizes are in bytes
  // and the ellipsis takes three of them in UTF-8, so the mark has 14 and the whole comes to 1014.
  EXPECT_EQ(cut.size(), 1000 + std::string("…[truncated]").size());
  EXPECT_TRUE(cut.ends_with("…[truncated]"));

  struct MapCase {
    diskmap::DeleteResult r;
    std::string want;
  };
  diskmap::DeleteResult one;
  one.bytes = 10;
  one.files = 3;
  one.dirs = 1;
  // A copy of the first result in which only the directory count differs, to tell "1 directory"
  // from "2 directories".
  diskmap::DeleteResult two = one;
  two.dirs = 2;
  // Sets every note at once, which fixes their order in the text. needsElevation keeps its default
  // here, and so the text reads "panel elevated: true".
  diskmap::DeleteResult all;
  all.canceled = true;
  all.missing = 1;
  all.inUse = 2;
  all.denied = 3;
  all.refused = 4;
  std::vector<MapCase> cases = {
      {one, "freed 10 B across 3 file(s) and 1 directory removed whole: p, q"},
      {two, "freed 10 B across 3 file(s) and 2 directories removed whole: p, q"},
      {all,
       "freed 0 B across 0 file(s); stopped part way by the operator; 1 already gone; 2 in use; "
       "3 refused for lack of permission (panel elevated: true); 4 refused by the path guard: p, "
       "q"},
  };
  for (const MapCase& c : cases) EXPECT_EQ(mapDeleteSummary(c.r, {"p", "q"}), c.want);
  // 300 paths of 40 characters with two more between neighbours make 12598, well over the limit of
  // 2000 for deletions.
  std::vector<std::string> many(300, std::string(40, 'p'));
  std::string long_detail = mapDeleteSummary(one, many);
  EXPECT_EQ(long_detail.size(), 2000 + std::string("…[truncated]").size());

  dupfind::DeleteResult f;
  f.bytes = 2048;
  f.files = 2;
  // The last remaining copy is named before the missing and the refused files. inUse and denied
  // stay 0 and must leave no trace in the text.
  f.keptLast = 1;
  f.missing = 1;
  f.refused = 2;
  EXPECT_EQ(findDeleteSummary(f, {"a"}),
            "freed 2.0 KB across 2 copy/ies; 1 refused as the last remaining copy; 1 already "
            "gone; 2 refused by the guard: a");
  EXPECT_EQ(findDeleteSummary(f, many).size(), 2000 + std::string("…[truncated]").size());
  dupfind::Result res;
  res.wasted = 1 << 20;
  // Two empty groups are enough, as the summary looks at the number of groups and not at what is
  // in them.
  res.groups = std::vector<dupfind::Group>(2);
  res.scanned = 10;
  res.compared = 4;
  res.elapsed = "1.5s";
  res.denied = 1;
  EXPECT_EQ(searchSummary(res),
            "1.0 MB reclaimable across 2 group(s); 10 file(s) considered, 4 compared (1.5s); 1 "
            "unreadable (panel elevated: true)");
}

}  // namespace
}  // namespace vl::modules::disk_cleanup
