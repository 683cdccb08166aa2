// Where the DynamoDB client finds its AWS credentials, in the order the AWS SDKs use: the
// environment (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN), the shared
// credentials and config files for the profile AWS_PROFILE names ("default" otherwise), a
// container's credential endpoint (AWS_CONTAINER_CREDENTIALS_RELATIVE_URI or _FULL_URI), and the
// instance metadata service (IMDSv2, at AWS_EC2_METADATA_SERVICE_ENDPOINT or the link-local
// address; off with AWS_EC2_METADATA_DISABLED=true).
//
// All of these are the panel host's own, so a panel in workspace mode offers none of them
// (host_credentials.h).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "dbclient/adapter/host_credentials.h"
#include "dbclient/adapter/sigv4.h"

namespace vl::dbclient::adapter {

// Credentials with the time they stop working (none for long-lived keys).
struct AWSCredentialsLease {
  SigV4Credentials creds;
  std::optional<Time> expires;
  std::string source;  // "environment", "shared profile \"x\"", "container", "instance metadata"
};

// The single sources, for the chain and its tests. Each gives nullopt when it is not configured
// and an error when it is configured but fails.
std::optional<AWSCredentialsLease> awsEnvCredentials();
Result<std::optional<AWSCredentialsLease>> awsProfileCredentials();
Result<std::optional<AWSCredentialsLease>> awsContainerCredentials(const Context& ctx);
Result<std::optional<AWSCredentialsLease>> awsIMDSCredentials(const Context& ctx);

// The chain with a cache: credentials are looked up at the first request, kept, and looked up
// again five minutes before they expire. Safe to call from several threads.
class AWSCredentialChain {
 public:
  explicit AWSCredentialChain(const Clock& clock = SystemClock()) : clock_(clock) {}
  Result<SigV4Credentials> Get(const Context& ctx);

 private:
  const Clock& clock_;
  std::mutex mu_;
  std::optional<AWSCredentialsLease> cached_;
};

// The service endpoint: AWS_ENDPOINT_URL_DYNAMODB, else AWS_ENDPOINT_URL, else the region's
// public address. No final "/". A region that is no DNS name (it would move the address
// elsewhere, as "x%2Fevil.example" does) has no public address:
// "invalid region %q: not a valid DNS host name".
Result<std::string> dynamoEndpoint(std::string_view region);

}  // namespace vl::dbclient::adapter
