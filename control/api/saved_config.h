// The saved configuration: the last request that was applied, in the
// request's own JSON shape, so that a restart can show it again and apply
// it again. It holds the private key: the file is mode 0600 and written
// atomically (control/state); the page only ever gets SavedForPage.
// Pure functions, thread-safe.
#pragma once

#include <string>

#include "base/error.h"
#include "control/api/wgrequest.h"

namespace tervane::api {

// The file's text (every field, secrets included).
std::string EncodeSaved(const WGRequest& req);
// DecodeSaved reads EncodeSaved's text; a file that does not hold a request
// that passes the checks is refused.
Error DecodeSaved(std::string_view text, WGRequest* out);

// SavedForPage: the request as the page's 加载配置 shows it, with both
// secrets left out and "private_key_saved"/"preshared_key_saved" saying
// whether one is saved.
std::string SavedForPage(const WGRequest& req);

// Save and Load: the file at `path`.
[[nodiscard]] Error SaveConfig(const std::string& path, const WGRequest& req);
// *found is false (no error) when nothing is saved.
[[nodiscard]] Error LoadConfig(const std::string& path, WGRequest* out, bool* found);

}  // namespace tervane::api
