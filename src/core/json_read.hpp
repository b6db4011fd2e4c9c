// Reading platform answers: every member is looked up by JSON pointer and read
// with a type. A missing member, a member of another type, a malformed pointer
// or an integer with a fraction or out of range is simply absent; nothing here
// throws, so a broken or hostile answer can never crash a command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tovak::json_read {

// The value at `pointer` ("" is the root, "/a/0/b" walks objects and arrays).
const Json* find(const Json& root, std::string_view pointer);

std::optional<std::string> string_at(const Json& root, std::string_view pointer);
std::string string_at(const Json& root, std::string_view pointer, std::string_view fallback);

// A resource id: a string that is not empty. An empty id is absent too, since
// as a path segment it would turn a request on one resource into a request
// on its collection.
std::optional<std::string> id_at(const Json& root, std::string_view pointer);

std::optional<std::int64_t> int_at(const Json& root, std::string_view pointer);
std::int64_t int_at(const Json& root, std::string_view pointer, std::int64_t fallback);

std::optional<std::uint64_t> uint_at(const Json& root, std::string_view pointer);
std::uint64_t uint_at(const Json& root, std::string_view pointer, std::uint64_t fallback);

std::optional<bool> bool_at(const Json& root, std::string_view pointer);
bool bool_at(const Json& root, std::string_view pointer, bool fallback);

// The array or object at `pointer`, or an empty one.
const Json& array_at(const Json& root, std::string_view pointer);
const Json& object_at(const Json& root, std::string_view pointer);

}  // namespace tovak::json_read
