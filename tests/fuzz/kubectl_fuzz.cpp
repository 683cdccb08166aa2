// kubectl output read by the panel: inspect documents, pod lists, namespace lists, secrets and
// their uses, describe output and port-forward lines.
#include <cstdint>

#include "actions/inspect.h"
#include "actions/k8s_describe.h"
#include "actions/k8s_forward.h"
#include "actions/k8s_pods.h"
#include "actions/kubectl.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vl::actions;
  std::string_view text = vl::fuzz::Text(data, size);
  (void)ParseInspection(text, true);
  (void)ParseK8sPods(text, "web");
  (void)k8sNamespaces(text);
  (void)validateNamespace(text);
  (void)ParseK8sSecretUses(text);
  if (auto secret = ParseK8sSecretValues(text)) (void)secret;
  (void)decodeK8sSecretValue("key", text);
  (void)secretIsText(text);
  (void)RedactDescribe(text);
  (void)ParseForwardingPort(text);
  return 0;
}
