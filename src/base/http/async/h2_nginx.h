// For tests: Debian's nginx (nginx-light) with HTTP/2 on a TLS port of 127.0.0.1, in a folder
// of its own with a certificate made for the test, stopped when the object goes away. Paths:
// /proto answers "<protocol> <method> <X-Step header>", /to-proto redirects there, /big is
// 1 MiB of zero bytes.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/testing/temp_dir.h"

namespace vl::http::async::testing {

class H2Nginx {
 public:
  H2Nginx() : dir_("vl-h2nginx", 0755) {
    std::string d = dir_.path();
    std::string mk = fmt::format(
        "cd {} && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout key.pem -out cert.pem 2>/dev/null && "
        "head -c 1048576 /dev/zero > big.bin && chmod 644 big.bin",
        d);
    if (std::system(mk.c_str()) != 0) return;
    for (int attempt = 0; attempt < 10 && port_ == 0; ++attempt) {
      int port = 20000 + static_cast<int>(std::random_device{}() % 40000);
      std::string conf = fmt::format(R"(daemon on;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {0}/tmp;
  default_type text/plain;
  server {{
    listen 127.0.0.1:{1} ssl http2;
    ssl_certificate {0}/cert.pem;
    ssl_certificate_key {0}/key.pem;
    location = /proto {{ return 200 "$server_protocol $request_method $http_x_step"; }}
    location = /to-proto {{ return 302 /proto; }}
    location = /big {{ alias {0}/big.bin; }}
  }}
}}
)",
                                     d, port);
      if (!WriteFile(dir_.File("nginx.conf"), conf)) return;
      std::string run = fmt::format("nginx -p {0} -c {0}/nginx.conf -e {0}/error.log", d);
      if (std::system(run.c_str()) == 0) port_ = port;
    }
  }
  ~H2Nginx() {
    if (port_ == 0) return;
    std::string stop =
        fmt::format("nginx -p {0} -c {0}/nginx.conf -e {0}/error.log -s stop", dir_.path());
    if (std::system(stop.c_str()) != 0) return;
    // The master removes its pid file on the way out.
    for (int i = 0; i < 500 && std::filesystem::exists(dir_.File("nginx.pid")); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int port() const { return port_; }
  std::string URL(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string cert() const { return dir_.File("cert.pem"); }

 private:
  vl::testing::TempDir dir_;
  int port_ = 0;
};

}  // namespace vl::http::async::testing
