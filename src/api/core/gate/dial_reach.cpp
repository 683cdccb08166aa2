#include "api/core/gate/dial_reach.h"

#include <chrono>
#include <optional>

#include "api/core/gate/reach.h"
#include "base/format.h"
#include "base/net.h"
#include "base/strings.h"
#include "base/url_password.h"

namespace vl::api::core {
namespace {

// As long as a route waits for a name before it answers; a slower lookup is refused for a held
// caller (it may lead here), and dialled as before for one that reaches this machine.
constexpr Duration kLookupLimit = std::chrono::seconds(5);

}  // namespace

Context CallerReach(const http::Request& r, Role min) {
  return Context::WithReach(r.ctx, MachineOutOfReach(r, "", min).empty());
}

bool EnsureDialReach(http::ResponseWriter& w, const http::Request& r, const Context& ctx,
                     std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  auto ips = ResolveForDial(ctx, host, kLookupLimit);
  if (ips || !IsThisMachineRefusal(ips.error())) return true;
  return RefuseReach(w, r, ips.error().message());
}

bool EnsureURLReach(http::ResponseWriter& w, const http::Request& r, const Context& ctx,
                    std::string_view url) {
  auto parts = SplitURLAuthority(TrimSpace(url));
  if (!parts || parts->host.empty()) return true;
  std::string_view host = parts->host;
  if (host.starts_with('[')) {
    host = host.substr(0, host.find(']') + 1);
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return EnsureDialReach(w, r, ctx, host);
}

std::function<Result<void>(const std::string&)> DialReachRule(
    Context ctx, std::function<Result<void>(const std::string&)> next) {
  return
      [ctx = std::move(ctx), next = std::move(next)](const std::string& address) -> Result<void> {
        auto hp = SplitHostPort(address);
        std::optional<IP> ip = hp ? IP::Parse(hp->first) : std::nullopt;
        if (!ip) return Fail(Sprintf("dial tcp %s: not an address to check", address));
        if (auto ok = CheckDialReach(ctx, *ip); !ok) return ok;
        return next ? next(address) : Ok();
      };
}

}  // namespace vl::api::core
