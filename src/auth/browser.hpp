// Opening a URL on the desktop, for login and `open`.
#pragma once

#include <string>

namespace tovak::auth {

// Starts the desktop's URL opener without waiting; failures are ignored, as
// the URL is always printed too.
void open_browser(const std::string& url);

}  // namespace tovak::auth
