#include "diagnostics/diagnostics.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "base/files.h"
#include "base/format.h"
#include "base/http/server.h"
#include "base/strings.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"

namespace vl::diagnostics {
namespace {

using vl::testing::ScopedEnv;
using vl::testing::TempDir;

struct Entry {
  std::string name, data;
};

std::vector<Entry> ReadZip(const std::string& bytes) {
  std::vector<Entry> out;
  struct archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
  struct archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    Entry en{archive_entry_pathname(e), ""};
    char buf[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0)
      en.data.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(n, 0) << archive_error_string(a);
    out.push_back(std::move(en));
  }
  archive_read_free(a);
  return out;
}

std::string Bundle(const Facts& f) {
  std::string bytes;
  auto r = Write(
      [&](std::string_view b) -> Result<void> {
        bytes.append(b);
        return Ok();
      },
      f);
  EXPECT_TRUE(r) << r.error().message();
  return bytes;
}

const Entry* Find(const std::vector<Entry>& es, std::string_view name) {
  for (const auto& e : es) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

std::string SelfExe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

void SetAge(const std::string& path, int seconds_ago) {
  struct timeval t[2] = {{::time(nullptr) - seconds_ago, 0}, {::time(nullptr) - seconds_ago, 0}};
  ASSERT_EQ(::utimes(path.c_str(), t), 0);
}

class Diagnostics : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MkdirAll(data_ + "/logs"));
    ASSERT_TRUE(MkdirAll(data_ + "/config"));
    ASSERT_TRUE(MkdirAll(temp_));
    ASSERT_TRUE(WriteFile(data_ + "/config/config.json", "{\"password\": \"hunter2-config\"}"));
    ASSERT_TRUE(WriteFile(data_ + "/logs/audit.log",
                          "{\"user\": \"alice\", \"secret\": \"audit-secret\"}\n"));
  }
  Facts facts() const { return {"1.2.3", data_, "localhost", "logs/server.log", temp_}; }

  TempDir dir_{"vl-diag"};
  std::string data_ = dir_.path();
  std::string temp_ = data_ + "/tmp";
};

TEST_F(Diagnostics, HoldsTheLogEndsAndTheTextsInOrder) {
  std::string big(20 << 20, 'a');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('0' + (i / 4096) % 10);
  ASSERT_TRUE(WriteFile(data_ + "/logs/server.log", big));
  ASSERT_TRUE(WriteFile(data_ + "/logs/server.log.1", "older lines\n"));
  ASSERT_TRUE(WriteFile(data_ + "/logs/crash.log", "started\n"));
  // Installer logs: three of the panel's, one older of the panel's, one newer of another product.
  for (int i = 0; i < 4; i++) {
    std::string p = temp_ + "/MSI" + std::to_string(i) + ".LOG";
    ASSERT_TRUE(
        WriteFile(p, i % 2 ? "=== Product: Velmora ==="
                           : std::string("P\0r\0o\0d\0u\0c\0t\0:\0 \0V\0e\0l\0m\0o\0r\0a\0", 32)));
    SetAge(p, 100 + i * 10);
  }
  ASSERT_TRUE(WriteFile(temp_ + "/msiother.log", "Product: Something Else"));
  SetAge(temp_ + "/msiother.log", 10);

  auto entries = ReadZip(Bundle(facts()));
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"logs/server.log", "logs/server.log.1",
                                             "logs/crash.log", "installer/MSI0.LOG",
                                             "installer/MSI1.LOG", "installer/MSI2.LOG",
                                             "README.txt", "summary.txt", "env.txt", "files.txt"}));
  EXPECT_EQ(entries[0].data, big.substr(big.size() - 8388608));
  EXPECT_EQ(entries[1].data, "older lines\n");
  for (const auto& e : entries) {
    EXPECT_EQ(e.data.find("hunter2-config"), std::string::npos) << e.name;
    EXPECT_EQ(e.data.find("audit-secret"), std::string::npos) << e.name;
  }
  const Entry* files = Find(entries, "files.txt");
  ASSERT_TRUE(files);
  EXPECT_NE(files->data.find(data_ + "/config\n  config.json "), std::string::npos) << files->data;
  EXPECT_NE(files->data.find("<dir>"), std::string::npos);
}

TEST_F(Diagnostics, SummaryNamesThePortOwner) {
  auto ln = http::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  int busy = (*ln)->Port();
  int free_port = 0;
  {
    auto other = http::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(other);
    free_port = (*other)->Port();
  }
  struct Case {
    std::string addr, want, unwanted;
  };
  const Case cases[] = {
      {"127.0.0.1:" + std::to_string(busy),
       Sprintf("%-18s in use by ", Sprintf("Port %d:", busy)) + BaseName(SelfExe()) +
           Sprintf(" (process %d)\n", ::getpid()),
       ""},
      {"localhost:" + std::to_string(free_port),
       Sprintf("%-18s nothing is listening on it\n", Sprintf("Port %d:", free_port)), ""},
      {"localhost", "Listen address:    localhost\n", "Port "},
  };
  for (const auto& c : cases) {
    Facts f = facts();
    f.listen_addr = c.addr;
    auto entries = ReadZip(Bundle(f));
    const Entry* s = Find(entries, "summary.txt");
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->data.starts_with("Velmora diagnostics\n\nGenerated:         ")) << s->data;
    EXPECT_NE(s->data.find("Version:           1.2.3\n"), std::string::npos) << s->data;
    EXPECT_NE(s->data.find(c.want), std::string::npos) << s->data;
    if (!c.unwanted.empty()) {
      EXPECT_EQ(s->data.find(c.unwanted), std::string::npos) << s->data;
    }
    EXPECT_NE(s->data.find("Proxy:             "), std::string::npos);
  }
}

