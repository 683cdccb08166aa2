// The HTTP server over loopback: any bytes a client may send, against a file server (ranges and
// conditional requests), a route that reads the body and routes with patterns.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/http/fileserver.h"
#include "fuzz_check.h"
#include "loopback.h"

namespace {

// Keeps one server for the whole process and sends it each input as raw bytes on a new connection.
// The initializer writes the fixture files, registers the routes and stores the port here for
// every later input. The answer itself is not checked.
int port = 0;

void WriteFixture(const std::string& path, std::string_view text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace vl;
  char dir[] = "/tmp/vl-fuzz-http-XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  // Static because the exit handler captures nothing and runs after this function has returned.
  static const std::string root = dir;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  });
  ::mkdir((root + "/sub").c_str(), 0755);
  WriteFixture(root + "/index.html", "<!doctype html><title>x</title>");
  WriteFixture(root + "/sub/data.bin", std::string(4000, '\x01'));
  WriteFixture(root + "/notes.txt", "one\ntwo\nthree\n");
  // Static because the server thread goes on using the routes after the initializer returns.
  static http::ServeMux mux;
  mux.Handle("/static/", http::StripPrefix("/static", http::FileServer(http::DirFS(root))));
  mux.Handle("POST /echo", [](http::ResponseWriter& w, http::Request& r) {
    auto body = r.ReadAll(1 << 20);
    if (!body) {
      w.WriteHeader(413);
      return;
    }
    w.Header().Set("Content-Type", "application/octet-stream");
    (void)w.Write(*body);
  });
  mux.Handle("GET /items/{id}", [](http::ResponseWriter& w, http::Request& r) {
    (void)w.Write(r.path);
    (void)w.Flush();
    (void)w.Write(r.raw_query);
  });
  mux.Handle("/", [](http::ResponseWriter& w, http::Request& r) {
    (void)w.Write(r.header.Get("User-Agent"));
  });
  port = fuzz::ServeForever(mux);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)vl::fuzz::Exchange(port, vl::fuzz::Text(data, size), "");
  // Registered after the folder's removal, and exit handlers run in reverse order, so the server
  // stops before its files are deleted. Later calls do nothing.
  vl::fuzz::StopServerAtExit();
  return 0;
}
