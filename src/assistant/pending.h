// Proposals: state-changing tool calls the model asked for, held until the operator who caused
// them confirms or dismisses them. Nothing here runs a call; the routes do, on confirmation.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "assistant/records.h"
#include "assistant/session.h"
#include "base/clock.h"

namespace vl::assistant {

// How long a proposal waits, and how many may wait for one owner in one chat.
inline constexpr auto kProposalLifetime = std::chrono::minutes(5);
inline constexpr size_t kMaxWaitingProposals = 6;
inline constexpr std::string_view kTooManyProposals =
    "there are already several proposed actions waiting for the operator; wait for them to "
    "confirm or dismiss those before proposing another";

// One proposed call. `owner` and `session` never leave the process.
struct PendingAction {
  std::string ID;  // 32 lower-case hex digits from the secure random source
  std::string Tool;
  json::Value Args;  // a private copy, numbers kept as the model wrote them
  std::string Summary;
  Time Expires{};
  Owner owner;
  std::string session;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("id", &PendingAction::ID), Field("tool", &PendingAction::Tool),
                           Field("args", &PendingAction::Args),
                           Field("summary", &PendingAction::Summary),
                           Field("expires", &PendingAction::Expires));
  }
};

// Every waiting proposal of the process. Thread-safe; expired entries leave only when walked
// by Propose or taken.
class PendingStore {
 public:
  // `clock` must outlive the store.
  explicit PendingStore(const Clock& clock = SystemClock()) : clock_(clock) {}
  PendingStore(const PendingStore&) = delete;
  PendingStore& operator=(const PendingStore&) = delete;

  // Records a proposal for the owner's chat `session`, or refuses it (the limit of six, or
  // arguments that cannot be copied).
  Result<PendingAction> Propose(const Owner& owner, const std::string& session,
                                const std::string& tool, const json::Value& args);
  // The proposal when it belongs to that owner and session and has not expired; a proposal that
  // belongs to them is consumed either way. Another owner's attempt leaves it waiting.
  std::optional<PendingAction> Take(const Owner& owner, const std::string& session,
                                    const std::string& id);

 private:
  const Clock& clock_;
  std::mutex mu_;
  std::map<std::string, PendingAction> items_;
};

// One line naming what the call would do ("Restart web, db on prod").
std::string Summarize(std::string_view tool, const json::Value& args);

// The note that tells the model, on its next turn, what became of its proposal.
Msg OutcomeMsg(bool confirmed, std::string_view output, bool failed, const PendingAction& p);

}  // namespace vl::assistant
