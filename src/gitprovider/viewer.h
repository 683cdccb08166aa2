// Where the viewer stands on pull requests: theirs, approved by them, waiting for their review,
// and whether they may approve one now. Decided from the viewer's login alone; no requests.
#pragma once

#include <string_view>
#include <vector>

#include "gitprovider/provider.h"

namespace vl::gitprovider {

// Both trimmed, non-empty and equal under Unicode simple case folding.
bool SameLogin(std::string_view a, std::string_view b);
bool hasLogin(const std::vector<std::string>& logins, std::string_view login);

// Sets Mine, ApprovedByMe and ReviewRequested afresh on every element; a blank login changes
// nothing.
void MarkViewer(std::vector<PR>& prs, std::string_view login);

// The standing of `login` (personal: from the person's own account) on one pull request. Self
// is left for the caller to set.
PRViewer ViewerOf(const PRDetail& d, std::string_view login, bool personal);

inline constexpr std::string_view kReasonNotOpen = "This pull request is not open.";
inline constexpr std::string_view kReasonAuthor = "You opened this pull request.";
inline constexpr std::string_view kReasonApproved = "You approved this pull request.";
inline constexpr std::string_view kReasonServer =
    "The server does not let this account approve it.";

}  // namespace vl::gitprovider
