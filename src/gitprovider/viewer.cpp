#include "gitprovider/viewer.h"

#include "base/strings.h"

namespace vl::gitprovider {

bool SameLogin(std::string_view a, std::string_view b) {
  a = TrimSpace(a);
  b = TrimSpace(b);
  return !a.empty() && !b.empty() && EqualFold(a, b);
}

bool hasLogin(const std::vector<std::string>& logins, std::string_view login) {
  for (const auto& l : logins) {
    if (SameLogin(l, login)) return true;
  }
  return false;
}

void MarkViewer(std::vector<PR>& prs, std::string_view login) {
  if (TrimSpace(login).empty()) return;
  for (auto& pr : prs) {
    pr.Mine = SameLogin(pr.Author, login);
    pr.ApprovedByMe = hasLogin(pr.Approvals, login);
    pr.ReviewRequested = !pr.Mine && !pr.ApprovedByMe && hasLogin(pr.Reviewers, login);
  }
}

PRViewer ViewerOf(const PRDetail& d, std::string_view login, bool personal) {
  PRViewer v;
  v.Login = std::string(TrimSpace(login));
  v.Personal = personal;
  if (v.Login.empty()) return v;
  v.Approved = hasLogin(d.pr.Approvals, v.Login);
  std::string_view reason;
  if (d.pr.State != "open") {
    reason = kReasonNotOpen;
  } else if (SameLogin(d.pr.Author, v.Login)) {
    reason = kReasonAuthor;
  } else if (v.Approved) {
    reason = kReasonApproved;
  } else if (d.CanApprove && !*d.CanApprove) {
    reason = kReasonServer;
  }
  if (!reason.empty()) {
    v.CanApprove = false;
    v.Reason = std::string(reason);
  }
  return v;
}

}  // namespace vl::gitprovider
