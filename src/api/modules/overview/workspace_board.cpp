// The overview board: one banner, pinned links and a checklist in config/workspace.json,
// read by viewers and changed by operators, every change audited and answered with the board.
// A workspace keeps its own board in its own data folder; the single-host panel's is relative
// to the working directory.
#include <mutex>
#include <optional>

#include "api/core/gate/audit_log.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/tenancy.h"
#include "api/modules/overview/overview.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "httpx/httpx.h"

namespace vl::modules::overview {
namespace {

using auth::Role;

// Used as it stands when the request has no tenant and joined to the tenant's DataPath otherwise,
// so it has to stay a relative path.
constexpr std::string_view kBoardFile = "config/workspace.json";
// An object that ends within the limit is accepted whatever follows it, while one cut off by the
// limit is refused: a 5000-character text gets the 400.
constexpr size_t kBodyLimit = 4096;
constexpr std::string_view kInvalidBody = "invalid request body";
constexpr std::string_view kTitleURLRequired = "title and url are required";
constexpr std::string_view kBadURL = "url must be an http:// or https:// URL";
constexpr std::string_view kTextRequired = "text is required";
constexpr std::string_view kIDRequired = "id is required";
constexpr std::string_view kLinkNotFound = "link not found";
constexpr std::string_view kItemNotFound = "checklist item not found";
constexpr std::string_view kNoDataFolder = "the workspace's data folder is not known";

struct BoardBanner {
  // handleWorkspaceBanner fills these by position, so reordering the four strings would still
  // compile but store values under the wrong keys.
  std::string Text, Level, UpdatedBy, UpdatedAt;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("text", &BoardBanner::Text), Field("level", &BoardBanner::Level),
                           Field("updatedBy", &BoardBanner::UpdatedBy, kOmitEmpty),
                           Field("updatedAt", &BoardBanner::UpdatedAt));
  }
};

// Serves both as the stored link and as the request body of handleWorkspaceLinks, so a field added
// here can be set by clients at once.
struct PinnedLink {
  std::string ID, Title, URL, Env, Category;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("id", &PinnedLink::ID), Field("title", &PinnedLink::Title),
                           Field("url", &PinnedLink::URL),
                           Field("env", &PinnedLink::Env, kOmitEmpty),
                           Field("category", &PinnedLink::Category, kOmitEmpty));
  }
};

// Also the request body of handleWorkspaceChecklist, which overwrites UpdatedBy with the request's
// user before anything is stored.
struct CheckItem {
  std::string ID, Text;
  // A body without "done" decodes to false, so an update that leaves it out unticks the item.
  bool Done = false;
  std::string Env, UpdatedBy;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("id", &CheckItem::ID), Field("text", &CheckItem::Text),
                           Field("done", &CheckItem::Done),
                           Field("env", &CheckItem::Env, kOmitEmpty),
                           Field("updatedBy", &CheckItem::UpdatedBy, kOmitEmpty));
  }
};

// Both the whole board file and the body of each successful answer: a field added here shows up in
// both.
struct WorkspaceDoc {
  std::optional<BoardBanner> Banner;
  std::vector<PinnedLink> Links;
  std::vector<CheckItem> Checklist;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    // Only the banner key disappears when unset. The two lists are written even when empty, so a
    // new board reads as {"links":[],"checklist":[]}.
    return std::make_tuple(Field("banner", &WorkspaceDoc::Banner, kOmitEmpty),
                           Field("links", &WorkspaceDoc::Links),
                           Field("checklist", &WorkspaceDoc::Checklist));
  }
};

// One lock for every board file: changes are applied one after another, none lost between
// load and save.
std::mutex boardMu;

// Where the request's board lives, or an error when a workspace request has no data folder.
Result<std::string> boardPath(const http::Request& r) {
  auto tenant = api::core::TenantFrom(r);
  if (!tenant) return std::string(kBoardFile);
  // Refused rather than sent on to the relative path, which is the single-host panel's board and
  // would mix a workspace's data into it.
  if (tenant->DataPath.empty()) return Fail(std::string(kNoDataFolder));
  return JoinPath(tenant->DataPath, kBoardFile);
}

