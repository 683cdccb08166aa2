// Saved conversations through the request's configuration store: loading and writing the
// documents, recording a turn, and the chats routes.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "assistant/history.h"
#include "assistant/session.h"
#include "base/http/mux.h"
#include "base/http/request.h"

namespace vl::modules::assistant {

// A document that is missing, unreadable, undecodable or another's reads as none.
std::optional<vl::assistant::Chat> assistantLoadChat(const http::Request& r,
                                                     const std::string& user,
                                                     const std::string& id);
// Never fails: anything but the user's own index reads as an empty one.
vl::assistant::ChatIndex assistantLoadIndex(const http::Request& r, const std::string& user);
// Writes the document; a new one of the single-host file store is made private to the panel.
Result<void> assistantWriteDoc(const http::Request& r, const std::string& name,
                               const std::string& data);

// The operator's side of a turn as the transcript shows it.
vl::assistant::ViewMsg assistantTurnView(const std::string& message,
                                         const std::vector<vl::assistant::ViewFile>& files);

// The saved conversations of the process: one lock serialises every change for all users.
class SavedChats {
 public:
  // Saves one turn; failures are logged, never returned. Without a history the stored one stays.
  void assistantRecordTurn(const http::Request& r, const std::string& user, const std::string& id,
                           const std::optional<std::vector<vl::assistant::Msg>>& history,
                           const std::vector<vl::assistant::ViewMsg>& entries);

  // Registers GET /api/assistant/chats and GET, PATCH and DELETE /api/assistant/chats/{id}.
  // `sessions` and this object must outlive the routes.
  void Register(http::ServeMux& mux, vl::assistant::SessionStore& sessions);

 private:
  std::mutex mu_;
};

}  // namespace vl::modules::assistant
