// Chunked uploads to the panel's own machine through the real HTTP server.
#include "api/modules/files/chunks.h"

#include <gtest/gtest.h>

#include <thread>

#include "api/core/gate/gate_test_support.h"
#include "api/core/gate/security.h"
#include "api/modules/files/files.h"
#include "api/modules/files/files_test_support.h"
#include "base/files.h"
#include "base/json/json.h"
#include "base/testing/work_dir.h"

namespace vl::modules::files {
namespace {

using api::core::testing::BearerRequest;
using api::core::testing::CallJSON;
using api::core::testing::GateScope;
using api::core::testing::JSONReply;
using api::core::testing::LiveServer;
using testing::Eventually;
using testing::RawClient;
using testing::TempFiles;

// Each test gets its own work directory, registry and live HTTP server. The test builds the
// registry itself, so it can call Close, Sweep and Size on the same object the routes use. Member
// order matters: the server is declared after the mux, the dependencies and the clock, so it is
// destroyed before them, and the clock outlives the registry that keeps a reference to it.
class Chunked : public ::testing::Test {
 protected:
  Chunked() {
    // Both fields must be set before the registration, which takes the dependencies by value; a
    // registry put into deps_ later would not be the one the routes use.
    deps_.clock = &clock_;
    deps_.chunks = std::make_shared<ChunkRegistry>(clock_);
    RegisterFileTransferRoutes(mux_, deps_);
    server_ = std::make_unique<LiveServer>(mux_.AsHandler(), Options());
  }
  void SetUp() override {
    auto sec = api::core::testing::EnableTokenAuth(wd_.File("users.json"), wd_.File("tokens.json"));
    secrets_ = api::core::testing::MakeRoleTokens(*sec->Tokens);
  }
  static http::ServerOptions Options() {
    http::ServerOptions o;
    // Far below the 5000-byte chunk of the abort test, so that a chunk's handler already runs
    // while its body is still arriving.
    o.max_buffered_body = 1024;
    o.body_stall_timeout = std::chrono::seconds(20);
    return o;
  }
  // The token argument is a key into secrets_, not the secret itself; an unknown name would
  // silently add an empty secret to the map.
  JSONReply Post(std::string_view route, std::string body, std::string_view token = "deployer") {
    return CallJSON(BearerRequest("POST", server_->URL("/api/files/upload/" + std::string(route)),
                                  std::move(body), secrets_[std::string(token)]));
  }
  // The path goes through the JSON writer to be quoted and escaped. Relative paths land under the
  // work directory, which the path in the reply to complete confirms.
  JSONReply Init(int64_t size, std::string path, std::string_view token = "deployer") {
    return Post("init",
                "{\"envId\":\"local\",\"path\":" + json::Write(json::Value(path)) +
                    ",\"size\":" + std::to_string(size) + "}",
                token);
  }
  // The index is signed so that a test can send -1. The data is the raw body, without JSON around
  // it.
  JSONReply Chunk(const std::string& id, int64_t index, std::string data,
                  std::string_view token = "deployer") {
    auto req = BearerRequest("PUT",
                             server_->URL("/api/files/upload/chunk?envId=local&id=" + id +
                                          "&index=" + std::to_string(index)),
                             std::move(data), secrets_[std::string(token)]);
    req.header.Del("Content-Type");
    return CallJSON(req);
  }
  JSONReply Id(std::string_view route, const std::string& id, std::string_view token = "deployer") {
    return Post(route, "{\"id\":\"" + id + "\"}", token);
  }
  std::string F(std::string_view rel) const { return wd_.File(rel); }

