// Screenshots and recordings that the browser saves to the panel.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <set>

#include "api/core/config/workspace_scope.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/machine_rule.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/shell/capture/capture.h"
#include "base/files.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/http/sniff.h"
#include "base/random.h"
#include "base/strings.h"

namespace vl::shell::capture {
namespace {

// Takes a PNG screenshot or a video recording from an HTTP request, checks that the bytes are what
// the request claims, and stores them in the snapshots folder under a generated name. Both
// handlers write a hidden part file first and rename it once it is complete, so no half-written
// capture appears under its final name. The screenshot arrives as base64 inside JSON and is held
// in memory, while the recording is copied from the body in chunks. Each attempt to store is
// audited before the answer goes out, failures included.
constexpr std::string_view kPNGSignature = "\x89PNG\r\n\x1a\n";
constexpr size_t kDetailLimit = 200;
constexpr size_t kCopyBuffer = 256 << 10;

constexpr std::string_view kInvalidRequest = "invalid request";
constexpr std::string_view kNotBase64 =
    "the screenshot could not be decoded (expected base64 with no data: prefix)";
constexpr std::string_view kEmptyScreenshot = "the screenshot is empty";
constexpr std::string_view kScreenshotTooLarge = "the screenshot is larger than the 16 MB limit";
constexpr std::string_view kNotPNG = "that is not a PNG image";
constexpr std::string_view kUnsupportedVideo = "send the recording as video/webm or video/mp4";
// This text and kWrongVideo are also markers: storeRecording fails with them, and
// handleRecordingUpload compares the error message with them to answer 400 instead of 500.
constexpr std::string_view kEmptyRecording = "the recording is empty";
constexpr std::string_view kWrongVideo = "the file is not the video its type says";

// One row of the video type table: the extension and the test of the first bytes.
struct VideoType {
  // Holds its own dot, since MakeName puts nothing between the random part and the extension.
  std::string_view ext;
  bool (*matches)(std::string_view head);
};

// The size test comes first because a very short body can give fewer than four bytes.
bool IsWebM(std::string_view head) {
  return head.size() >= 4 && head.substr(0, 4) == std::string_view("\x1a\x45\xdf\xa3", 4);
}
// An MP4 file starts with a box whose first four bytes are its length, so the box type is looked
// for at offset 4 and eight bytes are needed.
bool IsMP4(std::string_view head) { return head.size() >= 8 && head.substr(4, 4) == "ftyp"; }

// Expects the lower-case bare type that ParseMediaType returns; its empty string for an unreadable
// header ends in null here. The rows are static, so the returned pointer stays valid.
const VideoType* VideoTypeOf(std::string_view media_type) {
  static const VideoType kWebM{".webm", IsWebM};
  static const VideoType kMP4{".mp4", IsMP4};
  if (media_type == "video/webm") return &kWebM;
  if (media_type == "video/mp4") return &kMP4;
  return nullptr;
}

// The two comparisons refuse control characters, the space, DEL and all bytes from 0x80 up,
// whether char is signed or not: such a byte is either negative or above 0x7f.
bool IsTokenChar(char c) {
  if (c <= ' ' || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// A token at the start of `s`, consumed; empty when there is none.
std::string_view ConsumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) n++;
  auto tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

// A quoted string or token value at the start of `s`; false when malformed.
bool ConsumeValue(std::string_view& s) {
  if (s.empty()) return false;
  if (s[0] != '"') return !ConsumeToken(s).empty();
  // Starts after the opening quote. A backslash skips the character behind it, so in "a\"b" the
  // middle quote does not end the value. Running off the end means that the closing quote is
  // absent.
  for (size_t i = 1; i < s.size(); i++) {
    if (s[i] == '\\') {
      i++;
      continue;
    }
    if (s[i] == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
  }
  return false;
}

// The name "<prefix>_<unix>_<8 hex><ext>".
Result<std::string> MakeName(std::string_view prefix, std::string_view ext) {
  // RandomHex aborts the process when the source fails, so no error reaches here.
  return Sprintf("%s_%d_%s%s", prefix, static_cast<int64_t>(std::time(nullptr)), RandomHex(4), ext);
}

// The part file sits in the same folder as the final one, which keeps the later rename within one
// directory. For "a.png" the file is ".a.png.part".
std::string PartPath(std::string_view name) {
  return JoinPath(kSnapshotsDir, "." + std::string(name) + ".part");
}

// One write may take fewer bytes than it was given, so the loop goes on with the remainder: after
// 10 of 25 bytes, 15 are left. A call interrupted by a signal is repeated.
Result<void> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Moves a finished part file to its public name, and deletes it when that fails so that no
// leftover stays behind.
Result<void> RenameInto(const std::string& part, std::string_view name) {
  std::string final_path = JoinPath(kSnapshotsDir, name);
  if (std::rename(part.c_str(), final_path.c_str()) != 0) {
    // Built before the unlink below, which could overwrite errno.
    auto err = Error::FromErrno("rename " + part + " " + final_path, errno);
    ::unlink(part.c_str());
    return Fail(err);
  }
  return Ok();
}

Result<void> storeScreenshot(std::string_view name, std::string_view png) {
  if (auto ok = MkdirAll(std::string(kSnapshotsDir), 0755); !ok) return ok;
  std::string part = PartPath(name);
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Error::FromErrno("open " + part, errno));
  auto wrote = WriteAll(fd, png);
  // A write error can surface as late as close, so its result counts too. The descriptor is closed
  // in every case, but an earlier write error is kept as the one reported.
  if (::close(fd) != 0 && wrote) wrote = Fail(Error::FromErrno("close " + part, errno));
  if (!wrote) {
    // A half-written file is never handed out, so it goes too.
    ::unlink(part.c_str());
    return wrote;
  }
  return RenameInto(part, name);
}

// The outcome of storing a recording: the bytes copied so far even on failure.
struct Stored {
  // Counts chunks that were written in full; the audit line shows this number even when the upload
  // broke off.
  int64_t bytes = 0;
  Result<void> status = Ok();
};

// Checks the first bytes before it creates anything, so an empty or mislabelled body leaves no
// file. Read errors are passed on unchanged because the handler must still recognise the one for a
// body over the limit.
Stored storeRecording(http::Request& r, std::string_view name, const VideoType& type) {
  Stored out;
  char head[12];
  size_t got = 0;
  // A read may return less than was asked for, so the head is gathered over several reads. A body
  // shorter than 12 bytes ends the loop with a smaller count.
  while (got < sizeof head) {
    auto n = r.Read(head + got, sizeof head - got);
    if (!n) {
      out.status = Fail(n.error());
      return out;
    }
    if (*n == 0) break;
    got += *n;
  }
  if (got == 0) {
    out.status = Fail(std::string(kEmptyRecording));
    return out;
  }
  if (!type.matches(std::string_view(head, got))) {
    out.status = Fail(std::string(kWrongVideo));
    return out;
  }
  if (auto ok = MkdirAll(std::string(kSnapshotsDir), 0755); !ok) {
    out.status = ok;
    return out;
  }
  std::string part = PartPath(name);
  int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    out.status = Fail(Error::FromErrno("open " + part, errno));
    return out;
  }
  // The head has already been taken from the body, so it must be written before the rest is
  // copied.
  Result<void> copied = WriteAll(fd, std::string_view(head, got));
  if (copied) out.bytes = static_cast<int64_t>(got);
  std::string buf(kCopyBuffer, '\0');
  while (copied) {
    auto n = r.Read(buf.data(), buf.size());
    if (!n) {
      copied = Fail(n.error());
      break;
    }
    if (*n == 0) break;
    copied = WriteAll(fd, std::string_view(buf.data(), *n));
    if (copied) out.bytes += static_cast<int64_t>(*n);
  }
  if (::close(fd) != 0 && copied) copied = Fail(Error::FromErrno("close " + part, errno));
  if (!copied) {
    ::unlink(part.c_str());
    out.status = copied;
    return out;
  }
  out.status = RenameInto(part, name);
  return out;
}

void Audit(const http::Request& r, std::string_view action, std::string target, std::string detail,
           const Result<void>& outcome) {
  api::core::AuditRequest(r, std::string(action), std::move(target), std::move(detail),
                          outcome ? "ok" : "error: " + outcome.error().message());
}

struct ScreenshotBody {
  std::string Content;
  std::string Label;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("content", &ScreenshotBody::Content),
                           json::Field("label", &ScreenshotBody::Label));
  }
};

