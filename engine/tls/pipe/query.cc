/*
 * Scans a request target's query pair by pair, splitting on the raw '&' and '=' before decoding
 * either half, so an escaped delimiter such as %26 stays inside its value.
 */
#include "engine/tls/pipe/query.h"

#include "base/text_codec.h"

namespace tervane::pipe {

std::string QueryEscape(std::string_view s) { return PercentEncode(s); }

bool QueryUnescape(std::string_view in, std::string& out) {
  // In a query a '+' stands for a space; an escaped one (%2B) is a '+'.
  std::string plus(in);
  // This runs before percent-decoding; done afterwards, it would also turn the '+' that came from
  // %2B into a space.
  for (char& c : plus) {
    if (c == '+') c = ' ';
  }
  return PercentDecode(plus, &out);
}

std::string QueryParam(std::string_view target, std::string_view key) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view query = target.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Without a '=' eq is npos: the whole pair becomes the key and its value is empty.
    const size_t eq = pair.find('=');
    std::string k, v;
    if (!QueryUnescape(pair.substr(0, eq), k)) continue;
    if (!QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), v)) continue;
    if (k == key) return v;
  }
  return "";
}

}  // namespace tervane::pipe