  vl::testing::WorkDir wd_{"vl-chunks"};
  GateScope gate_;
  // Starts 1000 hours after Time{}, the value lastActive has until it is set, so an upload that
  // never got a time would look idle for far more than 30 minutes.
  FakeClock clock_{Time{} + std::chrono::hours(1000)};
  Deps deps_;
  http::ServeMux mux_;
  std::unique_ptr<LiveServer> server_;
  std::map<std::string, std::string> secrets_;
};

// The chunk count is the size divided by 8388608, rounded up: exactly 8388608 bytes make one
// chunk, and one byte more makes a second chunk of a single byte.
TEST_F(Chunked, ChunkCountsAndLengths) {
  auto one = Init(8388608, "one.bin");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(json::Write(one.json), "{\"ok\":true,\"id\":\"" + one.str("id") +
                                       "\",\"chunkSize\":8388608,\"chunks\":1,\"parallel\":4}");
  auto two = Init(8388609, "two.bin");
  ASSERT_EQ(two.status, 200) << two.body;
  EXPECT_NE(two.body.find("\"chunks\":2"), std::string::npos) << two.body;
  const std::string id = two.str("id");

  // Chunk 1 covers what is left after the first 8388608 of 8388609 bytes, so one byte is its only
  // valid length.
  auto wrong = Chunk(id, 1, "ab");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.error(), "chunk 1 must be 1 bytes, got 2");
  // A request without a declared length (chunked transfer coding) shows -1.
  RawClient raw(server_->port());
  // The body carries exactly the one byte that chunk 1 needs, yet it is refused: the check goes by
  // the declared length, not by what arrives.
  raw.Send("PUT /api/files/upload/chunk?id=" + id +
           "&index=1 HTTP/1.1\r\nHost: x\r\n"
           "Authorization: Bearer " +
           secrets_["deployer"] + "\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n");
  EXPECT_NE(raw.Receive("}").find("chunk 1 must be 1 bytes, got -1"), std::string::npos);
  // Two chunks have the indexes 0 and 1, so 2 is the first one past the end.
  EXPECT_EQ(Chunk(id, 2, "z").error(), "chunk index out of range");
  EXPECT_EQ(Chunk(id, -1, "z").error(), "chunk index out of range");

  // The refusals above left chunk 1 open, so it can still be sent, and it may arrive before chunk
  // 0. Complete then counts one missing chunk and leaves the file alone.
  EXPECT_EQ(Chunk(id, 1, "z").status, 200);
  auto early = Id("complete", id);
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.error(), "1 of 2 chunks have not arrived");

  EXPECT_EQ(Init(0, "x").error(), "size must be positive");
  EXPECT_EQ(Init((int64_t{1} << 40) + 1, "x").error(),
            "size must be at most 1099511627776 bytes (1 TiB)");
}

// Two full chunks and a 5-byte tail make three chunks, sent at the same time over an existing
// file.
TEST_F(Chunked, ParallelChunksWriteAnIdenticalFile) {
  const int64_t size = 2 * kChunkSize + 5;
  std::string content(static_cast<size_t>(size), '\0');
  // The i / 7 term matters: i * 31 alone repeats every 256 bytes, which divides the chunk size, so
  // all chunks would start alike and two swapped ones would go unnoticed.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + i / 7);
  ASSERT_TRUE(WriteFile(F("big.bin"), "old").has_value());
  auto init = Init(size, "big.bin");
  ASSERT_EQ(init.status, 200) << init.body;
  const std::string id = init.str("id");
  std::vector<std::thread> senders;
  std::vector<int> status(3);
  // Threads start with the last chunk, so arrival order need not follow the index. substr shortens
  // the last piece to 5 bytes, and each thread writes only its own element of status.
  for (int i = 2; i >= 0; --i)
    senders.emplace_back(
        [&, i] { status[i] = Chunk(id, i, content.substr(i * kChunkSize, kChunkSize)).status; });
  for (auto& t : senders) t.join();
  EXPECT_EQ(status, (std::vector<int>{200, 200, 200}));
  // All chunks have arrived, but the old content stays until complete moves the temporary file
  // into place.
  EXPECT_EQ(ReadFile(F("big.bin")).value_or(""), "old");
  auto done = Id("complete", id);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.str("path"), F("big.bin"));
  EXPECT_TRUE(ReadFile(F("big.bin")).value_or("") == content);
  EXPECT_TRUE(TempFiles(wd_.path()).empty());
  EXPECT_EQ(Id("complete", id).error(), "unknown upload");
}

