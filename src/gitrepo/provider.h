// The hosting-provider side of a registered repository: credentials, the fixed error values the
// git routes answer with their own statuses, provider API errors, the providers' dial hook and
// the two operations every provider shares with the local driver (the factory lives with
// the provider clients).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "gitrepo/gitrepo.h"

namespace vl::gitrepo {

// Credentials of one provider client; never written as JSON.
struct Auth {
  std::string Username;
  std::string Token;
  bool OAuth = false;
};

// Fixed error values, recognised with Is() (also when wrapped).
const Error& ErrNoProvider();
const Error& ErrNotSignedIn();
const Error& ErrNoIdentity();
const Error& ErrUnsupported();
const Error& ErrNoLocalClone();

// A provider's answer with status 300 or above. The status travels as the error's code in
// APIErrorCategory(), so that callers can read it through any wrapping.
const std::error_category& APIErrorCategory();
Error APIError(int status, std::string_view message);
// The status of a provider API error along the chain, or 0 when the error is none.
int APIErrorStatus(const Error& e);

// The hosting provider client of one repository, made per request by NewProvider.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<std::vector<Ref>> Branches(const Context& ctx) = 0;
  virtual Result<gitrepo::Compare> Compare(const Context& ctx, std::string_view base,
                                           std::string_view head) = 0;
};

// The socket hook of every provider client built after it is set without a hook of its own
// (the git routes pass theirs): refuses a connection to the dialled address (network,
// "ip:port", socket) with an error.
using DialControl =
    std::function<Result<void>(std::string_view network, std::string_view address, int fd)>;
// Set once while the git routes are registered, before any request is served.
void SetDialControl(DialControl control);
DialControl CurrentDialControl();

}  // namespace vl::gitrepo
