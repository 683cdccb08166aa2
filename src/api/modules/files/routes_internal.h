// The module's handlers, shared between its registration and its tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "api/modules/files/chunks.h"
#include "api/modules/files/files.h"
#include "api/modules/files/stall.h"
#include "api/modules/files/upload_target.h"
#include "base/http/request.h"
#include "base/http/response.h"

namespace vl::modules::files {

void handleSSHFs(http::ResponseWriter& w, http::Request& r);
void handleNativeFileUpload(const Deps& deps, http::ResponseWriter& w, http::Request& r);
void handleNativeFileDownload(http::ResponseWriter& w, http::Request& r);
void handleFilesHome(http::ResponseWriter& w, http::Request& r);
void handleChunkUploadInit(const Deps& deps, ChunkRegistry& reg, http::ResponseWriter& w,
                           http::Request& r);
void handleChunkUploadChunk(const Deps& deps, ChunkRegistry& reg, http::ResponseWriter& w,
                            http::Request& r);
void handleChunkUploadComplete(ChunkRegistry& reg, http::ResponseWriter& w, http::Request& r);
void handleChunkUploadAbort(ChunkRegistry& reg, http::ResponseWriter& w, http::Request& r);

// Streams `source` through the stall guard into the target's temporary file, then moves it into
// place; any failure removes the temporary file. Gives the bytes received and the failure. With
// `keep` the guard is handed over instead of waited for, so the caller can answer first.
std::pair<int64_t, std::optional<Error>> streamUpload(const Deps& deps, const Context& ctx,
                                                      const uploadTarget& t,
                                                      StallReader::Source source,
                                                      std::unique_ptr<StallReader>* keep = nullptr);

}  // namespace vl::modules::files
