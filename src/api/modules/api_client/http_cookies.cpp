// The registry of the callers' cookie jars and /api/http/cookies.
#include <algorithm>

#include "api/core/gate/reply.h"
#include "api/modules/api_client/internal.h"
#include "base/strings.h"
#include "httpx/httpx.h"

namespace vl::modules::api_client {
namespace {

constexpr size_t kChangesBodyLimit = 1'048'576;
constexpr size_t kMaxChanges = 200;

struct httpCookieChanges {
  std::string Target;
  std::vector<apicookies::Change> Changes;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("target", &httpCookieChanges::Target),
                           json::Field("changes", &httpCookieChanges::Changes));
  }
};

struct jarsReply {
  std::vector<httpJarView> Jars;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("jars", &jarsReply::Jars));
  }
};

}  // namespace

std::shared_ptr<apicookies::Jar> httpJars::jar(const std::string& workspace,
                                               const std::string& owner,
                                               const std::string& target) {
  std::lock_guard lock(mu_);
  Time now = now_();
  httpJarKey key{workspace, owner, target};
  if (auto it = slots_.find(key); it != slots_.end()) {
    it->second.used = now;
    return it->second.jar;
  }
  if (slots_.size() >= maxJars) {
    auto oldest = std::min_element(slots_.begin(), slots_.end(), [](const auto& a, const auto& b) {
      return a.second.used < b.second.used;
    });
    slots_.erase(oldest);
  }
  Slot slot{std::make_shared<apicookies::Jar>(now_), now};
  return slots_.emplace(key, std::move(slot)).first->second.jar;
}

std::vector<httpJarView> httpJars::jarsOf(const std::string& workspace, const std::string& owner) {
  std::vector<std::pair<std::string, std::shared_ptr<apicookies::Jar>>> mine;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, slot] : slots_)
      if (key.workspace == workspace && key.owner == owner) mine.emplace_back(key.target, slot.jar);
  }
  // Listing takes each jar's lock after the registry's is released.
  std::vector<httpJarView> out;
  for (auto& [target, jar] : mine) {
    auto cookies = jar->All();
    if (!cookies.empty()) out.push_back(httpJarView{target, std::move(cookies)});
  }
  std::sort(out.begin(), out.end(), [](const httpJarView& a, const httpJarView& b) {
    if ((a.Target == "panel") != (b.Target == "panel")) return a.Target == "panel";
    return a.Target < b.Target;
  });
  return out;
}

void httpJars::remove(const std::string& workspace, const std::string& owner,
                      const std::string& target, const std::string& name, const std::string& domain,
                      const std::string& path) {
  std::lock_guard lock(mu_);
  for (auto& [key, slot] : slots_) {
    if (key.workspace != workspace || key.owner != owner) continue;
    if (!target.empty() && key.target != target) continue;
    if (!name.empty())
      slot.jar->Delete(domain, path, name);
    else
      slot.jar->Clear();
  }
}

size_t httpJars::size() {
  std::lock_guard lock(mu_);
  return slots_.size();
}

void handleHTTPCookies(moduleState& st, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"GET", "POST", "DELETE"})) return;
  auto [workspace, owner] = callerKey(r);
  if (r.method == "POST") {
    httpCookieChanges in;
    if (!httpx::DecodeBody(w, r, in, kChangesBodyLimit, "invalid request")) return;
    if (in.Target != "panel" && !in.Target.starts_with("ssh:"))
      return api::core::WriteJSONError(w, 400, "say which jar: panel, or ssh: and an environment");
    if (in.Changes.size() > kMaxChanges)
      return api::core::WriteJSONError(w, 400,
                                       Sprintf("at most %d cookie changes at once", kMaxChanges));
    st.jars.jar(workspace, owner, in.Target)->Apply(in.Changes);
  } else if (r.method == "DELETE") {
    const auto& q = r.Query();
    st.jars.remove(workspace, owner, std::string(TrimSpace(q.Get("target"))), q.Get("name"),
                   q.Get("domain"), q.Get("path"));
  }
  api::core::WriteJSON(w, 200, jarsReply{st.jars.jarsOf(workspace, owner)});
}

}  // namespace vl::modules::api_client