// Checks run from cheap to costly, and a refused image is answered without an audit line. Storing
// comes last, and its outcome is audited whether it worked or not.
void handleScreenshotUpload(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  ScreenshotBody body;
  if (!httpx::DecodeBody(w, r, body, kScreenshotBodyLimit, kInvalidRequest)) return;
  auto png = Base64Decode(TrimSpace(body.Content));
  if (!png) return api::core::WriteJSONError(w, 400, kNotBase64);
  if (png->empty()) return api::core::WriteJSONError(w, 400, kEmptyScreenshot);
  // The body limit applies to the JSON with its base64 text; this one applies to the decoded
  // image.
  if (png->size() > kScreenshotImageLimit) {
    return api::core::WriteJSONError(w, 413, kScreenshotTooLarge);
  }
  if (!png->starts_with(kPNGSignature) || http::DetectContentType(*png) != "image/png") {
    return api::core::WriteJSONError(w, 400, kNotPNG);
  }
  std::string name;
  Result<void> saved = Ok();
  if (auto made = MakeName("screenshot", ".png"); !made) {
    saved = Fail("could not generate a name: " + made.error().message());
  } else {
    name = *made;
    saved = storeScreenshot(name, *png);
  }
  Audit(r, "screenshot.save", name, UploadDetail(body.Label, static_cast<int64_t>(png->size())),
        saved);
  if (!saved) {
    return api::core::WriteJSONError(w, 500,
                                     "could not save the screenshot: " + saved.error().message());
  }
  json::Object out;
  out["name"] = name;
  out["url"] = "/static/snapshots/" + name;
  api::core::WriteJSON(w, 200, out);
}

