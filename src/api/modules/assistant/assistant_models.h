// The route that fills the settings page's pick lists: the hosted service's models, or a
// speech service's models and voices, asked with the form's values so a key typed but not yet
// saved can be used.
#pragma once

#include <string>
#include <string_view>

#include "api/modules/assistant/assistant.h"
#include "base/http/mux.h"

namespace vl::modules::assistant {

// The key a listing sends: a typed key (resolved when it is a reference; none when that
// fails), else the stored key when it is not being cleared and the form names the service it
// belongs to, else none.
std::string assistantListKey(std::string_view typed, bool clear, bool same_service,
                             std::string_view stored);

// POST /api/assistant/models, for administrators.
http::Handler handleAssistantModels(const Deps& deps);

}  // namespace vl::modules::assistant
