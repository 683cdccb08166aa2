/*
 * Finds AWS credentials by asking one source after another and builds the DynamoDB endpoint
 * address. Each source answers with a lease, with nothing when it is not configured, or with an
 * error; the chain moves on only after "nothing", so a broken source is reported instead of
 * skipped. The container and instance sources share one HTTP helper and one JSON reader.
 * AWSCredentialChain keeps the last lease under a mutex and goes through the sources again when it
 * nears its expiry.
 */
#include "dbclient/adapter/sigv4_credentials.h"

#include <cstdlib>
#include <map>

#include "base/files.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "base/strings.h"

namespace vl::dbclient::adapter {
namespace {

// Credentials are looked up again this long before they expire.
constexpr auto kRefreshAhead = std::chrono::minutes(5);
constexpr std::string_view kIMDSDefault = "http://169.254.169.254";
// An IPv6 address in a URL needs its brackets; the endpoint mode variable selects this one.
constexpr std::string_view kIMDSDefaultIPv6 = "http://[fd00:ec2::254]";
constexpr std::string_view kContainerHost = "http://169.254.170.2";

std::string env(const char* name) {
  // An unset variable and an empty one look the same to the callers, so setting a variable to ""
  // switches it off.
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

using IniSection = std::map<std::string, std::string, std::less<>>;
using Ini = std::map<std::string, IniSection, std::less<>>;

// The shared files' INI form: [section], key = value, "#" and ";" comment lines.
Ini parseIni(std::string_view text) {
  Ini out;
  // Points at the section being filled. Map nodes do not move when others are added, so it stays
  // valid as sections are created.
  IniSection* cur = nullptr;
  for (const std::string& raw : Split(text, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      // A section that appears twice is continued, not replaced; a key repeated in it takes the
      // later value.
      cur = &out[std::string(TrimSpace(line.substr(1, line.size() - 2)))];
      continue;
    }
    std::string_view k, v;
    // Settings before the first section header, and lines without "=", are ignored instead of
    // failing the whole file.
    if (cur == nullptr || !Cut(line, "=", &k, &v)) continue;
    (*cur)[ToLower(TrimSpace(k))] = std::string(TrimSpace(v));
  }
  return out;
}

Result<std::optional<Ini>> readIni(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) {
    // A file that does not exist is normal and means "not configured". Other read failures are
    // passed on, so that an unreadable file is not mistaken for a missing one.
    if (text.error().code() == std::errc::no_such_file_or_directory) return std::nullopt;
    return Fail(text.error());
  }
  return parseIni(*text);
}

std::string homeFile(std::string_view rel) { return HomeDir() + "/" + std::string(rel); }

// One temporary-credentials answer of a container or instance endpoint.
Result<AWSCredentialsLease> leaseFromJSON(std::string_view body, std::string_view source) {
  auto v = json::Parse(body);
  if (!v || !v->is_object()) return Fail(Sprintf("%s credentials: the answer is not JSON", source));
  const json::Object& o = v->as_object();
  // A missing key and a value that is no string both give "", so the checks below need to test for
  // emptiness only.
  auto text = [&](std::string_view key) -> std::string {
    auto it = o.find(key);
    return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : "";
  };
  // An answer may report a failure in its body even with HTTP 200. One without a Code is accepted,
  // since not every endpoint sends it.
  if (std::string code = text("Code"); !code.empty() && code != "Success") {
    return Fail(Sprintf("%s credentials: %s %s", source, code, text("Message")));
  }
  AWSCredentialsLease lease;
  lease.creds.AccessKeyID = text("AccessKeyId");
  lease.creds.SecretAccessKey = text("SecretAccessKey");
  lease.creds.SessionToken = text("Token");
  lease.source = std::string(source);
  if (lease.creds.empty()) {
    return Fail(Sprintf("%s credentials: the answer holds no access key", source));
  }
  // Without an Expiration the lease has no end, and the chain then keeps it for as long as it
  // lives.
  if (std::string exp = text("Expiration"); !exp.empty()) {
    if (auto t = ParseRFC3339(exp)) lease.expires = *t;
  }
  return lease;
}

// The callers check the status themselves; a failed result here means that no usable response came
// back.
Result<http::ClientResponse> fetch(const Context& ctx, std::string method, std::string url,
                                   http::HeaderMap header, Duration timeout) {
  http::ClientRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.header = std::move(header);
  req.timeout = timeout;
  // On a host without such an endpoint the address may simply not answer, so the connection gives
  // up well before the overall timeout.
  req.connect_timeout = std::chrono::seconds(1);
  // Redirects are not followed, so the authorization or metadata token in the headers goes only to
  // the address that was asked.
  req.max_redirects = 0;
  req.no_proxy = true;  // link-local and loopback endpoints are never reached through a proxy
  // Caps the body at 1 MiB; the expected answers are short JSON or text.
  req.max_body = 1 << 20;
  req.ctx = ctx;
  return http::Do(req);
}

// The host of an http(s) URL, brackets removed.
std::string urlHost(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return "";
  std::string_view rest = url.substr(start + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    // For "[::1]:80" the bracket closes at 4, so three characters from position 1 give "::1". The
    // brackets must be handled before the port is cut, because the address has colons of its own.
    size_t close = rest.find(']');
    return std::string(rest.substr(1, close == std::string_view::npos ? close : close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

// Plain-HTTP container endpoints must stay on this machine or the task metadata addresses, as
// the SDKs require, so that no network path can hand out (or learn) the task's credentials.
bool containerHostAllowed(std::string_view url) {
  if (ToLower(url.substr(0, 8)) == "https://") return true;
  // A URL without "://" yields an empty host, which matches nothing below and is refused.
  std::string host = ToLower(urlHost(url));
  return host == "localhost" || host == "::1" || host.starts_with("127.") ||
         host == "169.254.170.2" || host == "169.254.170.23" || host == "fd00:ec2::23";
}

}  // namespace

std::optional<AWSCredentialsLease> awsEnvCredentials() {
  AWSCredentialsLease lease;
  lease.creds.AccessKeyID = env("AWS_ACCESS_KEY_ID");
  lease.creds.SecretAccessKey = env("AWS_SECRET_ACCESS_KEY");
  lease.creds.SessionToken = env("AWS_SESSION_TOKEN");
  lease.source = "environment";
  // An access key without its secret, or the reverse, counts as not configured and leaves the
  // choice to the next source.
  if (lease.creds.empty()) return std::nullopt;
  return lease;
}

Result<std::optional<AWSCredentialsLease>> awsProfileCredentials() {
  // Kept apart from the resolved profile name because it decides the outcome later: a missing
  // default profile is no error, a missing named one is.
  std::string named = env("AWS_PROFILE");
  std::string profile = named.empty() ? "default" : named;
  std::string creds_path = env("AWS_SHARED_CREDENTIALS_FILE");
  if (creds_path.empty()) creds_path = homeFile(".aws/credentials");
  std::string config_path = env("AWS_CONFIG_FILE");
  if (config_path.empty()) config_path = homeFile(".aws/config");

  // Both files are read before either is searched, so a config file that cannot be read fails the
  // lookup even when the credentials file has the keys.
  auto creds_file = readIni(creds_path);
  if (!creds_file) return Fail(creds_file.error());
  auto config_file = readIni(config_path);
  if (!config_file) return Fail(config_file.error());

  // The credentials file names sections after the profile; the config file writes
  // "[profile name]", except for the default profile.
  const IniSection* from_creds = nullptr;
  const IniSection* from_config = nullptr;
  if (*creds_file) {
    if (auto it = (*creds_file)->find(profile); it != (*creds_file)->end())
      from_creds = &it->second;
  }
  if (*config_file) {
    auto& cfg = **config_file;
    // The prefixed section wins even for the default profile; plain "[default]" is the fallback. A
    // profile "dev" is found here only as "[profile dev]".
    auto it = cfg.find("profile " + profile);
    if (it == cfg.end() && profile == "default") it = cfg.find("default");
    if (it != cfg.end()) from_config = &it->second;
  }
  if (from_creds == nullptr && from_config == nullptr) {
    if (named.empty()) return std::nullopt;
    return Fail(Sprintf("failed to get shared config profile, %s", profile));
  }
  // Each key is looked up on its own, the credentials file first. An empty value there does not
  // hide one in the config file.
  auto value = [&](std::string_view key) -> std::string {
    for (const IniSection* s : {from_creds, from_config}) {
      if (s == nullptr) continue;
      if (auto it = s->find(key); it != s->end() && !it->second.empty()) return it->second;
    }
    return "";
  };
  AWSCredentialsLease lease;
  lease.creds.AccessKeyID = value("aws_access_key_id");
  lease.creds.SecretAccessKey = value("aws_secret_access_key");
  lease.creds.SessionToken = value("aws_session_token");
  lease.source = Sprintf("shared profile %q", profile);
  if (lease.creds.empty()) {
    // A default profile that holds only settings (a region) leaves the choice to the sources
    // after it; a profile the operator named must hold the keys.
    if (named.empty()) return std::nullopt;
    return Fail(
        Sprintf("shared profile %q holds no aws_access_key_id and aws_secret_access_key", profile));
  }
  return lease;
}

Result<std::optional<AWSCredentialsLease>> awsContainerCredentials(const Context& ctx) {
  std::string url;
  // The relative form wins when both variables are set. With neither there is no container
  // endpoint, and no request is made.
  if (std::string rel = env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"); !rel.empty()) {
    url = std::string(kContainerHost) + rel;
  } else if (std::string full = env("AWS_CONTAINER_CREDENTIALS_FULL_URI"); !full.empty()) {
    // Checked before the token is read or anything is sent.
    if (!containerHostAllowed(full)) {
      return Fail(Sprintf(
          "container credentials: %q must use https or a loopback or task metadata host", full));
    }
    url = full;
  } else {
    return std::nullopt;
  }
  http::HeaderMap header;
  std::string token = env("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  // The token file overrides the token variable and is read at each lookup, so a token replaced on
  // disk is picked up.
  if (std::string file = env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"); !file.empty()) {
    auto t = ReadFile(file);
    if (!t) return Fail(t.error().Wrap("container credentials"));
    token = std::string(TrimSpace(*t));
  }
  if (!token.empty()) header.Set("Authorization", token);
  auto resp = fetch(ctx, "GET", url, std::move(header), std::chrono::seconds(5));
  if (!resp) return Fail(resp.error().Wrap("container credentials"));
  if (resp->status != 200) {
    return Fail(Sprintf("container credentials: HTTP %d", resp->status));
  }
  auto lease = leaseFromJSON(resp->body, "container");
  if (!lease) return Fail(lease.error());
  return *lease;
}

Result<std::optional<AWSCredentialsLease>> awsIMDSCredentials(const Context& ctx) {
  // This is the only way to get "nothing" here; once the service is asked, whatever goes wrong is
  // an error.
  if (EqualFoldASCII(env("AWS_EC2_METADATA_DISABLED"), "true")) return std::nullopt;
  std::string base = env("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (base.empty()) {
    base = EqualFoldASCII(env("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE"), "IPv6")
               ? std::string(kIMDSDefaultIPv6)
               : std::string(kIMDSDefault);
  }
  while (base.ends_with('/')) base.pop_back();
  // Applies to each of the up to three requests below, not to their sum.
  const auto limit = std::chrono::seconds(2);

  // IMDSv2: a session token first, then the role name, then the role's credentials.
  http::HeaderMap ttl;
  // The session token is asked for with a lifetime of 21600 seconds, six hours, though it serves
  // just the two requests that follow.
  ttl.Set("X-aws-ec2-metadata-token-ttl-seconds", "21600");
  auto token = fetch(ctx, "PUT", base + "/latest/api/token", std::move(ttl), limit);
  if (!token) return Fail(token.error().Wrap("instance metadata"));
  if (token->status != 200)
    return Fail(Sprintf("instance metadata: token: HTTP %d", token->status));
  http::HeaderMap auth;
  auth.Set("X-aws-ec2-metadata-token", std::string(TrimSpace(token->body)));

  const std::string creds_path = base + "/latest/meta-data/iam/security-credentials/";
  // The headers are passed as a copy, since the request for the credentials needs them again.
  auto role = fetch(ctx, "GET", creds_path, auth, limit);
  if (!role) return Fail(role.error().Wrap("instance metadata"));
  if (role->status == 404) return Fail("instance metadata: the instance has no IAM role");
  if (role->status != 200) return Fail(Sprintf("instance metadata: role: HTTP %d", role->status));
  // Only the first line of the listing is used as the role name.
  std::string name(TrimSpace(Split(TrimSpace(role->body), "\n").front()));
  if (name.empty()) return Fail("instance metadata: the instance has no IAM role");

  // The role name becomes a path segment, so characters with a meaning in URLs have to be escaped.
  auto creds = fetch(ctx, "GET", creds_path + http::PathEscape(name), auth, limit);
  if (!creds) return Fail(creds.error().Wrap("instance metadata"));
  if (creds->status != 200) {
    return Fail(Sprintf("instance metadata: credentials: HTTP %d", creds->status));
  }
  auto lease = leaseFromJSON(creds->body, "instance metadata");
  if (!lease) return Fail(lease.error());
  return *lease;
}

Result<SigV4Credentials> AWSCredentialChain::Get(const Context& ctx) {
  // Held during the lookup too, so concurrent callers wait for one lookup and then share its
  // result instead of each starting their own.
  std::lock_guard lock(mu_);
  // For a lease ending at 12:00, a call at 11:54 still gets the cached keys, while one at 11:55
  // looks them up again because the comparison is strict. A lease without an end is always reused.
  if (cached_ && (!cached_->expires || clock_.Now() + kRefreshAhead < *cached_->expires)) {
    return cached_->creds;
  }
  // Dropped before the lookup, so a failure leaves nothing cached and the next call tries afresh.
  cached_.reset();
  std::optional<AWSCredentialsLease> found = awsEnvCredentials();
  if (!found) {
    auto profile = awsProfileCredentials();
    if (!profile) return Fail(profile.error());
    found = *profile;
  }
  if (!found) {
    auto container = awsContainerCredentials(ctx);
    if (!container) return Fail(container.error());
    found = *container;
  }
  if (!found) {
    auto imds = awsIMDSCredentials(ctx);
    if (!imds) {
      // Instance metadata is the last resort, so its failure means that no source had credentials.
      // The message says so, and the original error stays attached as the cause.
      return Fail(Error::WithCause(
          "no AWS credentials: none in the environment, the shared files or a container "
          "endpoint, and " +
              imds.error().message(),
          imds.error()));
    }
    found = *imds;
  }
  // Reached only when the metadata service is switched off, as its other outcomes have returned or
  // filled `found`.
  if (!found) {
    return Fail(
        "no AWS credentials: none in the environment, the shared files or a container endpoint, "
        "and instance metadata is disabled");
  }
  cached_ = std::move(found);
  return cached_->creds;
}

Result<std::string> dynamoEndpoint(std::string_view region) {
  // The service-specific variable beats the general one, and either skips the region check, since
  // the region is then no part of the address.
  std::string url = env("AWS_ENDPOINT_URL_DYNAMODB");
  if (url.empty()) url = env("AWS_ENDPOINT_URL");
  if (url.empty()) {
    // Labels of letters, digits and hyphens, as the SDKs check before building the address.
    bool valid = !region.empty() && !region.starts_with('.') && !region.ends_with('.') &&
                 region.find("..") == std::string_view::npos;
    // One character outside the set, such as "%" or "_", clears the flag for good.
    for (char c : region) {
      valid = valid && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.');
    }
    if (!valid) return Fail(Sprintf("invalid region %q: not a valid DNS host name", region));
    std::string domain = region.starts_with("cn-") ? "amazonaws.com.cn" : "amazonaws.com";
    url = Sprintf("https://dynamodb.%s.%s", region, domain);
  }
  while (url.ends_with('/')) url.pop_back();
  return url;
}

}  // namespace vl::dbclient::adapter