// Call with boardMu held. A missing file is an empty board, but an unreadable or malformed one is
// an error, so that changeBoard stops before save and does not replace a damaged file with a
// nearly empty board.
Result<WorkspaceDoc> load(const std::string& path) {
  if (!FileExists(path)) return WorkspaceDoc{};
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  WorkspaceDoc doc;
  if (auto ok = json::Unmarshal(*text, doc); !ok) return Fail(ok.error());
  return doc;
}

// Call with boardMu held, in the same hold as the load that produced `doc`; otherwise another
// request's change could be overwritten.
Result<void> save(const std::string& path, const WorkspaceDoc& doc) {
  // The config folder is created by the first change, not by reads. A path without a folder part
  // has nothing to create.
  if (auto dir = DirName(path); !dir.empty() && dir != ".") {
    if (auto ok = MkdirAll(dir, 0755); !ok) return ok;
  }
  // A temporary file renamed over the board: a crash mid-write leaves the old board whole.
  AtomicWriteOptions opts;
  opts.mode = 0644;
  opts.force_mode = true;
  return WriteFileAtomic(path, json::MarshalIndent(doc) + "\n", opts);
}

// The body's first JSON value within its first 4096 bytes, an object, decoded into `out`;
// otherwise 400 "invalid request body".
template <class T>
bool decodeBody(http::ResponseWriter& w, http::Request& r, T& out) {
  // On false the refusal has already been written, so handlers just return.
  return httpx::DecodeBody(w, r, out, kBodyLimit, httpx::BodyError(kInvalidBody),
                           httpx::BodyRead::kFirstObject);
}

// Builds prefix, dash, 14 digits of UTC date and time, dot and a nine-digit fraction: with "lnk",
// 678 ns after 2025-01-02T03:04:05Z gives lnk-20250102030405.000000678.
std::string newWorkspaceID(std::string_view prefix) {
  Time now = Now();
  // floor keeps the remainder between zero and one second, so the fraction never carries a minus
  // sign.
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  auto nanos = (now - secs).count();
  std::string stamp = FormatRFC3339NanoUTC(secs);  // 2025-01-02T03:04:05Z
  std::string digits;
  // The first 19 characters are the date and time without the "Z"; dropping the dashes, colons and
  // "T" leaves 20250102030405.
  for (char c : stamp.substr(0, 19)) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  return Sprintf("%s-%s.%09d", prefix, digits, static_cast<int64_t>(nanos));
}

// An absolute http or https URL with a host.
bool webURL(std::string_view url) {
  // Control characters, DEL and spaces are refused anywhere in the URL. The unsigned type matters:
  // with a signed char, UTF-8 bytes of 0x80 and up would be negative and count as control
  // characters.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f || c == ' ') return false;
  }
  // The scheme ends at the first colon, so "example.test:80/x" is refused for its scheme
  // "example.test" and "/relative/path" for having no colon.
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme = ToLower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  // An IPv6 address is full of colons, so its host is taken from between the brackets,
  // "[::1]:9000" giving "::1", and not by cutting at the last colon.
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
  } else if (auto p = host.rfind(':'); p != std::string_view::npos) {
    host = host.substr(0, p);
  }
  // A port alone is not enough: ":80" leaves an empty host.
  return !host.empty();
}

// The outcome is fixed to "ok" because changeBoard gets here only after a successful save;
// refusals and failed saves record nothing through it.
void audit(const http::Request& r, std::string action, std::string target, std::string detail) {
  api::core::AuditRequest(r, std::move(action), std::move(target), std::move(detail), "ok");
}

