// A configuration store in memory, for tests of the code that reads and writes documents.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "cfgstore/store.h"

namespace vl::cfgstore::testing {

// Documents in memory; a write fails with `fail_writes` when it is set.
class MemStore : public Store, public Scoped {
 public:
  explicit MemStore(std::string scope) : scope_(std::move(scope)) {}
  std::string ETag(const Context&, std::string_view name) override {
    std::lock_guard lock(mu_);
    auto it = docs_.find(std::string(name));
    // The same hash as the file store uses, so equal contents get equal tags; a missing document
    // has the empty tag.
    return it == docs_.end() ? "" : etagOf(it->second);
  }
  Result<std::string> Read(const Context&, std::string_view name) override {
    std::lock_guard lock(mu_);
    auto it = docs_.find(std::string(name));
    if (it == docs_.end()) return Fail(ErrNotFound());
    return it->second;
  }
  Result<void> Write(const Context&, std::string_view name, std::string_view data) override {
    std::lock_guard lock(mu_);
    // Tested before the map is touched, so a failing write leaves the old document in place.
    if (!fail_writes.empty()) return Fail(fail_writes);
    docs_[std::string(name)] = std::string(data);
    return Ok();
  }
  std::string Scope() const override { return scope_; }

  // Ignores fail_writes, so a test can plant documents while writes are set to fail.
  void Put(std::string_view name, std::string_view data) {
    std::lock_guard lock(mu_);
    docs_[std::string(name)] = std::string(data);
  }
  std::optional<std::string> Get(std::string_view name) {
    std::lock_guard lock(mu_);
    auto it = docs_.find(std::string(name));
    if (it == docs_.end()) return std::nullopt;
    return it->second;
  }

  // Read under the lock but assigned by tests without it, so set it while no write is running.
  std::string fail_writes;

 private:
  std::string scope_;
  // Guards docs_; each method that touches the map takes it.
  std::mutex mu_;
  std::map<std::string, std::string> docs_;
};

}  // namespace vl::cfgstore::testing
