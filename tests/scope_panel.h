// One running panel for a file of scope tests: a data folder of its own, the accounts the tests
// sign in as (with their per-environment roles), and the calls the tests make as each of them or
// with a token. A fixture derives from ScopePanelTest, starts the panel in SetUpTestSuite and
// stops it in TearDownTestSuite; each test file is a program of its own, so the suite's state
// lives in the static members here.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "audit_file.h"
#include "base/files.h"
#include "base/json/json.h"
#include "base/testing/temp_dir.h"
#include "monitor_panel.h"
#include "panel_process.h"

namespace vl::testing {

class ScopePanelTest : public ::testing::Test {
 protected:
  struct Account {
    std::string name;
    std::string role;
    std::string env_roles;  // "local=viewer,staging=viewer", or empty
  };

  // Makes the data folder (named after `folder`) with `accounts`, starts the panel on it and
  // signs every account in.
  static void StartPanel(std::string_view folder, const std::vector<Account>& accounts) {
    dir_ = new TempDir(std::string(folder));
    data_ = new std::string(std::filesystem::canonical(dir_->path()).string());
    ASSERT_TRUE(MkdirAll(*data_ + "/config"));
    PanelCookies passwords;
    for (const auto& a : accounts) {
      passwords[a.name] = AddUser(VL_PANEL_BINARY, *data_, a.name, a.role);
      if (!a.env_roles.empty()) SetEnvRoles(VL_PANEL_BINARY, *data_, a.name, a.env_roles);
    }
    panel_ = new MonitorPanel(*data_);
    cookies_ = new PanelCookies;
    for (const auto& [name, password] : passwords) {
      (*cookies_)[name] = SignIn(panel_->URL("/api/login"), name, password);
    }
  }
  static void StopPanel() {
    delete panel_;
    delete cookies_;
    delete data_;
    delete dir_;
    panel_ = nullptr;
    cookies_ = nullptr;
    data_ = nullptr;
    dir_ = nullptr;
  }

  // A request as the account `who` or with the bearer token `who`.
  static PanelReply Call(const std::string& method, const std::string& path, const std::string& who,
                         const std::string& body = "") {
    return CallPanel(panel_->URL(path), *cookies_, method, who, body);
  }
  // A new token of ada's with `role`, limited to `envs`.
  static std::string Token(const std::string& name, const std::vector<std::string>& envs,
                           const std::string& role = "admin") {
    return NewPanelToken(panel_->URL("/api/tokens"), *cookies_, "ada", name, role, envs);
  }

  static std::string Config(std::string_view name) {
    return *data_ + "/config/" + std::string(name);
  }
  static std::string Doc(std::string_view name) { return ReadFile(Config(name)).value_or(""); }
  // Where the tests' custom action writes what it ran as.
  static std::string Ran() { return *data_ + "/ran.txt"; }
  // The request.denied entries written for `user`.
  static std::vector<json::Value> Denied(const std::string& user) {
    std::vector<json::Value> out;
    for (auto& e : AuditEntries(*data_, "request.denied")) {
      if (json::GetString(e, "user") == user) out.push_back(std::move(e));
    }
    return out;
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::string* data_ = nullptr;
  static inline MonitorPanel* panel_ = nullptr;
  static inline PanelCookies* cookies_ = nullptr;
};

}  // namespace vl::testing
