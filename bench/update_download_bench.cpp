// The update download as the panel runs it, for bench/update_download_bench.sh.
//   update_download_bench serve <file> <cert> <key>   serves <file> over HTTPS on a loopback
//                                                      port and prints the port
//   update_download_bench get <url> <sha256> <size> <folder>
//                                                      downloads and verifies it through the
//                                                      updater; prints seconds and peak RSS (KiB)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/http/server.h"
#include "updates/internal.h"

namespace {

// Runs until Serve returns, so the caller has to stop the process from outside. Both the listen
// error and a failed Serve give exit code 1.
int serve(const std::string& file, const std::string& cert, const std::string& key) {
  auto ln = vl::http::Listener::Listen("127.0.0.1:0");
  if (!ln) {
    std::fprintf(stderr, "%s\n", ln.error().message().c_str());
    return 1;
  }
  vl::http::ServerOptions o;
  o.cert_file = cert;
  o.key_file = key;
  vl::http::Server server(
      [&](vl::http::ResponseWriter& w, vl::http::Request&) {
        // Opened anew for each request, so every response reads from offset 0 through a descriptor
        // of its own.
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return w.WriteHeader(404);
        struct stat st {};
        ::fstat(fd, &st);
        w.Header().Set("Content-Type", "application/octet-stream");
        // The size comes from the open descriptor and not from the path, so it belongs to the very
        // file being read. Headers have to be set before the first Write sends them.
        w.Header().Set("Content-Length", std::to_string(st.st_size));
        // The file goes out in pieces of up to 1 MiB: 2.5 MiB takes reads of 1, 1 and 0.5 MiB,
        // then a read of 0 ends the loop.
        std::string buf(1 << 20, '\0');
        for (;;) {
          ssize_t n = ::read(fd, buf.data(), buf.size());
          // End of file, a read error and a refused write all leave by this break, so the
          // descriptor is closed in each case.
          if (n <= 0 || !w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) break;
        }
        ::close(fd);
      },
      o);
  std::printf("%d\n", (*ln)->Port());
  // Stdout is fully buffered when it goes to a pipe or file, and Serve blocks next. Without the
  // flush a script waiting for the port would see nothing.
  std::fflush(stdout);
  auto r = server.Serve(**ln);
  return r ? 0 : 1;
}

int get(const std::string& url, const std::string& sha, const std::string& size,
        const std::string& dir) {
  vl::updates::Artifact a;
  a.os = "linux";
  // Taken from this build, so the artifact describes the machine the bench runs on.
  a.arch = std::string(vl::updates::BuildArch());
  a.url = url;
  a.sha256 = sha;
  a.size = std::stoll(size);
  std::atomic<int64_t> seen{0};
  auto start = std::chrono::steady_clock::now();
  auto got = vl::updates::download(vl::Context::Background(), vl::updates::DefaultClient(), "bench",
                                   dir, &seen, a);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!got) {
    std::fprintf(stderr, "%s\n", got.error().message().c_str());
    return 1;
  }
  // The peak covers the whole process, not just the download; on Linux ru_maxrss is in KiB.
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("%.3f %ld\n", secs, ru.ru_maxrss);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  // argc counts the program name and the mode too, so three operands make 5 and four make 6. A
  // wrong count falls through to the usage text.
  if (mode == "serve" && argc == 5) return serve(argv[2], argv[3], argv[4]);
  if (mode == "get" && argc == 6) return get(argv[2], argv[3], argv[4], argv[5]);
  std::fprintf(stderr,
               "usage: update_download_bench serve <file> <cert> <key> | get <url> <sha256> "
               "<size> <folder>\n");
  return 2;
}
