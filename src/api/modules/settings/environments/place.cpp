#include "api/modules/settings/environments/place.h"

#include "api/modules/settings/environments/doc.h"

namespace vl::modules::settings::environments {

actions::Env PlaceOf(const json::Object& entry) {
  actions::Env env;
  env.ID = EntryID(entry);
  env.Type = Str(entry, "type");
  env.Host = Str(entry, "host");
  env.TargetHost = Str(entry, "targetHost");
  env.BastionKey = Str(entry, "bastionKey");
  return env;
}

}  // namespace vl::modules::settings::environments
