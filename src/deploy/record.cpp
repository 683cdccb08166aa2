/*
 * Converts a deployment record to JSON and back. Encoding fills the object key by key, while
 * decoding goes through Members, a private copy of the record whose field table tells the JSON
 * library where each key belongs. The two sides share their key names, so a key added to one must
 * be added to the other or its value is lost between writing and loading.
 */
#include "deploy/record.h"

namespace vl::deploy {
namespace {

// The decodable members of a record, without the time, which is written in UTC by hand.
struct Members {
  std::string ID, Tenant, EnvID, Source, Build;
  std::vector<std::string> Services;
  std::string User, Result, Note, RolledBackTo;
  vl::Time Time{};

  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("id", &Members::ID), Field("time", &Members::Time),
                           Field("tenant", &Members::Tenant), Field("envId", &Members::EnvID),
                           Field("source", &Members::Source), Field("build", &Members::Build),
                           Field("services", &Members::Services), Field("user", &Members::User),
                           Field("result", &Members::Result), Field("note", &Members::Note),
                           Field("rolledBackTo", &Members::RolledBackTo));
  }
};

}  // namespace

json::Value JsonEncode(const Record& r) {
  json::Object o;
  o["id"] = r.ID;
  o["time"] = FormatRFC3339NanoUTC(r.Time);
  if (!r.Tenant.empty()) o["tenant"] = r.Tenant;
  o["envId"] = r.EnvID;
  o["source"] = r.Source;
  if (!r.Build.empty()) o["build"] = r.Build;
  if (!r.Services.empty()) o["services"] = json::ToValue(r.Services);
  o["user"] = r.User;
  o["result"] = r.Result;
  if (!r.Note.empty()) o["note"] = r.Note;
  if (!r.RolledBackTo.empty()) o["rolledBackTo"] = r.RolledBackTo;
  return json::Value(std::move(o));
}

Result<void> JsonDecode(const json::Value& v, Record& r) {
  // Starts from the current values of r, so whatever decoding does not set carries over.
  Members m;
  m.ID = r.ID, m.Tenant = r.Tenant, m.EnvID = r.EnvID, m.Source = r.Source, m.Build = r.Build;
  m.Services = r.Services, m.User = r.User, m.Result = r.Result, m.Note = r.Note;
  m.RolledBackTo = r.RolledBackTo, m.Time = r.Time;
  auto decoded = json::FromValue(v, m);
  // Returns before r is assigned, so a failed decode leaves it as it was.
  if (!decoded) return decoded;
  // Filled by position: the order must follow the declaration in Record. Most members are strings,
  // so two swapped ones would still compile.
  r = Record{m.ID,       m.Time, m.Tenant, m.EnvID, m.Source,      m.Build,
             m.Services, m.User, m.Result, m.Note,  m.RolledBackTo};
  return Ok();
}

}  // namespace vl::deploy
