// The pairing address of the phone companion: whatever the browser sends, an accepted address
// is http(s), has a host, carries no user information, query or fragment and ends in no slash;
// it reads back as itself.
#include <cstdint>
#include <string>

#include "api/modules/settings/mobile_app/mobile_app.h"
#include "fuzz_check.h"

using vl::modules::settings::mobile_app::IsLoopbackServer;
using vl::modules::settings::mobile_app::PairingLink;
using vl::modules::settings::mobile_app::PairingServerURL;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto url = PairingServerURL(text, "", false, "127.0.0.1:8099");
  if (!url) return 0;
  FUZZ_CHECK(url->starts_with("http://") || url->starts_with("https://"), "url", *url);
  FUZZ_CHECK(!url->ends_with("/"), "url", *url);
  FUZZ_CHECK(url->find('?') == std::string::npos && url->find('#') == std::string::npos, "url",
             *url);
  const std::string authority = url->substr(url->find("://") + 3);
  FUZZ_CHECK(authority.substr(0, authority.find('/')).find('@') == std::string::npos, "url", *url);
  auto again = PairingServerURL(*url, "", false, "x");
  FUZZ_CHECK(again && *again == *url, "url", *url);
  (void)IsLoopbackServer(*url);
  FUZZ_CHECK(PairingLink("ABCD-EFGH", *url).starts_with("vlmobile://pair?code=ABCD-EFGH&server="),
             "url", *url);
  return 0;
}
