/*
 * Keeps each user's conversations as one document per chat plus an index document that lists them,
 * and serves them over HTTP. A change loads the chat, edits and writes it, and then brings the
 * index into line, so the chat document comes first and the index follows. Recording, renaming and
 * deleting hold the same mutex over that whole sequence, because the store calls are separate
 * reads and writes. Opening a chat also feeds its saved history back to the in-memory session
 * store.
 */
#include "api/modules/assistant/history.h"

#include <sys/stat.h>

#include "api/core/config/cfg.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/security_roles.h"
#include "api/core/gate/tenancy.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "cfgstore/store.h"

namespace vl::modules::assistant {

namespace as = vl::assistant;
namespace core = vl::api::core;

namespace {

constexpr size_t kMaxRenameBody = 4096;
constexpr std::string_view kNotFound = "conversation not found";

struct renameRequest {
  std::string Title;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("title", &renameRequest::Title));
  }
};

// Sessions are keyed by tenant as well as user, while the document names take the user alone and
// rely on the request's own store.
as::Owner ownerOf(const http::Request& r) {
  return as::Owner{core::TenantSlug(r), core::RequestUser(r).first};
}

}  // namespace

std::optional<as::Chat> assistantLoadChat(const http::Request& r, const std::string& user,
                                          const std::string& id) {
  auto store = core::Cfg(r);
  auto data = store->Read(r.ctx, as::ChatDoc(user, id));
  if (!data) return std::nullopt;
  as::Chat c;
  // The document must itself name this id and this user; being found under the expected name is
  // not enough.
  if (!json::Unmarshal(*data, c) || c.ID != id || c.Owner != user) return std::nullopt;
  return c;
}

as::ChatIndex assistantLoadIndex(const http::Request& r, const std::string& user) {
  auto store = core::Cfg(r);
  as::ChatIndex idx;
  auto data = store->Read(r.ctx, as::IndexDoc(user));
  // A failed decode may have filled part of idx, so it is replaced whole instead of being used
  // half read.
  if (!data || !json::Unmarshal(*data, idx) || idx.Owner != user) idx = as::ChatIndex{};
  idx.Owner = user;
  return idx;
}

Result<void> assistantWriteDoc(const http::Request& r, const std::string& name,
                               const std::string& data) {
  auto store = core::Cfg(r);
  auto before = store->Read(r.ctx, name);
  // Only a clear "not found" counts as new. After any other read error the document is taken to
  // exist, and the mode of its file is left alone.
  bool existed = before || !before.error().Is(cfgstore::ErrNotFound());
  if (auto w = store->Write(r.ctx, name, data); !w) return w;
  // Conversations may quote what the operator's systems said: new files are the panel's alone.
  if (auto* fs = dynamic_cast<cfgstore::FileStore*>(store.get()); fs != nullptr && !existed) {
    (void)::chmod(JoinPath(fs->Dir(), name).c_str(), 0600);
  }
  return Ok();
}

as::ViewMsg assistantTurnView(const std::string& message, const std::vector<as::ViewFile>& files) {
  as::ViewMsg v;
  v.Role = "user";
  v.Text = message;
  v.Files = files;
  return v;
}

void SavedChats::assistantRecordTurn(const http::Request& r, const std::string& user,
                                     const std::string& id,
                                     const std::optional<std::vector<as::Msg>>& history,
                                     const std::vector<as::ViewMsg>& entries) {
  std::lock_guard lock(mu_);
  // The first turn of a conversation finds no document and starts from a chat with an empty title.
  auto chat = assistantLoadChat(r, user, id).value_or(as::Chat{id, "", user});
  // Without a history, the turn is still added to the visible transcript while the stored model
  // context stays as it was.
  if (history) chat.History = as::ForDisk(*history);
  chat.AddTurn(std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()), entries);
  // Returning here leaves the index untouched, so it never gains an entry for a conversation whose
  // document could not be saved.
  if (auto w = assistantWriteDoc(r, as::ChatDoc(user, id), json::Marshal(chat)); !w) {
    log::Printf("WARNING: assistant: saving conversation for %s: %v", user, w.error().message());
    return;
  }
  auto idx = assistantLoadIndex(r, user);
  auto store = core::Cfg(r);
  // Put returns the ids that no longer have a place in the index. Their documents go too, or they
  // would stay in the store with nothing listing them.
  for (const auto& gone : idx.Put(chat.Summary())) {
    (void)cfgstore::Delete(r.ctx, *store, as::ChatDoc(user, gone));
  }
  if (auto w = assistantWriteDoc(r, as::IndexDoc(user), json::Marshal(idx)); !w) {
    log::Printf("WARNING: assistant: saving conversation list for %s: %v", user,
                w.error().message());
  }
}

