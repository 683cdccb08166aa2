// The working conversations of chat sessions, kept in memory between turns.
//
// A conversation belongs to one owner: a user name within one workspace. The same session id
// sent by two owners names two conversations, so one user's turn never reads or replaces
// another's. Conversations idle for four hours are forgotten at the next Load or Save.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "assistant/records.h"
#include "base/clock.h"

namespace vl::assistant {

struct Owner {
  std::string Workspace;  // empty on a single-host panel
  std::string User;
  auto operator<=>(const Owner&) const = default;
};

// Messages kept per session, and images kept over all of them.
inline constexpr size_t kMaxSessionMsgs = 40;
inline constexpr size_t kMaxSessionImages = 8;

class SessionStore {
 public:
  // `clock` must outlive the store.
  explicit SessionStore(const Clock& clock = SystemClock()) : clock_(clock) {}
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // A copy of the owner's conversation under `id`, or none.
  std::optional<std::vector<Msg>> Load(const std::string& id, const Owner& owner);
  // Keeps the newest 40 messages (starting at an operator message) and 8 images.
  void Save(const std::string& id, const Owner& owner, const std::vector<Msg>& msgs);
  void Reset(const std::string& id, const Owner& owner);

 private:
  struct session {
    std::vector<Msg> msgs;
    Time seen;
  };
  using Key = std::tuple<std::string, std::string, std::string>;
  static Key keyOf(const std::string& id, const Owner& o) { return {id, o.Workspace, o.User}; }
  void sweepLocked(Time now);

  const Clock& clock_;
  std::mutex mu_;
  std::map<Key, session> sessions_;
};

// The messages with every image but the newest 8 removed; a message that lost images says by
// name which.
std::vector<Msg> capImages(std::vector<Msg> msgs);

}  // namespace vl::assistant
