/*
 * Resolves JSON pointers over nlohmann values token by token and reads typed values from the
 * result. find walks objects by unescaped key and arrays by strict decimal index, returning null
 * at the first step that does not fit. Every typed reader calls find, checks the kind and returns
 * nothing on a mismatch, while its fallback overload substitutes a default. array_at and object_at
 * return references to function-local static empties, which live for the whole program.
 */
#include "core/json_read.hpp"

#include <limits>

#include "core/text.hpp"

namespace tovak::json_read {

namespace {

// Undoes the pointer escapes "~1" → "/" and "~0" → "~"; nothing for a bad escape.
std::optional<std::string> unescape_token(std::string_view token) {
  std::string key;
  key.reserve(token.size());
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '~') {
      key += token[i];
      continue;
    }
    // A '~' as the last byte escapes nothing, so a token such as "a~" is refused.
    if (i + 1 == token.size()) return std::nullopt;
    const char next = token[++i];
    if (next == '0')
      key += '~';
    else if (next == '1')
      key += '/';
    else
      return std::nullopt;
  }
  return key;
}

std::optional<std::size_t> array_index(std::string_view token) {
  // Leading zeros are refused except for "0" itself, so "01" and "" name no element.
  if (token.empty() || (token.size() > 1 && token.front() == '0')) return std::nullopt;
  const auto index = parse_uint64(token);
  // parse_uint64 accepts a leading '+', which a pointer index may not carry, so "+1" is refused
  // here.
  if (!index || token.front() == '+') return std::nullopt;
  return static_cast<std::size_t>(*index);
}

}  // namespace

const Json* find(const Json& root, std::string_view pointer) {
  if (pointer.empty()) return &root;
  if (pointer.front() != '/') return nullptr;
  const Json* current = &root;
  while (!pointer.empty()) {
    pointer.remove_prefix(1);  // the '/' before this token
    const std::size_t slash = pointer.find('/');
    const std::string_view token = pointer.substr(0, slash);
    // Keeps the '/' that begins the next token so the loop's remove_prefix strips it. A trailing
    // '/' leaves an empty token, which is the key "" in an object and no index in an array.
    pointer = slash == std::string_view::npos ? std::string_view{} : pointer.substr(slash);
    if (current->is_object()) {
      const auto key = unescape_token(token);
      if (!key) return nullptr;
      const auto member = current->find(*key);
      if (member == current->end()) return nullptr;
      current = &*member;
    } else if (current->is_array()) {
      const auto index = array_index(token);
      if (!index || *index >= current->size()) return nullptr;
      current = &(*current)[*index];
    } else {
      return nullptr;
    }
  }
  return current;
}

std::optional<std::string> string_at(const Json& root, std::string_view pointer) {
  const Json* value = find(root, pointer);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::string string_at(const Json& root, std::string_view pointer, std::string_view fallback) {
  return string_at(root, pointer).value_or(std::string(fallback));
}

std::optional<std::string> id_at(const Json& root, std::string_view pointer) {
  auto id = string_at(root, pointer);
  if (id && id->empty()) return std::nullopt;
  return id;
}

std::optional<std::int64_t> int_at(const Json& root, std::string_view pointer) {
  const Json* value = find(root, pointer);
  if (value == nullptr) return std::nullopt;
  // Integers nlohmann stores as unsigned are taken only up to INT64_MAX; 2^63 and above give
  // nothing, as does any float such as 1.5.
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) {
    const auto unsigned_value = value->get<std::uint64_t>();
    if (unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(unsigned_value);
    }
  }
  return std::nullopt;
}

std::int64_t int_at(const Json& root, std::string_view pointer, std::int64_t fallback) {
  return int_at(root, pointer).value_or(fallback);
}

std::optional<std::uint64_t> uint_at(const Json& root, std::string_view pointer) {
  const Json* value = find(root, pointer);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto signed_value = value->get<std::int64_t>();
    // A negative integer such as -1 has no unsigned reading and gives nothing.
    if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
  }
  return std::nullopt;
}

std::uint64_t uint_at(const Json& root, std::string_view pointer, std::uint64_t fallback) {
  return uint_at(root, pointer).value_or(fallback);
}

std::optional<bool> bool_at(const Json& root, std::string_view pointer) {
  const Json* value = find(root, pointer);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

bool bool_at(const Json& root, std::string_view pointer, bool fallback) {
  return bool_at(root, pointer).value_or(fallback);
}

const Json& array_at(const Json& root, std::string_view pointer) {
  // A static empty, so the returned reference outlives this call and callers can iterate the
  // result without a check.
  static const Json kEmptyArray = Json::array();
  const Json* value = find(root, pointer);
  return value != nullptr && value->is_array() ? *value : kEmptyArray;
}

const Json& object_at(const Json& root, std::string_view pointer) {
  static const Json kEmptyObject = Json::object();
  const Json* value = find(root, pointer);
  return value != nullptr && value->is_object() ? *value : kEmptyObject;
}

}  // namespace tovak::json_read
