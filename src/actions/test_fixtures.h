// Test support: the recorded command outputs under testdata/ beside this file.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/files.h"

namespace vl::actions::testing {

inline std::string Fixture(std::string_view name) {
  std::string dir;
  // A non-empty VL_SOURCE_DIR wins; otherwise the directory comes from this header's own path as
  // the compiler recorded it.
  if (const char* src = std::getenv("VL_SOURCE_DIR"); src != nullptr && *src != '\0') {
    dir = std::string(src) + "/src/actions/testdata";
  } else {
    std::string here = __FILE__;
    dir = here.substr(0, here.rfind('/')) + "/testdata";
  }
  auto text = ReadFile(dir + "/" + std::string(name));
  if (!text) {
    // ADD_FAILURE fails the test without stopping it, so the caller carries on with an empty
    // string.
    ADD_FAILURE() << "fixture " << name << ": " << text.error().message();
    return "";
  }
  return *text;
}

}  // namespace vl::actions::testing