TEST_F(Chunked, InFlightAbortAndOwners) {
  auto init = Init(5000, "a.bin");
  const std::string id = init.str("id");
  // Chunk 0 in flight: its head and more of its body than the server reads ahead.
  RawClient slow(server_->port());
  slow.Send("PUT /api/files/upload/chunk?id=" + id +
            "&index=0 HTTP/1.1\r\nHost: x\r\n"
            "Authorization: Bearer " +
            secrets_["deployer"] + "\r\nContent-Length: 5000\r\n\r\n" + std::string(2000, 'x'));
  // In flight once its first bytes reached the temporary file (a probing chunk could instead
  // win the race and write chunk 0 itself).
  Eventually(
      [&] {
        for (const auto& name : TempFiles(wd_.path()))
          if (ReadFile(wd_.path() + "/" + name).value_or("").find('x') != std::string::npos)
            return true;
        return false;
      },
      "chunk 0 in flight");
  // The length is right, so the refusal comes only from the write in progress on the same index.
  EXPECT_EQ(Chunk(id, 0, std::string(5000, 'y')).error(), "chunk is already being written");
  // A chunk counts as arrived only once it is fully written, so the one in flight is still
  // missing.
  EXPECT_EQ(Id("complete", id).error(), "1 of 1 chunks have not arrived");
  // Another user learns nothing of it.
  EXPECT_EQ(Chunk(id, 0, std::string(5000, 'y'), "admin").error(), "unknown upload");
  EXPECT_EQ(Id("complete", id, "admin").status, 404);
  // Abort answers 200 for another user's upload just as it does for an unknown id, so the reply
  // gives nothing away.
  EXPECT_EQ(Id("abort", id, "admin").status, 200);
  // The abort cancels the chunk in flight and waits for it.
  auto aborted = Id("abort", id);
  EXPECT_EQ(aborted.status, 200);
  std::string reply = slow.Receive("}");
  EXPECT_NE(reply.find("HTTP/1.1 502"), std::string::npos) << reply;
  EXPECT_NE(reply.find("upload cancelled"), std::string::npos) << reply;
  EXPECT_TRUE(TempFiles(wd_.path()).empty());
  EXPECT_EQ(Chunk(id, 0, std::string(5000, 'y')).error(), "unknown upload");
  EXPECT_EQ(Id("abort", "no-such-id").status, 200);
}

TEST_F(Chunked, ClosingUploadRefusesChunks) {
  auto init = Init(10, "closing.bin");
  const std::string id = init.str("id");
  // The registry finds an upload only for the user who started it, and for a token that user is
  // written as "token:" and its name.
  auto u = deps_.chunks->Get(id, "token:deployer");
  ASSERT_TRUE(u);
  // A write in progress holds the close; meanwhile the upload is closed to new chunks.
  {
    std::lock_guard lock(u->mu);
    ++u->writing;
  }
  // Close waits until writing drops to zero, so it needs a thread of its own while the test sends
  // requests.
  std::thread closer([&] { EXPECT_TRUE(deps_.chunks->Close(u, true)); });
  Eventually(
      [&] {
        std::lock_guard lock(u->mu);
        return u->closed;
      },
      "closed");
  // The closed upload stays in the registry until its writers are gone, hence 410 here and
  // "unknown upload" after the close has finished.
  auto refused = Chunk(id, 0, "0123456789");
  EXPECT_EQ(refused.status, 410);
  EXPECT_EQ(refused.error(), "upload was cancelled");
  EXPECT_EQ(Id("complete", id).status, 409);
  {
    // The count changes under the lock, and the notify wakes the closer, which waits on idle.
    std::lock_guard lock(u->mu);
    --u->writing;
    u->idle.notify_all();
  }
  closer.join();
  EXPECT_FALSE(deps_.chunks->Close(u, true));
  EXPECT_EQ(Chunk(id, 0, "0123456789").error(), "unknown upload");
}

TEST_F(Chunked, CapAndExpiry) {
  std::vector<std::string> ids;
  for (int i = 0; i < 64; ++i) {
    auto r = Init(10, "cap/f" + std::to_string(i));
    ASSERT_EQ(r.status, 200) << i << r.body;
    ids.push_back(r.str("id"));
  }
  auto over = Init(10, "cap/over");
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(over.error(), "too many uploads in progress; try again shortly");
  EXPECT_EQ(TempFiles(F("cap")).size(), 64u);
  // One stays busy; the rest expire after 30 idle minutes.
  ASSERT_EQ(Chunk(ids[0], 0, "0123456789").status, 200);
  // Upload 0 was last active at minute 0 and upload 1 at minute 29. The sweep at minute 31 sees
  // them idle for 31 and 2 minutes, so only upload 1 survives.
  clock_.Advance(std::chrono::minutes(29));
  ASSERT_EQ(Chunk(ids[1], 0, "0123456789").status, 200);
  clock_.Advance(std::chrono::minutes(2));
  deps_.chunks->Sweep();
  EXPECT_EQ(deps_.chunks->Size(), 1u);
  EXPECT_EQ(TempFiles(F("cap")).size(), 1u);
  EXPECT_EQ(Id("complete", ids[0]).error(), "unknown upload");
  EXPECT_EQ(Id("complete", ids[1]).status, 200);
  EXPECT_EQ(ReadFile(F("cap/f1")).value_or(""), "0123456789");
  // The expired uploads gave their places back, so a new one is accepted again.
  EXPECT_EQ(Init(10, "cap/again").status, 200);
}

}  // namespace
}  // namespace vl::modules::files
