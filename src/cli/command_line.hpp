// The parsed command line: the global options and exactly one command with
// its own record. The grammar fills it and the command table runs it; two
// parses compare equal when they mean the same thing.
#pragma once

#include <memory>
#include <string_view>

#include "core/global_options.hpp"

namespace tovak::cli {

// One command's record, whichever command it is. Only code that knows the
// record's type can look inside, so this header needs none of them.
class ParsedCommand {
 public:
  ParsedCommand() = default;

  // `name` is the command word, the `command` of every envelope it prints.
  template <typename Args>
  ParsedCommand(std::string_view name, Args args)
      : name_(name),
        type_(&kTypeTag<Args>),
        args_(std::make_shared<const Args>(std::move(args))),
        equal_([](const void* left, const void* right) {
          return *static_cast<const Args*>(left) == *static_cast<const Args*>(right);
        }) {}

  // The top-level command word; subcommands and the `db` alias do not change it.
  std::string_view name() const { return name_; }

  // The record when it is of type `Args`, else null.
  template <typename Args>
  const Args* get_if() const {
    return type_ == &kTypeTag<Args> ? static_cast<const Args*>(args_.get()) : nullptr;
  }

  bool operator==(const ParsedCommand& other) const {
    if (type_ != other.type_ || name_ != other.name_) return false;
    return args_ == other.args_ || equal_(args_.get(), other.args_.get());
  }

 private:
  // One distinct address per record type.
  template <typename Args>
  static constexpr char kTypeTag = 0;

  std::string_view name_;
  const char* type_ = nullptr;
  std::shared_ptr<const void> args_;
  bool (*equal_)(const void*, const void*) = nullptr;
};

struct Cli : GlobalOptions {
  ParsedCommand cmd;
  bool operator==(const Cli&) const = default;
};

}  // namespace tovak::cli
