// Static file serving as the usual HTTP libraries do it: content types, conditional requests,
// byte ranges, index.html for folders and folder listings, refusal of paths that leave the
// served folder.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/embedfs.h"
#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/timefmt.h"

namespace vl::http {

struct FileInfo {
  std::string name;  // last path element
  bool is_dir = false;
  int64_t size = 0;
  Time mod_time{};  // zero when unknown (embedded files)
};

class File {
 public:
  virtual ~File() = default;
  virtual FileInfo Info() const = 0;
  // Reads up to n bytes at offset; 0 at the end.
  virtual Result<size_t> ReadAt(char* buf, size_t n, int64_t offset) = 0;
  // The whole content when it is already in memory (valid while the file lives), so that it is
  // sent without a copy; nullopt otherwise.
  virtual std::optional<std::string_view> Bytes() const { return std::nullopt; }
  // The content as a body the connection can send from a file (valid while the file lives),
  // or nullptr.
  virtual const FileBody* Body() const { return nullptr; }
};

// A tree of files addressed by slash-separated paths beginning with "/". A missing file fails
// with ENOENT in the error's code, a refused one with EACCES.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual Result<std::unique_ptr<File>> Open(std::string_view path) const = 0;
  virtual Result<std::vector<FileInfo>> ReadDir(std::string_view path) const = 0;
};

// The folder `root` on disk (symbolic links are followed).
std::shared_ptr<FileSystem> DirFS(std::string root);
// Files embedded in the binary.
std::shared_ptr<FileSystem> EmbedFS(EmbeddedFS fs);
// The gzip form worth keeping beside a file of that name and content, or nullopt.
using GzipForm =
    std::function<std::optional<std::string>(std::string_view name, std::string_view data)>;
// Files embedded in the binary, copied once (with the gzip forms `gzip` gives) into a file that
// reads only (an unnamed one in the temporary folder, or a sealed memfd), so that replies send
// them with sendfile instead of copying them out of this process. With `in_background` the copy is
// made on a thread of the tree, and files are served as EmbedFS serves them until it is ready;
// where it cannot be made, they stay so.
std::shared_ptr<FileSystem> SealedEmbedFS(EmbeddedFS fs, GzipForm gzip, bool in_background);

// Serves the request's path from the tree.
Handler FileServer(std::shared_ptr<FileSystem> fs);
// Serves one named file of the tree for the request (redirects as the file server does).
void ServeFileFrom(ResponseWriter& w, Request& r, const FileSystem& fs, std::string_view name);
// Serves one file on disk; `path` is used as given (the caller has checked it).
void ServeFile(ResponseWriter& w, Request& r, const std::string& path);
// Serves bytes with content type, conditional and range handling.
void ServeContent(ResponseWriter& w, Request& r, std::string_view name, Time mod_time,
                  File& content);

// Wraps a handler so that it sees the path without `prefix`; 404 when the path lacks it.
Handler StripPrefix(std::string prefix, Handler h);

}  // namespace vl::http