// Loads the board, applies `change` and saves; `change` answers a refusal itself and returns
// false. The lock is held from the load to the answer.
template <class Change>
void changeBoard(http::ResponseWriter& w, http::Request& r, Change change) {
  auto path = boardPath(r);
  if (!path) return api::core::WriteJSONError(w, 500, path.error().message());
  std::lock_guard lock(boardMu);
  auto doc = load(*path);
  if (!doc) return api::core::WriteJSONError(w, 500, doc.error().message());
  // Each `change` that returns true must set this, since calling an empty std::function throws.
  // The closures hold references to the handler's locals, which is sound because changeBoard calls
  // them before it returns.
  std::function<void()> audited;
  // `change` worked on a copy of the board in memory, so whatever it altered before refusing is
  // dropped.
  if (!change(*doc, audited)) return;
  if (auto ok = save(*path, *doc); !ok) {
    return api::core::WriteJSONError(w, 500, ok.error().message());
  }
  // After the save, so a failed write leaves no event, and before the answer, so the event is
  // recorded by the time the client sees the 200.
  audited();
  api::core::WriteJSON(w, 200, *doc);
}

// A missing, empty or blank id comes out empty, which the delete handlers answer with 400.
std::string idParam(const http::Request& r) { return std::string(TrimSpace(r.Query().Get("id"))); }

void handleWorkspaceGet(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"GET"})) return;
  auto path = boardPath(r);
  if (!path) return api::core::WriteJSONError(w, 500, path.error().message());
  // Declared outside the block so that the decoded copy outlives the lock; the answer is then
  // written without holding up other requests.
  Result<WorkspaceDoc> doc;
  {
    std::lock_guard lock(boardMu);
    doc = load(*path);
  }
  if (!doc) return api::core::WriteJSONError(w, 500, doc.error().message());
  api::core::WriteJSON(w, 200, *doc);
}

void handleWorkspaceBanner(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"PUT", "POST", "DELETE"})) return;
  auto user = api::core::RequestUser(r).first;
  // Clearing never looks at the body, and it succeeds even when there is no banner.
  if (r.method == "DELETE") {
    return changeBoard(w, r, [&](WorkspaceDoc& doc, std::function<void()>& audited) {
      doc.Banner.reset();
      audited = [&] { audit(r, "overview.banner.clear", "", ""); };
      return true;
    });
  }
  // Only text and level are taken from the client; the author and the time are set below.
  struct Sent {
    std::string Text, Level;
    static constexpr auto JsonFields() {
      return std::make_tuple(json::Field("text", &Sent::Text), json::Field("level", &Sent::Level));
    }
  } sent;
  if (!decodeBody(w, r, sent)) return;
  std::string text(TrimSpace(sent.Text));
  changeBoard(w, r, [&](WorkspaceDoc& doc, std::function<void()>& audited) {
    // Blank text removes the banner, yet it is audited as a set with an empty detail, unlike
    // DELETE.
    if (text.empty()) {
      doc.Banner.reset();
    } else {
      std::string level = ToLower(TrimSpace(sent.Level));
      // An unknown or missing level is not an error: " WARN " is stored as "warn", "critical" as
      // "info".
      if (level != "warn" && level != "alert") level = "info";
      doc.Banner = BoardBanner{text, level, user, FormatRFC3339NanoUTC(Now())};
    }
    audited = [&] { audit(r, "overview.banner.set", "", text); };
    return true;
  });
}

