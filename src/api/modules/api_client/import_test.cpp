// Imports of OpenAPI, Swagger and Postman documents through POST /api/apiclient/import.
#include <sys/resource.h>

#include <cstdlib>

#include "api/modules/api_client/test_support.h"
#include "base/strings.h"

namespace vl::modules::api_client {
namespace {

using namespace testing;

// Reads one testdata file whole, in binary mode so that the import gets the bytes as they are
// stored. The directory comes from VL_SOURCE_DIR when that is set and not empty, otherwise from
// the path of this source file. A file that cannot be opened fails the test, but the function
// still returns, with an empty string.
std::string fixture(std::string_view name) {
  std::string dir;
  if (const char* src = std::getenv("VL_SOURCE_DIR"); src != nullptr && *src != '\0') {
    dir = std::string(src) + "/src/api/modules/api_client/testdata";
  } else {
    // __FILE__ is the path the compiler was given. When that path is relative, this branch finds
    // the fixtures only from the directory the compiler ran in; VL_SOURCE_DIR does not depend on
    // that.
    std::string here = __FILE__;
    dir = here.substr(0, here.rfind('/')) + "/testdata";
  }
  std::ifstream in(dir + "/" + std::string(name), std::ios::binary);
  EXPECT_TRUE(in) << "missing fixture " << name;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class Import : public ::testing::Test {
 protected:
  // An empty filename leaves the query parameter out altogether, which is a case of its own for
  // the naming of the collection. Other names are escaped, so slashes and backslashes arrive
  // unchanged.
  JSONReply post(std::string body, std::string filename = "") {
    std::string path = "/api/apiclient/import";
    if (!filename.empty()) path += "?filename=" + http::QueryEscape(filename);
    return CallJSON(BearerRequest("POST", panel_.URL(path), std::move(body), ""));
  }
  GateScope gate_;
  vl::testing::WorkDir work_;
  Panel panel_;
};

// Each fixture gives the requests and folders written beside it (OpenAPI in document order).
TEST_F(Import, FixturesGiveTheirRequestsAndFolders) {
  for (const char* f : {"petstore.yaml", "petstore.json", "swagger.json", "postman.json"}) {
    SCOPED_TRACE(f);
    auto r = post(fixture(f), f);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
    EXPECT_TRUE(r.body.ends_with("}\n"));
    // The expected answer lies beside the fixture, for example petstore.yaml.want. Both sides are
    // compared as parsed JSON, so the layout of the .want file does not matter.
    auto want = json::Parse(fixture(std::string(f) + ".want"));
    ASSERT_TRUE(want);
    EXPECT_EQ(r.json, *want) << json::WriteIndent(r.json);
  }
}

TEST_F(Import, RefusalsInPlainText) {
  // An empty text and a lone comment are refused like a mapping without a known key, while a
  // top-level list gets the "not a mapping" refusal. An item that is no list does not count as a
  // Postman document.
  struct Case {
    std::string body, want;
  } cases[] = {
      {"", "Unrecognized format: expected OpenAPI 'paths' or Postman 'item'"},
      {"# only a comment\n", "Unrecognized format: expected OpenAPI 'paths' or Postman 'item'"},
      {"item: {}\n", "Unrecognized format: expected OpenAPI 'paths' or Postman 'item'"},
      {"openapi: 3.0.0\n", "No paths found in OpenAPI spec"},
      {"openapi:\npaths: [1]\n", "No paths found in OpenAPI spec"},
      {"- 1\n- 2\n", "Failed to parse YAML/JSON: the document is not a mapping"},
      {"[1, 2]", "Failed to parse YAML/JSON: the document is not a mapping"},
      {"a: [1, 2\n", "Failed to parse YAML/JSON: line "},
      {"a: &x [*x]\n", "Failed to parse YAML/JSON: "},
  };
  for (const auto& tc : cases) {
    auto r = post(tc.body);
    EXPECT_EQ(r.status, 400) << tc.body;
    EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
    // Some expected texts are only the start of the answer, such as the one that ends in "line ",
    // where a position follows.
    EXPECT_TRUE(r.body.starts_with(tc.want) && r.body.ends_with("\n")) << tc.body << ": " << r.body;
  }
  // One byte over 16 MiB. The answer is the reading error and not the one an empty document gets,
  // so the size is refused before the text is parsed.
  auto big = post(std::string(16 * kMiB + 1, ' '));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body, "Failed to read body\n");
  auto get = CallJSON(BearerRequest("GET", panel_.URL("/api/apiclient/import"), "", ""));
  EXPECT_EQ(get.status, 405);
}

TEST_F(Import, AnAliasBombIsRefusedWithoutExpandingIt) {
  // The first line holds ten scalars and each further letter lists the one before it ten times. So
  // b stands for 100 scalars, c for 1000 and z for 10 to the power of 26, from about 1.2 KB of
  // text.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'z'; c++) {
    std::string prev(1, static_cast<char>(c - 1));
    bomb += std::string(1, c) + ": &" + c + " [*" + prev + ", *" + prev + ", *" + prev + ", *" +
            prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev +
            ", *" + prev + "]\n";
  }
  bomb += "item: []\n";
  ASSERT_LT(bomb.size(), 2048u);
  rusage before{}, after{};
  // ru_maxrss is the peak of the whole process, in KiB on Linux, and it never falls. The
  // difference is therefore only what the import added above the earlier peak.
  getrusage(RUSAGE_SELF, &before);
  auto r = post(bomb);
  getrusage(RUSAGE_SELF, &after);
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(
      r.body.starts_with("Failed to parse YAML/JSON: the document's aliases expand it beyond "))
      << r.body;
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KiB";  // peak grew < 64 MiB

