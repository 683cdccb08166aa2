// The deploy routes: an environment's recent deployments with its current build and rollback
// target, recording a deployment the pages carried out, naming the rollback target, and the CI
// webhook through which a CI server records a deployment with an HMAC signature of its body.
//
// All of them use the process-wide deploy history (deploy::Installed); without one the gated
// routes answer 503 and the webhook records nothing.
#pragma once

#include <functional>
#include <string_view>

#include "base/http/mux.h"
#include "deploy/record.h"

namespace vl::modules::deploy {

// What runs after a deployment was recorded (the load tests set to follow a deploy); it must
// return at once.
using AfterDeployHook = std::function<void(const vl::deploy::Record&)>;

// What the deploy routes use beyond the deploy history, given to their registration by start-up;
// tests give their own.
struct Deps {
  AfterDeployHook after_deploy;  // may be empty
};

// /api/deploy/history (viewer), /record and /rollback (deployer), each with the feature
// "deploy".
void RegisterDeployRoutes(http::ServeMux& mux, Deps deps);

// The handler of POST /api/webhooks/ci, registered without the gate: the signature in
// X-VL-Signature over the body, with the secret VL_CI_WEBHOOK_SECRET, is its only proof.
http::Handler CIWebhookHandler(Deps deps);

// Whether `header` (optionally "sha256=" followed by the hex digest, any case of hex, blanks
// around) is the HMAC-SHA256 of `body` under `secret`. Compares in constant time.
bool verifyHMAC(std::string_view secret, std::string_view body, std::string_view header);

}  // namespace vl::modules::deploy
