// printf-style formatting that cannot be fooled: the arguments carry their types, the
// result is bounded, and a conversion that has no argument left is printed as it stands.
// Texts from outside (settings, device data, peers) are passed as arguments, never as the format.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace zql {

class FormatArg {
 public:
  template <typename T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T>, int> = 0>
  FormatArg(T v) : v_(static_cast<int64_t>(v)) {}
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_signed_v<T> && !std::is_same_v<T, bool>, int> = 0>
  FormatArg(T v) : v_(static_cast<uint64_t>(v)) {}
  FormatArg(bool v) : v_(static_cast<int64_t>(v)) {}
  FormatArg(double v) : v_(v) {}
  FormatArg(const char* s) : v_(std::string(s ? s : "(null)")) {}
  FormatArg(std::string_view s) : v_(std::string(s)) {}
  FormatArg(const std::string& s) : v_(s) {}

  const std::variant<int64_t, uint64_t, double, std::string>& value() const { return v_; }

 private:
  std::variant<int64_t, uint64_t, double, std::string> v_;
};

constexpr size_t kDefaultFormatLimit = 4095;

std::string FormatText(std::string_view format, std::initializer_list<FormatArg> args,
                       size_t maxLength = kDefaultFormatLimit);
std::string FormatTextSpan(std::string_view format, const FormatArg* args, size_t count,
                           size_t maxLength = kDefaultFormatLimit);

}  // namespace zql
