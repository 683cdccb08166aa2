// Where one upload goes (the panel's own machine or an environment's POSIX host over SSH), the
// access checks of writing there, and the temporary file beside the destination that is moved
// into place only once the whole file has arrived.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "api/core/exec/env.h"
#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/pending_output.h"
#include "ssh/client.h"

namespace vl::modules::files {

struct uploadTarget {
  std::string envID;  // as the client gave it, trimmed
  api::core::Env env;
  bool local = false;
  ssh::Client spec;  // remote targets only
  bool Sudo = false;
  std::string dest;
  std::string tmp;
  // A local temporary file is noted for as long as the upload lives, so that the start after a
  // kill removes it.
  std::shared_ptr<PendingOutput> note;

  std::string dir() const;
  // Moves the temporary file over the destination.
  Result<void> finalize() const;
  // Removes the temporary file; a local one is retried for about three seconds.
  void discard() const;
};

struct TargetError {
  int status = 400;
  std::string message;
};

// An id for the panel's own machine: empty or "local" in any case.
bool IsLocalID(std::string_view id);
// The stand-alone record of the panel's own machine.
api::core::Env LocalEnv();

// 32 lower-case hex digits from the secure random source.
std::string randomUploadID();
// ".<last element of dest>.vl-upload-<first 12 of id>".
std::string TempName(std::string_view dest, std::string_view id);

std::expected<uploadTarget, TargetError> resolveUploadTarget(http::Request& r,
                                                             std::string_view env_id,
                                                             std::string_view path);

// True when the caller may write there; a refusal has been answered and audited.
bool guardUploadTarget(http::ResponseWriter& w, http::Request& r, uploadTarget& t);

}  // namespace vl::modules::files
