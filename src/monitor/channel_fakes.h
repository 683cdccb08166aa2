// For tests: loopback stand-ins for the hosted alert receivers that cannot run here, speaking
// their documented JSON. Paths on one server:
//   /slack/...      Slack incoming webhook: {"text": string} gets 200 "ok", else 400
//                   "invalid_payload".
//   /teams/...      Teams incoming webhook: a "message" with one Adaptive Card 1.4 attachment
//                   gets 200 "1", else 400.
//   /v2/enqueue     PagerDuty Events v2: checks routing_key, event_action, dedup_key on resolve
//                   and the payload's summary, source and severity; 202 "status":"success",
//                   else 400 "invalid event".
//   anything else   a generic receiver answering the status the test sets (200 by default).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/http/server.h"
#include "base/json/json.h"

namespace vl::monitor::testing {

// One received request together with the status it was answered with.
struct Post {
  std::string path, content_type, body;
  int status = 0;
  json::Value json() const {
    // A body that is not valid JSON gives a null value, so a test can look at the result without
    // handling a parse error.
    auto v = json::Parse(body);
    return v ? *v : json::Value();
  }
};

// Serves on a thread of its own and records each request. mu_ guards posts_ and generic_status_,
// which the handler shares with the test's thread. The handler keeps a pointer to this object, so
// it can be neither copied nor moved.
class ChannelFakes {
 public:
  ChannelFakes() : server_([this](http::ResponseWriter& w, http::Request& r) { Handle(w, r); }) {
    auto ln = http::Listener::Listen("127.0.0.1:0");
    // Without a listener no thread is started: URL() then gives port 0 and the destructor has
    // nothing to join.
    if (!ln) return;
    ln_ = std::move(*ln);
    thread_ = std::thread([this] { (void)server_.Serve(*ln_); });
  }
  ~ChannelFakes() {
    (void)server_.Shutdown(std::chrono::seconds(2));
    // Serve runs on thread_ until the server is stopped, so the join has to come last.
    server_.Close();
    if (thread_.joinable()) thread_.join();
  }
  ChannelFakes(const ChannelFakes&) = delete;
  ChannelFakes& operator=(const ChannelFakes&) = delete;

  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(ln_ ? ln_->Port() : 0) + path;
  }
  // Applies to generic requests handled from now on; posts already recorded keep their status.
  void SetGenericStatus(int status) {
    std::lock_guard lock(mu_);
    generic_status_ = status;
  }
  // Returns a copy made under the lock, so the caller can go through it while more posts arrive.
  std::vector<Post> Posts() {
    std::lock_guard lock(mu_);
    return posts_;
  }
  std::vector<Post> PostsTo(const std::string& prefix) {
    std::vector<Post> out;
    // Posts() takes the lock itself. Holding mu_ here as well would deadlock, since the mutex is
    // not recursive.
    for (auto& p : Posts()) {
      if (p.path.starts_with(prefix)) out.push_back(p);
    }
    return out;
  }
  // Waits until `n` posts arrived in all; false after 20 s.
  bool WaitFor(size_t n) {
    // The count covers every post since construction, rejected ones included, and is never reset:
    // after two posts, waiting for the next one means WaitFor(3).
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return posts_.size() >= n; });
  }

 private:
  // Null both for a missing key and for a value that is not an object, so the checks below need no
  // type test of their own before looking up a member.
  static const json::Value* Member(const json::Value& v, const char* key) {
    if (!v.is_object()) return nullptr;
    return v.as_object().if_contains(key);
  }
  static bool NonEmptyString(const json::Value* v) {
    return v && v->is_string() && !v->as_string().empty();
  }
  static bool ValidCard(const json::Value& v) {
    const auto* type = Member(v, "type");
    const auto* att = Member(v, "attachments");
    // The order matters: the attachments are known to be an array before their size is read, and
    // to hold exactly one before the first is taken.
    if (!type || *type != "message" || !att || !att->is_array() || att->as_array().size() != 1)
      return false;
    const auto& a = att->as_array()[0];
    const auto* ct = Member(a, "contentType");
    const auto* content = Member(a, "content");
    if (!ct || *ct != "application/vnd.microsoft.card.adaptive" || !content) return false;
    const auto* ctype = Member(*content, "type");
    const auto* version = Member(*content, "version");
    const auto* body = Member(*content, "body");
    if (!ctype || *ctype != "AdaptiveCard" || !version || *version != "1.4" || !body ||
        !body->is_array())
      return false;
    for (const auto& el : body->as_array()) {
      if (!NonEmptyString(Member(el, "type"))) return false;
    }
    return true;
  }
  // Which fields are required depends on the action: resolve and acknowledge need a dedup_key but
  // no payload, while trigger needs a payload but no dedup_key. Any other action is refused.
  static bool ValidPagerDuty(const json::Value& v) {
    const auto* action = Member(v, "event_action");
    if (!NonEmptyString(Member(v, "routing_key")) || !action || !action->is_string()) return false;
    if (*action == "resolve" || *action == "acknowledge")
      return NonEmptyString(Member(v, "dedup_key"));
    if (*action != "trigger") return false;
    const auto* payload = Member(v, "payload");
    if (!payload || !NonEmptyString(Member(*payload, "summary")) ||
        !NonEmptyString(Member(*payload, "source")))
      return false;
    const auto* sev = Member(*payload, "severity");
    return sev && (*sev == "critical" || *sev == "error" || *sev == "warning" || *sev == "info");
  }

  void Handle(http::ResponseWriter& w, http::Request& r) {
    // A body that cannot be read is still recorded, as an empty one. It then fails to parse, and
    // the null value makes the three checked receivers answer 400.
    auto body = r.ReadAll(1 << 20);
    Post p{r.path, r.header.Get("Content-Type"), body ? *body : ""};
    auto parsed = json::Parse(p.body);
    json::Value v = parsed ? *parsed : json::Value();
    std::string answer;
    if (p.path.starts_with("/slack/")) {
      // text must be the only member: {"text":"a","channel":"b"} gets 400.
      bool ok = v.is_object() && v.as_object().size() == 1 && Member(v, "text") &&
                Member(v, "text")->is_string();
      p.status = ok ? 200 : 400;
      answer = ok ? "ok" : "invalid_payload";
    } else if (p.path.starts_with("/teams/")) {
      bool ok = ValidCard(v);
      p.status = ok ? 200 : 400;
      answer = ok ? "1" : "Bad payload received by generic incoming webhook.";
    } else if (p.path == "/v2/enqueue") {
      bool ok = ValidPagerDuty(v);
      p.status = ok ? 202 : 400;
      answer = ok ? R"({"status":"success","message":"Event processed"})"
                  : R"({"status":"invalid event","message":"Event object is invalid"})";
    } else {
      // Held only while the status is read; the block below locks the same mutex again.
      std::lock_guard lock(mu_);
      p.status = generic_status_;
    }
    {
      // Recorded before the answer goes out, so a sender that has its reply can rely on the post
      // being in Posts().
      std::lock_guard lock(mu_);
      posts_.push_back(p);
      cv_.notify_all();
    }
    w.WriteHeader(p.status);
    // The generic receiver leaves the answer empty and so sends a status without a body.
    if (!answer.empty() && p.status != 204) (void)w.Write(answer);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Post> posts_;
  int generic_status_ = 200;
  // Declared after the mutex, the condition variable and the posts its handler uses, so it is
  // built after them and destroyed before them.
  http::Server server_;
  std::unique_ptr<http::Listener> ln_;
  std::thread thread_;
};

}  // namespace vl::monitor::testing
