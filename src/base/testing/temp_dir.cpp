/*
 * Makes uniquely named folders under the temporary root and removes them with their contents. Both
 * ways to get a TempDir go through MakeFolder and differ in how they report a failure; the
 * destructor hands the path to RemoveTree.
 */
#include "base/testing/temp_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/files.h"

namespace vl::testing {

namespace {

namespace fs = std::filesystem;

// Drops trailing slashes so that joining adds exactly one: "/tmp//" gives "/tmp", while a lone "/"
// stays.
std::string TempRoot() {
  std::string root = TempFolder();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

Result<std::string> MakeFolder(std::string_view prefix, mode_t mode) {
  // mkdtemp writes the final name over the X characters, so this buffer must be writable and
  // afterwards holds the real path.
  std::string tmpl = TempRoot() + "/" + std::string(prefix) + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Fail(Error::FromErrno("mkdtemp " + tmpl, errno));
  }
  // mkdtemp already creates the folder as 0700; chmod sets other modes exactly, whatever the
  // umask.
  if (mode != 0700 && ::chmod(tmpl.c_str(), mode) != 0) {
    // Saved first because rmdir may overwrite errno.
    int err = errno;
    ::rmdir(tmpl.c_str());
    return Fail(Error::FromErrno("chmod " + tmpl, err));
  }
  return tmpl;
}

void OpenUp(const fs::path& dir) {
  std::error_code ec;
  // The folder itself comes first, since listing it needs these permissions. Symbolic links are
  // not followed, so nothing outside the tree is changed.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) OpenUp(it->path());
  }
}

void RemoveTree(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  fs::remove_all(path, ec);
  if (!ec) return;
  // A folder without write or search permission keeps its entries: open them all up, then retry.
  if (fs::symlink_status(path, ec).type() == fs::file_type::directory) OpenUp(path);
  fs::remove_all(path, ec);
}

}  // namespace

TempDir::TempDir(std::string_view prefix, mode_t mode) : owner_(::getpid()) {
  auto made = MakeFolder(prefix, mode);
  if (!made) {
    std::fprintf(stderr, "TempDir: %s\n", made.error().message().c_str());
    std::abort();
  }
  path_ = std::move(*made);
}

Result<std::unique_ptr<TempDir>> TempDir::Make(std::string_view prefix, mode_t mode) {
  auto made = MakeFolder(prefix, mode);
  if (!made) return Fail(made.error());
  return std::unique_ptr<TempDir>(new TempDir(Adopt{}, std::move(*made)));
}

TempDir::~TempDir() {
  if (::getpid() == owner_) RemoveTree(path_);
}

}  // namespace vl::testing
