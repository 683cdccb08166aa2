// The shell command lines the file tools send to a remote POSIX host: the quoting of every path,
// the commands of the remote file browser, and the paths an upload to a remote host writes.
//
// Every path reaches the remote shell single-quoted and after "--", so no text of a request can
// change what a command runs or be read as one of its options.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vl::modules::files {

// One single-quoted shell word; each inner single quote is written as '\''.
std::string q(std::string_view text);

// The body of a remote file browser request.
struct SSHFsRequest {
  std::string action;
  std::string path;
  std::string newPath;
  std::string content;
  std::string mode;
  std::string host;
  std::string user;
  std::string key;
  bool sudo = false;
  std::string envId;
};

// Whether the action changes the host ("write", "delete", "rename", "chmod").
bool IsChangingAction(std::string_view action);

// The command line of the request's action (not "write", which streams; see WriteCommand).
// Errors name the request's fault and are answered 400.
Result<std::string> buildRemoteFsCmd(const SSHFsRequest& req);

// The listing script that follows "p=" and the quoted folder: one line per entry,
// kind:"name":size:mtime, the name escaped as a JSON string's content.
std::string_view ListingScript();

// The folder of a remote path: the part before its last "/", or "/" when that is the first
// character or there is none.
std::string RemoteDir(std::string_view path);

// "mkdir -p <dir> && cat > <path>", or its sudo form, for streaming content to `path`.
std::string WriteCommand(std::string_view path, bool sudo);

// An upload's remote destination: "\" turned into "/", and absolute.
std::string RemoteDest(std::string_view path);
// The temporary file beside a remote destination, named `tmp_name`.
std::string RemoteTmp(std::string_view dest, std::string_view tmp_name);

}  // namespace vl::modules::files
