/*
 * Implements the shared helpers: the wall clock in nanoseconds and its UTC text, checks for DNS
 * labels and environment names, HTTP white-space trimming, case-blind comparison, and reading a
 * request body's `spec`.
 */
#include "common.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

namespace platform {

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string rfc3339(std::int64_t ns) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  std::int64_t seconds = ns / kSecond;
  // Division truncates toward zero, so a time before the epoch leaves a negative remainder;
  // borrowing one second keeps rest in 0..999999999. For example, -1 ns gives seconds -1 and rest
  // 999999999, printed as .999.
  std::int64_t rest = ns % kSecond;
  if (rest < 0) {
    rest += kSecond;
    --seconds;
  }
  const std::time_t whole = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&whole, &utc);
  char text[64];
  // Only milliseconds are printed, and they are truncated: a rest of 123456789 ns prints as .123.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(rest / 1'000'000));
  return text;
}

bool is_dns_label(std::string_view text) {
  // An empty text, one over 63 characters, or one with a dash at either end fails before any
  // character is looked at.
  if (text.empty() || text.size() > 63 || text.front() == '-' || text.back() == '-') return false;
  for (const char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

bool is_env_name(std::string_view key) {
  // The digit check looks only at the first character, so "A1" passes and "1A" fails.
  if (key.empty() || (key.front() >= '0' && key.front() <= '9')) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool same_letters(std::string_view a, std::string_view b) {
  // The four-iterator std::equal returns false when the lengths differ, so a prefix never matches:
  // "Host" against "hostname" is false.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

const Json& spec_of(const Json& body) {
  // Each condition is checked before indexing, so a non-object body, a missing `spec` or a
  // non-object `spec` gives 400 instead of reaching the const operator[].
  if (!body.is_object() || !body.contains("spec") || !body["spec"].is_object()) {
    throw ApiError(400, "the request body needs an object member `spec`");
  }
  return body["spec"];
}

}  // namespace platform
