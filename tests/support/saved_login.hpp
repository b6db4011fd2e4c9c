// A login saved in a sandbox's credential file, as `tovak login` leaves it.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/file_text.hpp"
#include "support/tovak_sandbox.hpp"

namespace tovak::testing {

// The file sits under the sandbox's own home(), so each sandbox gets its own credential file,
// apart from the test process's HOME.
inline std::filesystem::path credential_file(const TovakSandbox& sandbox) {
  return sandbox.home() / ".config" / "tovak" / "credentials.json";
}

// Serializes the four fields as a JSON object indented by two spaces and hands the text to
// write_text. Most tests pass only api_base and session_token and take the defaults for the rest.
inline void save_login(const TovakSandbox& sandbox, const std::string& api_base, const std::string& session_token,
                       const std::string& refresh_token = "refresh-1", const std::string& account = "ada@example.com") {
  write_text(credential_file(sandbox), nlohmann::json{{"api_base", api_base},
                                                      {"account", account},
                                                      {"session_token", session_token},
                                                      {"refresh_token", refresh_token}}
                                           .dump(2));
}

}  // namespace tovak::testing