TEST_F(Diagnostics, EnvShowsOnlyHarmlessValues) {
  ASSERT_TRUE(WriteFile(data_ + "/.env.local",
                        "# a comment with VL_SECRET=x\n"
                        "export VL_ADDR = 0.0.0.0:9000 \n"
                        "VL_ADMIN_PASSWORD=s3cret\n"
                        "VL_MODE=\"offline\"\n"
                        "JUSTANAME\n"));
  ScopedEnv a("vl_addr", "lower"), b("HTTPS_PROXY", "http://user:pw@proxy:1"),
      c("VL_DATA_DIR", "/data"), d("CONTROL_PLANE_DSN", "postgres://u:pw@db/x"),
      e("VL_PUSH_RELAY", "http://ru:RELAYPASS@relay.mine:8443");
  auto entries = ReadZip(Bundle(facts()));
  const Entry* env = Find(entries, "env.txt");
  ASSERT_TRUE(env);
  const std::string& t = env->data;
  EXPECT_TRUE(
      t.starts_with("Your settings, in .env.local\n\n"
                    "  VL_ADDR=0.0.0.0:9000\n"
                    "  VL_ADMIN_PASSWORD=(set)\n"
                    "  VL_MODE=\"offline\"\n"
                    "  JUSTANAME=(set)\n"
                    "\nThe installer's defaults, in .env\n\n"
                    "  (none: open " +
                    data_ +
                    "/.env: no such file or directory)\n"
                    "\nVariables in the environment\n\n"))
      << t;
  EXPECT_NE(t.find("  CONTROL_PLANE_DSN=(set)\n"), std::string::npos);
  EXPECT_NE(t.find("  HTTPS_PROXY=(set)\n"), std::string::npos);
  EXPECT_NE(t.find("  VL_DATA_DIR=/data\n"), std::string::npos);
  EXPECT_NE(t.find("  VL_PUSH_RELAY=http://ru:[REDACTED]@relay.mine:8443\n"), std::string::npos);
  EXPECT_EQ(t.find("RELAYPASS"), std::string::npos);
  EXPECT_NE(t.find("  vl_addr=(set)\n"), std::string::npos);
  EXPECT_EQ(t.find("s3cret"), std::string::npos);
  EXPECT_EQ(t.find("VL_SECRET"), std::string::npos);
  EXPECT_EQ(t.find("pw@"), std::string::npos);
}

TEST_F(Diagnostics, AnUnreadableLogBecomesANote) {
  ASSERT_TRUE(MkdirAll(data_ + "/logs/crash.log"));  // a folder where the log should be
  auto entries = ReadZip(Bundle(facts()));
  EXPECT_FALSE(Find(entries, "logs/crash.log"));
  const Entry* s = Find(entries, "summary.txt");
  ASSERT_TRUE(s);
  EXPECT_NE(s->data.find("Note:              could not read " + data_ + "/logs/crash.log: read " +
                         data_ + "/logs/crash.log: is a directory\n"),
            std::string::npos)
      << s->data;
}

TEST_F(Diagnostics, SaveWritesAPrivateFileOrNothing) {
  TempDir out_dir("vl-diag");
  const std::string& out = out_dir.path();
  auto path = Save(out, facts());
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_TRUE(BaseName(*path).starts_with("velmora-diagnostics-"));
  EXPECT_TRUE(path->ends_with(".zip"));
  EXPECT_EQ(BaseName(*path).size(), std::string("velmora-diagnostics-20060102-150405.zip").size());
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(ReadZip(ReadFile(*path).value_or("")).empty());

  // A folder that does not exist is not created.
  EXPECT_FALSE(Save(out + "/missing", facts()));
  EXPECT_FALSE(PathExists(out + "/missing"));
  // A sink that fails ends the writing with its error.
  auto r = Write([](std::string_view) -> Result<void> { return Fail("disk full"); }, facts());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "disk full");
}

TEST(DefaultDir, PrefersTheSettingThenTheDesktop) {
  TempDir home_dir("vl-diag");
  const std::string& home = home_dir.path();
  ScopedEnv h("HOME", home.c_str()), x("XDG_DESKTOP_DIR", nullptr);
  {
    ScopedEnv d("VL_DIAGNOSTICS_DIR", "/not/checked");
    EXPECT_EQ(DefaultDir("/data"), "/not/checked");
  }
  ScopedEnv d("VL_DIAGNOSTICS_DIR", nullptr);
  EXPECT_EQ(DefaultDir("/data"), "/data");
  ASSERT_TRUE(MkdirAll(home + "/Desktop"));
  EXPECT_EQ(DefaultDir("/data"), home + "/Desktop");
  ASSERT_TRUE(MkdirAll(home + "/Schreibtisch"));
  ScopedEnv x2("XDG_DESKTOP_DIR", (home + "/Schreibtisch").c_str());
  EXPECT_EQ(DefaultDir("/data"), home + "/Schreibtisch");
}

}  // namespace
}  // namespace vl::diagnostics