  // A few aliases within the budget are expanded.
  auto fine = post(
      "h: &h [{key: A, value: '1'}]\nitem:\n  - request: {header: *h}\n"
      "  - request: {header: *h}\n");
  ASSERT_EQ(fine.status, 200) << fine.body;
  EXPECT_EQ(fine.json.at("requests").as_array().size(), 2u);
}

TEST_F(Import, NestingIsBounded) {
  // Puts one request inside `depth` folders. Each folder adds an object and an array, and the
  // collection and the request add two levels each: depth 60 nests 124 levels, below the 256 that
  // the refusal names, and depth 300 nests 604.
  auto nested = [](int depth) {
    std::string doc = "{\"item\":[";
    for (int i = 0; i < depth; i++) doc += "{\"name\":\"f\",\"item\":[";
    doc += "{\"request\":{}}";
    for (int i = 0; i < depth; i++) doc += "]}";
    return doc + "]}";
  };
  auto ok = post(nested(60));
  ASSERT_EQ(ok.status, 200) << ok.body.substr(0, 200);
  std::string folder = json::GetString(ok.json.at("requests").as_array()[0], "folder");
  // The folder is a path joined by " / ": the 60 nested folders and one part more for the
  // collection itself.
  EXPECT_EQ(Split(folder, " / ").size(), 61u);
  auto deep = post(nested(300));
  EXPECT_EQ(deep.status, 400);
  EXPECT_TRUE(deep.body.starts_with("Failed to parse YAML/JSON: ")) << deep.body.substr(0, 200);
  EXPECT_NE(deep.body.find("256"), std::string::npos) << deep.body.substr(0, 200);
}

TEST_F(Import, CollectionNameFromTheFileName) {
  // The document carries no title, so the folder's name can come only from the filename or the
  // default.
  const std::string doc = "paths: {/a: {get: {}}}\n";
  // Only the ending after the last dot is cut, and only when that dot is in the last path segment,
  // with both slash and backslash as separators: "a.b.json" gives "a.b", but "dir.v2/file" stays
  // whole. ".yaml" has nothing left after the cut and falls back to the default.
  struct Case {
    std::string filename, folder;
  } cases[] = {
      {"", "Imported APIs"},
      {".yaml", "Imported APIs"},
      {"petstore.yaml", "petstore"},
      {"a.b.json", "a.b"},
      {"noext", "noext"},
      {"dir.v2/file", "dir.v2/file"},
      {"dir\\x.v1\\y", "dir\\x.v1\\y"},
      {"dir/api.yml", "dir/api"},
  };
  for (const auto& tc : cases) {
    auto r = post(doc, tc.filename);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::GetString(r.json.at("requests").as_array()[0], "folder"), tc.folder)
        << tc.filename;
  }
  // Operations that are all unusable give no requests at all.
  auto none = post("swagger: '2.0'\npaths: {/a: {head: {}, get: 1}}\n");
  ASSERT_EQ(none.status, 200);
  // Compared as raw text, because the answer has null for the requests but an empty array for the
  // folders.
  EXPECT_EQ(none.body, "{\"requests\":null,\"folders\":[]}\n");
}

}  // namespace
}  // namespace vl::modules::api_client
