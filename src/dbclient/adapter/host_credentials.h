// Whether a connection may draw on this host's own cloud credentials: the AWS chain of the
// DynamoDB client, the Google application default credentials of the Firestore client.
//
// A panel in workspace mode offers none of them. The rule travels with the service that opens
// the adapter, as the file policy does, so that a test builds the server it needs.
#pragma once

#include <string_view>

namespace vl::dbclient::adapter {

// What a connection that would draw on the host's own cloud credentials (AWS or Google) answers
// where they are closed.
inline constexpr std::string_view kHostCloudCredentialsRefused =
    "this server's own cloud credentials are not available in workspace mode";

// An adapter whose connections use the host's own cloud credentials takes the rule of the
// service that opened it. Call before Connect; they are open until then.
class HostCredentialsTaker {
 public:
  virtual ~HostCredentialsTaker() = default;
  // Closed: Connect answers kHostCloudCredentialsRefused before any request is made.
  virtual void SetHostCloudCredentials(bool open) = 0;
};

}  // namespace vl::dbclient::adapter
