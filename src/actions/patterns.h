// The compiled patterns of this package's builders and parsers. They are compiled once, on
// first use, and shared by every thread; a pattern that does not compile ends the process.
#pragma once

#include <re2/re2.h>

namespace vl::actions::detail {

struct Patterns {
  Patterns();

  // Names that reach remote commands.
  re2::RE2 service_name;    // Docker and host services
  re2::RE2 namespace_name;  // Kubernetes namespaces and workload names
  re2::RE2 workload_ref;    // a bare name or namespace/name
  re2::RE2 context_name;    // kubeconfig contexts
  re2::RE2 container_name;  // a container of a pod template (set-env)
  re2::RE2 secret_name;     // a Secret (DNS subdomain)

  // Value masking.
  re2::RE2 env_camel;     // a lower-case letter or digit followed by an upper-case letter
  re2::RE2 path_value;    // a value that looks like a file path
  re2::RE2 url_password;  // the password of a URL with user and password

  // Label selectors.
  re2::RE2 label_name;
  re2::RE2 label_prefix;
  re2::RE2 label_value;

  // Run specifications and the masking of written `docker run` lines.
  re2::RE2 anonymous_volume;
  re2::RE2 env_arg;

  // Version output and port-forward output.
  re2::RE2 git_version;
  re2::RE2 forwarding;

  // Compose text that an older YAML reader takes for a sexagesimal number.
  re2::RE2 yaml_base60;
  re2::RE2 yaml_float;
  re2::RE2 yaml_timestamp;

  // kubeadm and kube-proxy configuration lines.
  re2::RE2 kubeadm_line;
  re2::RE2 cluster_cidr_line;

  // A variable line inside a describe "Environment:" block.
  re2::RE2 describe_var;
};

const Patterns& P();

}  // namespace vl::actions::detail
