// The password's trip through the upgrade URL: the client percent-encodes
// it as a query value, the server decodes the query once.
#pragma once

#include <string>
#include <string_view>

namespace tervane::pipe {

// QueryEscape percent-encodes every byte outside A-Z a-z 0-9 - . _ ~, so any
// password survives the request line and the query parser unchanged.
std::string QueryEscape(std::string_view s);
// QueryUnescape decodes %XX and '+' (a space); false on a malformed escape.
bool QueryUnescape(std::string_view in, std::string& out);
// QueryParam returns the first value of `key` in the target's query,
// decoded; pairs with malformed escapes or a ';' are skipped.
std::string QueryParam(std::string_view target, std::string_view key);

}  // namespace tervane::pipe
