#include "api/modules/files/remote_cmd.h"

#include <algorithm>
#include <array>

#include "api/core/exec/env.h"
#include "base/files.h"
#include "base/format.h"
#include "base/hash.h"

namespace vl::modules::files {
namespace {

// Folders directly under "/" whose removal would wreck the host.
constexpr std::array<std::string_view, 20> kSystemFolders = {
    "bin", "boot", "dev",  "etc",  "home", "lib",  "lib32", "lib64", "libx32", "media",
    "mnt", "opt",  "proc", "root", "run",  "sbin", "srv",   "sys",   "tmp",    "usr"};

bool ProtectedFromDelete(std::string_view path) {
  std::string clean = CleanPath(path);
  if (clean == "/") return true;
  std::string_view top = std::string_view(clean).substr(1);
  if (top.find('/') != std::string_view::npos) return false;
  return top == "var" ||
         std::find(kSystemFolders.begin(), kSystemFolders.end(), top) != kSystemFolders.end();
}

bool ValidMode(std::string_view mode) {
  if (mode.size() < 3 || mode.size() > 4) return false;
  return std::all_of(mode.begin(), mode.end(), [](char c) { return c >= '0' && c <= '7'; });
}

// Names are escaped as a JSON string's content (backslash, double quote, control characters as
// \u00XX), so a name holding '"', ':' or a line break cannot break the page's reading of a line.
// One stat call lists the folder; a line that does not start a new entry continues the name of
// the one before (the name held a line break). When that pipeline fails the loop stats each entry
// and prints with printf, since some shells' echo would undo the escapes.
constexpr std::string_view kListing =
    R"SH(; if [ -d "$p" ]; then cd "$p" && (stat -c '%F	%s	%Y	%n' -- * 2>/dev/null | awk -F'\t' 'function esc(s,  o,i,c){o="";for(i=1;i<=length(s);i++){c=substr(s,i,1);if(c=="\\")o=o "\\\\";else if(c=="\"")o=o "\\\"";else if(c in ctl)o=o ctl[c];else o=o c}return o} function out(){if(have){d=(t~/directory/)?1:0;printf "%s:\"%s\":%s:%s\n",(d?"dir":"file"),esc(nm),(d?0:sz),mt}have=0} BEGIN{for(i=1;i<32;i++)ctl[sprintf("%c",i)]=sprintf("\\u%04x",i);ctl[sprintf("%c",127)]="\\u007f"} /^[^\t]+\t[0-9]+\t[0-9]+\t/ && NF>=4 {out();t=$1;sz=$2;mt=$3;nm=$4;for(i=5;i<=NF;i++)nm=nm "\t" $i;have=1;next} {if(have)nm=nm "\n" $0} END{out()}' || for f in *; do [ -e "$f" ] || continue; n=$(printf '%s\n' "$f" | awk 'function esc(s,  o,i,c){o="";for(i=1;i<=length(s);i++){c=substr(s,i,1);if(c=="\\")o=o "\\\\";else if(c=="\"")o=o "\\\"";else if(c in ctl)o=o ctl[c];else o=o c}return o} BEGIN{for(i=1;i<32;i++)ctl[sprintf("%c",i)]=sprintf("\\u%04x",i);ctl[sprintf("%c",127)]="\\u007f"} {s=(NR>1)?s "\n" $0:$0} END{printf "%s",esc(s)}'); if [ -d "$f" ]; then printf '%s\n' "dir:\"$n\":0:$(stat -c %Y -- "$f" 2>/dev/null || echo 0)"; else printf '%s\n' "file:\"$n\":$(stat -c %s -- "$f" 2>/dev/null || echo 0):$(stat -c %Y -- "$f" 2>/dev/null || echo 0)"; fi; done); fi)SH";

}  // namespace

std::string q(std::string_view text) { return api::core::ShQuote(text); }

bool IsChangingAction(std::string_view action) {
  return action == "write" || action == "delete" || action == "rename" || action == "chmod";
}

std::string_view ListingScript() { return kListing; }

Result<std::string> buildRemoteFsCmd(const SSHFsRequest& req) {
  const std::string& a = req.action;
  const bool known = a == "list" || a == "read" || a == "stat" || IsChangingAction(a);
  if (!known || a == "write") return Fail("unknown action: " + a);
  std::string path = req.path;
  if (path.empty()) {
    // A changing action never falls back to a default folder.
    if (IsChangingAction(a)) return Fail("path is required");
    path = "/home";
  }
  if (path.front() != '/') return Fail(Sprintf("path must be absolute: %q", path));
  if (a == "chmod" && !ValidMode(req.mode))
    return Fail(Sprintf("invalid mode (want octal like 644): %q", req.mode));
  if (a == "rename") {
    if (req.newPath.empty()) return Fail("rename requires a new path");
    if (req.newPath.front() != '/')
      return Fail(Sprintf("new path must be absolute: %q", req.newPath));
  }
  if (a == "delete" && ProtectedFromDelete(path))
    return Fail(Sprintf("refusing to delete %q: the root and top-level system folders stay", path));

  const std::string sudo = req.sudo ? "sudo " : "";
  if (a == "list") {
    std::string cmd = "p=" + q(path) + std::string(kListing);
    if (!req.sudo) return cmd;
    return "echo " + Base64Encode(cmd) + " | base64 -d | sudo sh";
  }
  if (a == "read") return sudo + "cat -- " + q(path);
  if (a == "stat") return sudo + "stat -c '%A %U %G %a' -- " + q(path);
  if (a == "chmod") return sudo + "chmod " + req.mode + " -- " + q(path);
  if (a == "delete") return sudo + "rm -rf --one-file-system -- " + q(path);
  return sudo + "mv -f -- " + q(path) + " " + q(req.newPath);
}

std::string RemoteDir(std::string_view path) {
  size_t i = path.rfind('/');
  if (i == std::string_view::npos || i == 0) return "/";
  return std::string(path.substr(0, i));
}

std::string WriteCommand(std::string_view path, bool sudo) {
  std::string dir = q(RemoteDir(path)), file = q(path);
  if (sudo) return "sudo mkdir -p -- " + dir + " && sudo tee -- " + file + " > /dev/null";
  return "mkdir -p -- " + dir + " && cat > " + file;
}

std::string RemoteDest(std::string_view path) {
  std::string dest(path);
  std::replace(dest.begin(), dest.end(), '\\', '/');
  if (dest.empty() || dest.front() != '/') dest.insert(dest.begin(), '/');
  return dest;
}

std::string RemoteTmp(std::string_view dest, std::string_view tmp_name) {
  size_t i = dest.rfind('/');
  std::string dir = i == std::string_view::npos ? "" : std::string(dest.substr(0, i));
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir + "/" + std::string(tmp_name);
}

}  // namespace vl::modules::files
