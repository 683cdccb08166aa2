#include "main/assets.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>

#include "base/files.h"
#include "base/http/fileserver.h"
#include "base/http/sniff.h"
#include "main/compression.h"
#include "main/embedded.h"

namespace vl::main {

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(CleanPath(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool dirExists(const std::string& path) {
  struct stat st;
  return ::stat(CleanPath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// Whether web/static exists, looked at most once a second: without the folder no file can
// override the embedded copy, and a request then costs no file-system call.
bool staticFolderPresent() {
  static std::atomic<int64_t> checked_at{-1'000'000};
  static std::atomic<bool> present{false};
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
  if (now - checked_at.load(std::memory_order_relaxed) >= 1000) {
    present.store(dirExists("web/static"), std::memory_order_relaxed);
    checked_at.store(now, std::memory_order_relaxed);
  }
  return present.load(std::memory_order_relaxed);
}

// The path below the static folder as cleaning it from the root makes it: the path itself when
// that is clean already (no empty, "." or ".." segment), else the cleaned copy in `scratch`.
std::string_view staticRel(const std::string& path, std::string& scratch) {
  if (!path.starts_with('/') && !path.starts_with("..") && path != "." && IsCleanPath(path))
    return path;
  scratch = CleanPath("/" + path).substr(1);
  return scratch;
}

}  // namespace

void setStaticCacheHeaders(http::ResponseWriter& w, const http::Request& r) {
  // Without a query there is no version, and nothing to parse.
  const auto* v = r.raw_query.empty() ? nullptr : r.Query().All("v");
  bool versioned = v != nullptr && !v->empty() && !v->front().empty();
  w.Header().Set("Cache-Control",
                 versioned ? "public, max-age=31536000, immutable" : "public, max-age=300");
}

std::pair<http::Handler, bool> webStaticHandler() {
  http::AddExtensionType(".webmanifest", "application/manifest+json");
  http::AddExtensionType(".ico", "image/x-icon");
  http::AddExtensionType(".webm", "video/webm");
  http::AddExtensionType(".mp4", "video/mp4");
  bool on_disk = dirExists("web/static");
  EmbeddedFS embedded = embedded::web().Sub("web/static");
  auto disk_fs = http::DirFS("web/static");
  if (embedded.Paths().empty()) {
    auto disk = http::FileServer(disk_fs);
    return {[disk](http::ResponseWriter& w, http::Request& r) {
              setStaticCacheHeaders(w, r);
              disk(w, r);
            },
            true};
  }
  auto disk = http::FileServer(disk_fs);
  auto known = std::make_shared<const EmbeddedFS>(embedded);
  // Sent from a sealed in-memory file, with the gzip forms prepared once, beside start-up.
  auto emb = http::FileServer(http::SealedEmbedFS(std::move(embedded), gzipForm, true));
  return {[disk, emb, known](http::ResponseWriter& w, http::Request& r) {
            setStaticCacheHeaders(w, r);
            std::string cleaned;
            const std::string_view rel = staticRel(r.path, cleaned);
            // Disk wins file by file: a folder holding only some files overrides only those.
            // A path the binary does not hold is looked for on disk at once: the panel itself
            // writes some (the logo, snapshots), and they are asked for right after.
            if (!staticFolderPresent() && (known->IsFile(rel) || known->IsDir(rel))) {
              emb(w, r);
              return;
            }
            std::string local = JoinPath("web/static", rel);
            struct stat st;
            if (::stat(local.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
              disk(w, r);
            } else {
              emb(w, r);
            }
          },
          on_disk};
}

void serveIndex(http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("Cache-Control", "no-cache, must-revalidate");
  std::string page;
  bool found = false;
  struct stat st;
  if (::stat("web/index.html", &st) == 0 && S_ISREG(st.st_mode)) {
    if (auto d = ReadFile("web/index.html")) {
      page = std::move(*d);
      found = true;
    }
  } else if (auto e = embedded::web().Read("web/index.html")) {
    page = std::string(*e);
    found = true;
  }
  if (!found) {
    http::PlainError(w, "index not found", 500);
    return;
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(page);
}

}  // namespace vl::main
