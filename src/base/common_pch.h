// The precompiled header that every library and test of the tree shares: the parts of the
// standard library and fmt that most translation units use. It holds none of our own headers,
// so that an edit to one of them never rebuilds it, and neither Boost.JSON nor Beast, whose
// translation units are few enough to pay for them alone.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>