void SavedChats::Register(http::ServeMux& mux, as::SessionStore& sessions) {
  using auth::Role;
  // Every route below passes through this: at least the viewer role, and the "assistant" feature,
  // are required before a handler runs.
  auto guard = [](http::Handler h) {
    return core::RequireRole(Role::kViewer, core::RequireFeature("assistant", std::move(h)));
  };
  // The three routes with an id refuse one that could not have been a chat session's.
  auto withID =
      [guard](std::function<void(http::ResponseWriter&, http::Request&, const std::string&)> h) {
        return guard([h](http::ResponseWriter& w, http::Request& r) {
          std::string id = r.PathValue("id");
          // Surrounding white space is refused rather than trimmed, since the handlers use the id
          // unchanged in document names, session keys and answers.
          if (!as::ValidChatID(id) || TrimSpace(id) != id) {
            core::WriteJSONError(w, 400, "invalid conversation id");
            return;
          }
          h(w, r, id);
        });
      };

  mux.Handle("GET /api/assistant/chats", guard([](http::ResponseWriter& w, http::Request& r) {
               auto idx = assistantLoadIndex(r, core::RequestUser(r).first);
               json::Object o;
               o["chats"] = json::ToValue(idx.Chats);
               // Set explicitly so that a user without conversations gets [] here.
               if (idx.Chats.empty()) o["chats"] = json::Array();
               core::WriteJSON(w, 200, json::Value(std::move(o)));
             }));

  mux.Handle("GET /api/assistant/chats/{id}",
             withID([&sessions](http::ResponseWriter& w, http::Request& r, const std::string& id) {
               std::string user = core::RequestUser(r).first;
               auto chat = assistantLoadChat(r, user, id);
               if (!chat) {
                 core::WriteJSONError(w, 404, kNotFound);
                 return;
               }
               // Reopened after the process forgot it: the next turn continues with context.
               as::Owner owner = ownerOf(r);
               // A session still in memory is left alone, as it may be ahead of the saved history.
               // An empty history is not loaded, since it would give the next turn no context.
               if (!sessions.Load(id, owner) && !chat->History.empty()) {
                 sessions.Save(id, owner, chat->History);
               }
               json::Object o;
               o["id"] = chat->ID;
               o["title"] = chat->Title;
               o["created"] = json::ToValue(chat->Created);
               o["updated"] = json::ToValue(chat->Updated);
               o["view"] =
                   chat->View.empty() ? json::Value(json::Array()) : json::ToValue(chat->View);
               core::WriteJSON(w, 200, json::Value(std::move(o)));
             }));

  mux.Handle("PATCH /api/assistant/chats/{id}",
             withID([this](http::ResponseWriter& w, http::Request& r, const std::string& id) {
               renameRequest req;
               if (!httpx::DecodeBody(w, r, req, kMaxRenameBody)) return;
               std::string title = as::CleanTitle(req.Title);
               // CleanTitle can leave nothing of a title that was sent, so the check comes after
               // cleaning.
               if (title.empty()) {
                 core::WriteJSONError(w, 400, "title is required");
                 return;
               }
               std::string user = core::RequestUser(r).first;
               // Taken only once the body has been read and checked, so a slow client does not
               // hold up other users' changes.
               std::lock_guard lock(mu_);
               auto chat = assistantLoadChat(r, user, id);
               if (!chat) {
                 core::WriteJSONError(w, 404, kNotFound);
                 return;
               }
               chat->Title = title;
               if (!assistantWriteDoc(r, as::ChatDoc(user, id), json::Marshal(*chat))) {
                 core::WriteJSONError(w, 500, "could not save the conversation");
                 return;
               }
               auto idx = assistantLoadIndex(r, user);
               // The index is rewritten only when Retitle reports a change. The answer rests on
               // the chat document, which is already saved, so the outcome of this write does not
               // alter it.
               if (idx.Retitle(id, title)) {
                 (void)assistantWriteDoc(r, as::IndexDoc(user), json::Marshal(idx));
               }
               json::Object o;
               o["id"] = id;
               o["title"] = title;
               core::WriteJSON(w, 200, json::Value(std::move(o)));
             }));

  mux.Handle(
      "DELETE /api/assistant/chats/{id}",
      withID([this, &sessions](http::ResponseWriter& w, http::Request& r, const std::string& id) {
        std::string user = core::RequestUser(r).first;
        std::lock_guard lock(mu_);
        // A chat that cannot be loaded is not an error: the session and the index entry are still
        // cleared, so repeating a delete gives the same answer.
        if (assistantLoadChat(r, user, id)) {
          auto store = core::Cfg(r);
          // A failed delete stops before the session and index are touched, so the conversation
          // remains listed and can be deleted again.
          if (!cfgstore::Delete(r.ctx, *store, as::ChatDoc(user, id))) {
            core::WriteJSONError(w, 500, "could not delete the conversation");
            return;
          }
        }
        // Without this the session store could go on supplying context for a conversation that has
        // been deleted.
        sessions.Reset(id, ownerOf(r));
        auto idx = assistantLoadIndex(r, user);
        if (idx.Remove(id)) (void)assistantWriteDoc(r, as::IndexDoc(user), json::Marshal(idx));
        json::Object o;
        o["deleted"] = id;
        core::WriteJSON(w, 200, json::Value(std::move(o)));
      }));
}

}  // namespace vl::modules::assistant
