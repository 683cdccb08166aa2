// printf with the verbs the product's messages use: %s %v %d %q %x %f %t %w and %%.
//
// Values are written the way the messages show them: durations as "1m30s", lists as "[a b c]",
// errors as their message, %q as a double-quoted string with backslash escapes, floats under %v
// in their shortest form ("1.5", "1e+06"). Flags, width and precision work as in printf.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace vl {

// One argument of Sprintf, converted from the caller's value.
class FormatArg {
 public:
  enum class Kind { kInt, kUint, kFloat, kBool, kString, kError, kDuration, kList, kNil };

  FormatArg(bool v) : kind_(Kind::kBool), i_(v) {}
  FormatArg(char v) : kind_(Kind::kInt), i_(v) {}
  template <class T>
  requires(std::is_integral_v<T>&& std::is_signed_v<T> && !std::is_same_v<T, bool> &&
           !std::is_same_v<T, char>) FormatArg(T v)
      : kind_(Kind::kInt), i_(v) {}
  template <class T>
  requires(std::is_integral_v<T>&& std::is_unsigned_v<T> && !std::is_same_v<T, bool>) FormatArg(T v)
      : kind_(Kind::kUint), u_(v) {}
  template <class T>
  requires std::is_floating_point_v<T> FormatArg(T v)
      : kind_(Kind::kFloat), f_(static_cast<double>(v)) {}
  FormatArg(const char* v) : kind_(v ? Kind::kString : Kind::kNil), s_(v ? v : "") {}
  FormatArg(std::string_view v) : kind_(Kind::kString), s_(v) {}
  FormatArg(const std::string& v) : kind_(Kind::kString), s_(v) {}
  FormatArg(const Error& e) : kind_(Kind::kError), s_(e.message()), err_(&e) {}
  template <class Rep, class Period>
  FormatArg(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::kDuration), i_(std::chrono::duration_cast<Duration>(d).count()) {}
  template <class T>
  FormatArg(const std::vector<T>& v) : kind_(Kind::kList) {
    for (const auto& x : v) list_.emplace_back(x);
  }
  template <class T>
  FormatArg(const std::optional<T>& v) : kind_(Kind::kNil) {
    if (v) *this = FormatArg(*v);
  }

  Kind kind() const { return kind_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  const std::string& s() const { return s_; }
  const Error* err() const { return err_; }
  const std::vector<FormatArg>& list() const { return list_; }

 private:
  Kind kind_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string s_;
  const Error* err_ = nullptr;
  std::vector<FormatArg> list_;
};

namespace detail {
// Formats; when `wrapped` is given, the first %w argument's error is stored there.
std::string VFormat(std::string_view format, const FormatArg* args, size_t n,
                    const Error** wrapped);
}  // namespace detail

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return detail::VFormat(format, nullptr, 0, nullptr);
  } else {
    const FormatArg a[] = {FormatArg(args)...};
    return detail::VFormat(format, a, sizeof...(Args), nullptr);
  }
}

// An Error from a format; a %w verb wraps its error argument (Is() sees through it).
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const Error* wrapped = nullptr;
  std::string text;
  if constexpr (sizeof...(Args) == 0) {
    text = detail::VFormat(format, nullptr, 0, &wrapped);
  } else {
    const FormatArg a[] = {FormatArg(args)...};
    text = detail::VFormat(format, a, sizeof...(Args), &wrapped);
  }
  if (wrapped != nullptr) return Error::WithCause(std::move(text), *wrapped);
  return Error(std::move(text));
}

// The text as a double-quoted string with backslash escapes (non-printable characters as \x..,
// \u.... or \U........; invalid UTF-8 bytes as \x..).
std::string Quote(std::string_view s);

// Shortest decimal form of a float as %v writes it: "1.5", "100", "1e+06", "1e-05".
std::string FormatFloatShortest(double v);

}  // namespace vl