void handleWorkspaceLinks(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST", "PUT", "DELETE"})) return;
  if (r.method == "DELETE") {
    std::string id = idParam(r);
    if (id.empty()) return api::core::WriteJSONError(w, 400, kIDRequired);
    return changeBoard(w, r, [&](WorkspaceDoc& doc, std::function<void()>& audited) {
      // Ids are compared exactly, case included. A count of zero means nothing matched, and the
      // board is not saved.
      if (std::erase_if(doc.Links, [&](const PinnedLink& l) { return l.ID == id; }) == 0) {
        api::core::WriteJSONError(w, 404, kLinkNotFound);
        return false;
      }
      audited = [&] { audit(r, "overview.link.delete", id, ""); };
      return true;
    });
  }
  PinnedLink link;
  if (!decodeBody(w, r, link)) return;
  // Trimmed before the checks, so a title or URL of blanks counts as missing.
  for (std::string* f : {&link.ID, &link.Title, &link.URL, &link.Env, &link.Category}) {
    *f = std::string(TrimSpace(*f));
  }
  if (link.Title.empty() || link.URL.empty()) {
    return api::core::WriteJSONError(w, 400, kTitleURLRequired);
  }
  if (!webURL(link.URL)) return api::core::WriteJSONError(w, 400, kBadURL);
  // An id sent by the client is kept even if the board has no such link, which is then added under
  // it. The checklist answers 404 in that case.
  if (link.ID.empty()) link.ID = newWorkspaceID("lnk");
  changeBoard(w, r, [&](WorkspaceDoc& doc, std::function<void()>& audited) {
    auto it = std::find_if(doc.Links.begin(), doc.Links.end(),
                           [&](const PinnedLink& l) { return l.ID == link.ID; });
    // The whole link is replaced in its place, so an env or category left out of the body is
    // cleared.
    if (it != doc.Links.end()) {
      *it = link;
    } else {
      doc.Links.push_back(link);
    }
    // A save is audited under the link's title, a delete under its id.
    audited = [&] { audit(r, "overview.link.save", link.Title, ""); };
    return true;
  });
}

void handleWorkspaceChecklist(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST", "PUT", "DELETE"})) return;
  if (r.method == "DELETE") {
    std::string id = idParam(r);
    if (id.empty()) return api::core::WriteJSONError(w, 400, kIDRequired);
    return changeBoard(w, r, [&](WorkspaceDoc& doc, std::function<void()>& audited) {
      if (std::erase_if(doc.Checklist, [&](const CheckItem& c) { return c.ID == id; }) == 0) {
        api::core::WriteJSONError(w, 404, kItemNotFound);
        return false;
      }
      audited = [&] { audit(r, "overview.checklist.delete", id, ""); };
      return true;
    });
  }
  CheckItem item;
  if (!decodeBody(w, r, item)) return;
  item.ID = std::string(TrimSpace(item.ID));
  item.Text = std::string(TrimSpace(item.Text));
  item.Env = std::string(TrimSpace(item.Env));
  item.UpdatedBy = api::core::RequestUser(r).first;
  // Empty text is fine when an id is given: that is how an item is ticked without resending its
  // text.
  if (item.ID.empty() && item.Text.empty()) {
    return api::core::WriteJSONError(w, 400, kTextRequired);
  }
  changeBoard(w, r, [&](WorkspaceDoc& doc, std::function<void()>& audited) {
    if (!item.ID.empty()) {
      auto it = std::find_if(doc.Checklist.begin(), doc.Checklist.end(),
                             [&](const CheckItem& c) { return c.ID == item.ID; });
      if (it == doc.Checklist.end()) {
        api::core::WriteJSONError(w, 404, kItemNotFound);
        return false;
      }
      // Unlike a link, an item is updated in part: empty text keeps the old one, done is always
      // taken over, and an env sent along is ignored.
      if (!item.Text.empty()) it->Text = item.Text;
      it->Done = item.Done;
      it->UpdatedBy = item.UpdatedBy;
    } else {
      // Written back to `item` because the audit closure below reads item.ID by reference and so
      // reports the new id.
      item.ID = newWorkspaceID("chk");
      doc.Checklist.push_back(item);
    }
    audited = [&] { audit(r, "overview.checklist.save", item.ID, ""); };
    return true;
  });
}

}  // namespace

void RegisterWorkspaceRoutes(http::ServeMux& mux) {
  // The role check wraps each handler and so comes before its method check: a viewer who posts a
  // banner gets 403, and the 405 is for callers whose role suffices.
  mux.Handle("/api/overview/workspace", api::core::RequireRole(Role::kViewer, handleWorkspaceGet));
  mux.Handle("/api/overview/banner",
             api::core::RequireRole(Role::kOperator, handleWorkspaceBanner));
  mux.Handle("/api/overview/links", api::core::RequireRole(Role::kOperator, handleWorkspaceLinks));
  mux.Handle("/api/overview/checklist",
             api::core::RequireRole(Role::kOperator, handleWorkspaceChecklist));
}

}  // namespace vl::modules::overview