// Picks the extension from the Content-Type header, then lets storeRecording compare the content
// with that type.
void handleRecordingUpload(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  const VideoType* type = VideoTypeOf(ParseMediaType(r.header.Get("Content-Type")));
  if (type == nullptr) return api::core::WriteJSONError(w, 415, kUnsupportedVideo);
  auto made = MakeName("recording", type->ext);
  if (!made) {
    return api::core::WriteJSONError(w, 500,
                                     "could not generate a name: " + made.error().message());
  }
  const std::string& name = *made;
  // Must be set before the first read, since storeRecording relies on it to end an oversized
  // upload.
  r.LimitBody(kRecordingBodyLimit);
  Stored stored = storeRecording(r, name, *type);
  int status = 200;
  Result<void> outcome = stored.status;
  if (!outcome) {
    // This may refer into `outcome`, so it must not be read once `outcome` has been replaced
    // below.
    const Error& e = outcome.error();
    if (e.Is(http::ErrBodyTooLarge())) {
      outcome = Fail(
          Sprintf("the recording is larger than the %d MB limit", kRecordingBodyLimit / 1048576));
      status = 413;
    } else if (e.message() == kEmptyRecording || e.message() == kWrongVideo) {
      status = 400;
    } else {
      status = 500;
    }
  }
  Audit(r, "screenrecord.save", name, UploadDetail(TrimSpace(r.Query().Get("label")), stored.bytes),
        outcome);
  if (!outcome) {
    return api::core::WriteJSONError(w, status,
                                     "could not save the recording: " + outcome.error().message());
  }
  json::Object out;
  out["name"] = name;
  out["url"] = "/static/snapshots/" + name;
  out["bytes"] = stored.bytes;
  api::core::WriteJSON(w, 200, out);
}

}  // namespace

// Returns the lower-case type without its parameters, or an empty string when any piece is
// malformed. 'Video/WebM; codecs="vp8,opus"' gives "video/webm". Without the quotes the value ends
// at the comma, the next character is not ";", and the result is empty.
std::string ParseMediaType(std::string_view header) {
  std::string_view s = header;
  auto semi = s.find(';');
  std::string_view full = TrimSpace(s.substr(0, semi));
  std::string_view rest = semi == std::string_view::npos ? "" : s.substr(semi);
  std::string_view t = full;
  auto major = ConsumeToken(t);
  if (major.empty() || t.empty() || t[0] != '/') return "";
  t.remove_prefix(1);
  auto minor = ConsumeToken(t);
  // Anything left after the subtype, as in "video/webm x", makes the type unreadable.
  if (minor.empty() || !t.empty()) return "";
  // Parameters must read too; a malformed one makes the whole header unreadable.
  std::set<std::string> seen;
  while (!rest.empty()) {
    rest = TrimLeft(rest, " \t");
    if (rest.empty()) break;
    if (rest[0] != ';') return "";
    rest.remove_prefix(1);
    rest = TrimLeft(rest, " \t");
    if (rest.empty()) break;  // a trailing ";"
    auto key = ConsumeToken(rest);
    if (key.empty() || rest.empty() || rest[0] != '=') return "";
    rest.remove_prefix(1);
    if (!ConsumeValue(rest)) return "";
    // Parameter names are compared in lower case, so "a=1;A=2" counts as a duplicate and is
    // refused.
    if (!seen.insert(ToLower(key)).second) return "";
  }
  return ToLower(full);
}

// The label "demo" with 2048 bytes gives "demo (2048 bytes)", and a blank label gives "2048
// bytes". The result is then cut to kDetailLimit.
std::string UploadDetail(std::string_view label, int64_t bytes) {
  std::string trimmed(TrimSpace(label));
  std::string detail =
      trimmed.empty() ? Sprintf("%d bytes", bytes) : Sprintf("%s (%d bytes)", trimmed, bytes);
  return api::core::truncateDetail(detail, kDetailLimit);
}

// Defined in winrecord.cpp. The parameters must match there, or the program fails to link.
void RegisterWindowRecordingRoute(http::ServeMux& mux, const CaptureDeps& deps);

// In SaaS mode it returns before adding a route, which leaves out the desktop recorder as well as
// the two uploads.
void RegisterScreenshotRoutes(http::ServeMux& mux, const CaptureDeps& deps) {
  if (api::core::SaaSMode()) return;
  // The captures land in the panel's own snapshots folder.
  using api::core::OnThisMachine;
  mux.Handle("/api/screenshot",
             api::core::RequireRole(auth::Role::kOperator, OnThisMachine(api::core::kPanelHostOnly,
                                                                         handleScreenshotUpload)));
  mux.Handle("/api/recording",
             api::core::RequireRole(auth::Role::kOperator, OnThisMachine(api::core::kPanelHostOnly,
                                                                         handleRecordingUpload)));
  RegisterWindowRecordingRoute(mux, deps);
}

}  // namespace vl::shell::capture
