#include "actions/patterns.h"

#include <cstdio>
#include <cstdlib>

namespace vl::actions::detail {
namespace {

re2::RE2::Options Opts() {
  re2::RE2::Options o;
  o.set_log_errors(false);
  return o;
}

}  // namespace

Patterns::Patterns()
    : service_name("^[a-zA-Z0-9][a-zA-Z0-9_.-]*$", Opts()),
      namespace_name("^[a-z0-9]([a-z0-9-]*[a-z0-9])?$", Opts()),
      workload_ref("^[a-z0-9]([a-z0-9/-]*[a-z0-9])?$", Opts()),
      context_name("^[a-zA-Z0-9][a-zA-Z0-9_.:/@-]*$", Opts()),
      container_name("^[a-z0-9]([-a-z0-9]{0,61}[a-z0-9])?$", Opts()),
      secret_name("^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*$", Opts()),
      env_camel("([a-z0-9])([A-Z])", Opts()),
      path_value(R"(^(/[^\s]*|[a-zA-Z]:[\\/][^\n]*|\.\.?[/\\][^\s]*)$)", Opts()),
      url_password(R"(([a-zA-Z][a-zA-Z0-9+.\-]*://[^/\s:@]+:)([^/\s@]+)(@))", Opts()),
      label_name("^[A-Za-z0-9]([-A-Za-z0-9_.]*[A-Za-z0-9])?$", Opts()),
      label_prefix(R"(^[a-z0-9]([-a-z0-9]*[a-z0-9])?(\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*$)", Opts()),
      label_value("^([A-Za-z0-9]([-A-Za-z0-9_.]*[A-Za-z0-9])?)?$", Opts()),
      anonymous_volume("^[0-9a-f]{64}$", Opts()),
      env_arg(R"((-e ')([-._A-Za-z][-._A-Za-z0-9]*)=((?:[^']|'\\''|'')*)('))", Opts()),
      git_version(R"re("gitVersion"\s*:\s*"([^"]+)")re", Opts()),
      forwarding(R"(Forwarding from 127\.0\.0\.1:(\d+) -> (\d+))", Opts()),
      yaml_base60(R"(^[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\.[0-9_]*)?$)", Opts()),
      yaml_float(R"(^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$)", Opts()),
      yaml_timestamp(
          R"(^[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?(?:(?:[Tt]|[ \t]+)[0-9][0-9]?:[0-9][0-9]:[0-9][0-9](?:\.[0-9]*)?(?:[ \t]*(?:Z|[-+][0-9][0-9]?(?::[0-9][0-9])?))?)?$)",
          Opts()),
      kubeadm_line(
          R"re(^\s*(podSubnet|serviceSubnet|dnsDomain):\s*(?:"([^"'\s]+)"|'([^"'\s]+)'|([^"'\s]+))\s*$)re",
          Opts()),
      cluster_cidr_line(R"re(^\s*clusterCIDR:\s*(?:"([^"'\s]*)"|'([^"'\s]*)'|([^"'\s]*))\s*$)re",
                        Opts()),
      describe_var(R"(^(\s+)(\S.*?):(\s+)(.*)$)", Opts()) {
  const re2::RE2* all[] = {&service_name,      &namespace_name, &workload_ref,   &context_name,
                           &container_name,    &secret_name,    &env_camel,      &path_value,
                           &url_password,      &label_name,     &label_prefix,   &label_value,
                           &anonymous_volume,  &env_arg,        &git_version,    &forwarding,
                           &yaml_base60,       &yaml_float,     &yaml_timestamp, &kubeadm_line,
                           &cluster_cidr_line, &describe_var};
  for (const re2::RE2* re : all) {
    if (!re->ok()) {
      std::fprintf(stderr, "actions: pattern %s does not compile: %s\n", re->pattern().c_str(),
                   re->error().c_str());
      std::abort();
    }
  }
}

const Patterns& P() {
  static const Patterns* patterns = new Patterns();
  return *patterns;
}

namespace {
// Compiles every pattern while the program starts, so that a broken one stops it there and not
// at the first request that needs it.
[[maybe_unused]] const bool kCompiledAtStart = (P(), true);
}  // namespace

}  // namespace vl::actions::detail
