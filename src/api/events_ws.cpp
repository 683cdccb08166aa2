#include "api/events_ws.h"

#include <mutex>

#include "api/core/gate/client_addr.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/tenancy.h"
#include "base/context.h"
#include "wsterm/wsterm.h"

namespace vl::api {
namespace {

using namespace std::chrono_literals;

// Notices whose records belong to one workspace.
bool WorkspaceScoped(const events::Message& m) {
  return (m.Type == "deploy" || m.Type == "audit") && m.Payload.is_object();
}

}  // namespace

MemoryBroadcaster::MemoryBroadcaster(events::Hub& hub, Duration interval,
                                     std::function<sysmem::Stats()> read) {
  thread_ = std::jthread([&hub, interval, read = std::move(read)](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    auto next = std::chrono::steady_clock::now() + interval;
    std::unique_lock lock(mu);
    while (true) {
      // Nothing notifies: the wait ends at the tick or when the broadcaster stops.
      cv.wait_until(lock, stop, next, [] { return false; });
      if (stop.stop_requested()) return;
      next += interval;
      if (hub.SubscriberCount() == 0) continue;
      hub.Publish("memory", json::ToValue(read()));
    }
  });
}

void handleEventsWS(http::ResponseWriter& w, http::Request& r) {
  std::string origin = r.header.Get("Origin");
  if (!origin.empty() && !core::originMatchesHost(origin, r.host)) {
    return core::WriteJSONError(w, 403, "cross-origin websocket rejected");
  }
  auto upgraded = wsterm::Upgrade(w, r);
  if (!upgraded) return;
  std::unique_ptr<wsterm::Conn> conn = std::move(*upgraded);
  auto sub = events::Subscribe();
  std::string workspace = core::TenantSlug(r);

  // The browser's frames are read only to notice that it went away (pings are answered on
  // the way); nothing it sends has any effect. They are read without a thread of their own.
  auto [reader_ctx, reader_done] = Context::WithCancel(Context::Background());
  conn->ReadAsync([](std::string) {}, [done = reader_done](const Error&) { done(); });

  while (auto m = sub->Receive(reader_ctx)) {
    if (WorkspaceScoped(*m)) {
      if (json::GetString(m->Payload, "tenant") != workspace) continue;
      m->Payload = nullptr;
    }
    if (!conn->WriteText(json::Marshal(*m))) break;
  }
  sub->Cancel();
  (void)conn->Close();
}

// The memory broadcaster runs for the life of the process; it is reachable from here so that
// it is not mistaken for a leak.
MemoryBroadcaster* process_memory_broadcaster = nullptr;

void RegisterEventsWSRoute(http::ServeMux& mux) {
  mux.Handle("/api/ws/events", core::RequireRole(auth::Role::kViewer, handleEventsWS));
  static std::once_flag started;
  std::call_once(started, [] {
    process_memory_broadcaster =
        new MemoryBroadcaster(events::Default(), 3s, [] { return sysmem::Read(); });
  });
}

}  // namespace vl::api
