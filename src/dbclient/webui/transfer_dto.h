// What the transfer routes share: the options as the page sends them, the words of labels and
// audit details, and the JSON answers for jobs.
#pragma once

#include <string>
#include <vector>

#include "api/core/gate/reply.h"
#include "base/format.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "dbclient/transfer/job.h"
#include "dbclient/transfer/transfer.h"
#include "dbclient/webui/server.h"
#include "httpx/httpx.h"

namespace vl::dbclient::webui {

// Reads a JSON body of at most 1 MiB; answers 400 "invalid JSON body: <why>" when it cannot.
template <class T>
bool decodeJSON(http::ResponseWriter& w, http::Request& r, T& dest) {
  return httpx::DecodeBody(w, r, dest, kBodyLimit, httpx::kInvalidJSONBody);
}

struct transferOptionsDTO {
  std::vector<std::string> Objects;
  bool Structure = false;
  bool Data = false;
  std::string Format;
  std::string OnExisting;
  bool ForeignKeys = false;
  int BatchSize = 0;
  bool ContinueOnError = false;
  std::vector<std::string> SourceSchemas;
  bool CreateTargetSchemas = false;
  bool SchemaObjects = false;
  static constexpr auto JsonFields() {
    using json::Field;
    using D = transferOptionsDTO;
    return std::make_tuple(
        Field("objects", &D::Objects), Field("structure", &D::Structure), Field("data", &D::Data),
        Field("format", &D::Format), Field("onExisting", &D::OnExisting),
        Field("foreignKeys", &D::ForeignKeys), Field("batchSize", &D::BatchSize),
        Field("continueOnError", &D::ContinueOnError), Field("sourceSchemas", &D::SourceSchemas),
        Field("createTargetSchemas", &D::CreateTargetSchemas),
        Field("schemaObjects", &D::SchemaObjects));
  }
  transfer::Options toOptions() const {
    transfer::Options o;
    o.Objects = Objects;
    o.Structure = Structure;
    o.Data = Data;
    o.Format = std::string(TrimSpace(Format));
    o.OnExisting = std::string(TrimSpace(OnExisting));
    o.ForeignKeys = ForeignKeys;
    o.BatchSize = BatchSize;
    o.ContinueOnError = ContinueOnError;
    o.SourceSchemas = SourceSchemas;
    o.CreateTargetSchemas = CreateTargetSchemas;
    o.SchemaObjects = SchemaObjects;
    return o;
  }
};

inline int statusForJobError(const Error& e) {
  if (e.Is(transfer::ErrUnknownJob())) return 404;
  if (e.Is(transfer::ErrJobFinished())) return 409;
  if (e.Is(transfer::ErrTooManyTransfers())) return 429;
  return 400;
}

inline std::string scopeWords(const transfer::Options& o) {
  if (o.Structure && o.Data) return "structure and data";
  if (o.Structure) return "structure only";
  return "data only";
}

inline std::string describeSelection(const transfer::Options& o) {
  if (o.Objects.empty()) return "everything";
  if (o.Objects.size() == 1) return o.Objects.front();
  return Sprintf("%d objects", o.Objects.size());
}

inline json::Value jobResponse(const transfer::JobInfo& j) {
  json::Object o;
  o["job"] = transfer::JsonEncode(j);
  return o;
}

// The text after the last slash or backslash.
inline std::string baseName(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// A query parameter that is true exactly when it is "1".
inline bool flagParam(const http::Request& r, std::string_view key) {
  return r.Query().Get(std::string(key)) == "1";
}

}  // namespace vl::dbclient::webui
