// Stub certificate for a pipe server that has none: a self-signed RSA 2048
// CA certificate naming the server name as organisation and only DNS name,
// valid from now for 1825 days, with a random 128-bit serial. Thread-safe.
#pragma once

#include <utility>

#include "base/error.h"
#include "engine/tls/pipe/config.h"

namespace tervane::pipe {

inline constexpr long kStubCertificateValiditySeconds = 5L * 365 * 24 * 3600;

std::pair<TLSCertificate, Error> createStubCertificate(const std::string& name);

}  // namespace tervane::pipe
