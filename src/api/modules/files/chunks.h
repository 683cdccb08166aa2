// Chunked uploads: a large file sent as numbered 8 MiB chunks in parallel requests, each written
// at its offset in one temporary file on the target, and moved into place when every chunk has
// arrived. The registry holds the uploads in progress (in memory only) and expires idle ones.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/modules/files/upload_target.h"
#include "base/clock.h"

namespace vl::modules::files {

inline constexpr int64_t kChunkSize = 8388608;
inline constexpr int kChunkParallel = 4;
inline constexpr size_t kMaxChunkUploads = 64;
// The largest file a chunked upload takes (1 TiB), so that its chunk flags can always be made.
inline constexpr int64_t kMaxChunkedSize = int64_t{1} << 40;

struct chunkUpload {
  std::string id;
  std::string user;
  uploadTarget target;
  int64_t size = 0;
  int64_t chunks = 0;

  std::mutex mu;  // guards what follows
  std::condition_variable idle;
  std::vector<bool> done;
  Time lastActive;
  bool closed = false;
  // Cancels a chunk write in progress; the flag says the cause is an abort.
  std::map<int64_t, std::function<void(bool aborted)>> inflight;
  int writing = 0;
};

class ChunkRegistry {
 public:
  explicit ChunkRegistry(const Clock& clock) : clock_(clock) {}
  ~ChunkRegistry();
  ChunkRegistry(const ChunkRegistry&) = delete;
  ChunkRegistry& operator=(const ChunkRegistry&) = delete;

  const Clock& clock() const { return clock_; }
  // Takes one of the 64 places, counted together with the uploads in the registry; false when
  // none is free. Insert or Release gives it back.
  bool Reserve();
  void Release();
  // Puts the upload in the registry in its reserved place and starts the sweeper once.
  void Insert(std::shared_ptr<chunkUpload> u);
  // The upload with this id when `user` started it.
  std::shared_ptr<chunkUpload> Get(const std::string& id, const std::string& user);
  // Closes the upload (cancelling its chunk writes, waiting for them) and removes it; true
  // only for the call that closed it.
  bool Close(const std::shared_ptr<chunkUpload>& u, bool aborted);
  // Expires uploads idle for 30 minutes with no chunk being written; removes their files.
  void Sweep();
  size_t Size();

 private:
  const Clock& clock_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<chunkUpload>> uploads_;
  size_t reserved_ = 0;
  std::jthread sweeper_;
};

}  // namespace vl::modules::files
