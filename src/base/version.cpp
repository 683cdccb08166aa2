#include "base/version.h"

#ifndef VL_VERSION_TEXT
#define VL_VERSION_TEXT "dev"
#endif

namespace vl {

const std::string& Version() {
  static const std::string v = VL_VERSION_TEXT;
  return v;
}

const std::string& UserAgent() {
  static const std::string ua = "Velmora/" + Version();
  return ua;
}

}  // namespace vl
