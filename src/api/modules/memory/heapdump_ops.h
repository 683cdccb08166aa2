// The heap dump operations the memory routes share: the dump list of an environment, deleting
// and streaming one dump, reading a capture script's marker lines, and the audit result text.
// Internal to the memory module.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "actions/actions.h"
#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"
#include "base/timefmt.h"
#include "cfgstore/store.h"
#include "ssh/io.h"

namespace vl::modules::memory {

// One dump on a host.
struct heapDump {
  std::string Name;
  int64_t SizeBytes = 0;
  Time At{};  // modification time
};
json::Value JsonEncode(const heapDump& d);

// The environment named by `id` for the caller, or nullopt after answering 400, 403 or 404.
std::optional<actions::Env> resolveProcessEnvID(http::ResponseWriter& w, http::Request& r,
                                                std::string_view id);
// "ok", or "error: " and the trimmed reason cut to 300 bytes.
std::string auditResult(const std::optional<Error>& err);

// Newest first: by the name's stamp (else the modification time), then modification time,
// then the greater name.
void sortHeapDumps(std::vector<heapDump>& dumps);
// The list script's output, lines "name|size|unix seconds"; other lines are skipped.
std::vector<heapDump> parseHeapDumpList(std::string_view output);

Result<std::vector<heapDump>> listHeapDumps(const std::shared_ptr<cfgstore::Store>& store,
                                            const actions::Env& env);
Result<void> deleteHeapDump(const std::shared_ptr<cfgstore::Store>& store, std::string_view name,
                            const actions::Env& env);
// The dump opened for reading (a descriptor the caller closes) when it lies on this machine;
// nullopt when it has to come from its host through streamHeapDump.
std::optional<Result<int>> openLocalHeapDump(std::string_view name, const actions::Env& env);
// Writes the dump's plain HPROF bytes into `out`, also when the host sends it compressed.
Result<void> streamHeapDump(const std::shared_ptr<cfgstore::Store>& store, std::string_view name,
                            ssh::Writer& out, const actions::Env& env);
// Copies `in` to `out`, inflating it when it starts with the gzip magic.
Result<void> readHeapDumpStream(ssh::Writer& out, ssh::Reader& in);

// The status and message a capture script's output calls for; {0, ""} when none.
std::pair<int, std::string> heapDumpFailure(std::string_view output);
int64_t heapDumpSize(std::string_view output);
std::string markerLine(std::string_view output, std::string_view marker);
std::string markerDetail(std::string_view output, std::string_view marker);

}  // namespace vl::modules::memory
