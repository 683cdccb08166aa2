/*
 * Keeps conversations in memory, keyed by id and owner together, with one mutex around each public
 * operation. Load and Save first drop sessions idle for more than four hours, then restart the
 * idle time of the one they touch. Save also limits how many messages and images are kept.
 */
#include "assistant/session.h"

#include "base/strings.h"

namespace vl::assistant {

namespace {
constexpr auto kIdle = std::chrono::hours(4);
}

// Walks from the newest message back, so the latest images survive. With one place left and images
// a, b, c, it drops a and b, keeps c and names the dropped ones in the text.
std::vector<Msg> capImages(std::vector<Msg> msgs) {
  size_t kept = 0;
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    auto& imgs = it->Images;
    if (imgs.empty()) continue;
    size_t left = kMaxSessionImages - kept;
    if (imgs.size() <= left) {
      kept += imgs.size();
      continue;
    }
    size_t drop = imgs.size() - left;
    std::vector<std::string> names;
    for (size_t i = 0; i < drop; i++) names.push_back(imgs[i].Name);
    imgs.erase(imgs.begin(), imgs.begin() + static_cast<std::ptrdiff_t>(drop));
    it->Text = std::string(
        TrimSpace(it->Text + "\n[image no longer attached: " + Join(names, ", ") + "]"));
    kept += imgs.size();
  }
  return msgs;
}

// The caller must hold mu_.
void SessionStore::sweepLocked(Time now) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (now - it->second.seen > kIdle) {
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<std::vector<Msg>> SessionStore::Load(const std::string& id, const Owner& owner) {
  std::lock_guard lock(mu_);
  Time now = clock_.Now();
  sweepLocked(now);
  auto it = sessions_.find(keyOf(id, owner));
  if (it == sessions_.end()) return std::nullopt;
  it->second.seen = now;
  return it->second.msgs;
}

void SessionStore::Save(const std::string& id, const Owner& owner, const std::vector<Msg>& msgs) {
  std::lock_guard lock(mu_);
  Time now = clock_.Now();
  sweepLocked(now);
  std::vector<Msg> kept;
  if (msgs.size() <= kMaxSessionMsgs) {
    kept = msgs;
  } else {
    // Starts at an operator's message, so the history doesn't open with tool results whose calls
    // were cut off. If the window has none, an empty conversation is stored.
    for (size_t i = msgs.size() - kMaxSessionMsgs; i < msgs.size(); i++) {
      if (msgs[i].Role == "user" && msgs[i].Results.empty()) {
        kept.assign(msgs.begin() + static_cast<std::ptrdiff_t>(i), msgs.end());
        break;
      }
    }
  }
  sessions_[keyOf(id, owner)] = session{capImages(std::move(kept)), now};
}

void SessionStore::Reset(const std::string& id, const Owner& owner) {
  std::lock_guard lock(mu_);
  sessions_.erase(keyOf(id, owner));
}

}  // namespace vl::assistant
