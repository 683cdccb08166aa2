#include "vpnclient/posix_system.h"
#include "vpnclient/vpnclient.h"

namespace vl::vpnclient {
namespace {

struct Package {
  PosixSystem sys;
  Dials dials;
  // The commands are ended first, so that the dials waiting for them return.
  ~Package() { sys.Stop(); }
};

Package& pkg() {
  static Package p;
  return p;
}

}  // namespace

Status Detect() { return detect(pkg().sys, posixPlatform()); }

bool Supported() { return pkg().sys.supported(); }

Result<Attempt> Connect(std::string_view client_id, std::string_view profile) {
  return connectWithCreds(pkg().sys, posixPlatform(), pkg().dials, client_id, profile,
                          std::nullopt);
}

Result<Attempt> ConnectWithCreds(std::string_view client_id, std::string_view profile,
                                 const Credentials& creds) {
  return connectWithCreds(pkg().sys, posixPlatform(), pkg().dials, client_id, profile, creds);
}

Result<Attempt> Disconnect(std::string_view client_id, std::string_view profile) {
  return disconnect(pkg().sys, posixPlatform(), client_id, profile);
}

void StopBackground() {
  pkg().sys.Stop();
  pkg().dials.Stop();
}

void WaitBackground() { pkg().dials.Wait(); }

}  // namespace vl::vpnclient
