// Settings files (.env): any file content loads or fails cleanly.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "controlplane/dotenv.h"
#include "fuzz_check.h"

namespace {
std::string path;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/vl-fuzz-dotenv-XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  path = std::string(dir) + "/.env";
  static const std::string folder = dir;
  std::atexit([] {
    ::unlink(path.c_str());
    ::rmdir(folder.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  (void)vl::controlplane::LoadDotEnv(path);
  // Every input starts from an empty environment, so one input's names never shadow the next.
  clearenv();
  return 0;
}
