// The engine's protocol constants: timers, limits, queue capacities, message
// sizes and offsets, IP header offsets. One table for the whole engine;
// durations are std::chrono durations (nanosecond counts underneath).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tervane::device {

using namespace std::chrono_literals;

// Rekeying and key lifetimes.
inline constexpr uint64_t RekeyAfterMessages = uint64_t{1} << 60;
inline constexpr uint64_t RejectAfterNonce = UINT64_MAX - (uint64_t{1} << 13);  // 2^64 - 2^13 - 1
inline constexpr std::chrono::nanoseconds RekeyAfterTime = 120s;
inline constexpr std::chrono::nanoseconds RejectAfterTime = 180s;
inline constexpr std::chrono::nanoseconds RekeyTimeout = 5s;
inline constexpr int RekeyTimeoutJitterMaxMs = 334;
inline constexpr uint32_t MaxTimerHandshakes = 18;
inline constexpr std::chrono::nanoseconds KeepaliveTimeout = 10s;
inline constexpr std::chrono::nanoseconds CookieRefreshTime = 120s;
inline constexpr std::chrono::nanoseconds HandshakeInitationRate = 20ms;
inline constexpr std::chrono::nanoseconds UnderLoadAfterTime = 1s;

// Sizes and limits.
inline constexpr size_t PaddingMultiple = 16;
inline constexpr size_t MinMessageSize = 32;
inline constexpr size_t MaxMessageSize = 65535;
inline constexpr int32_t MaxContentSize = 65503;
inline constexpr size_t MaxSegmentSize = 65535;
// Room for a server with 100,000 clients; the bound keeps one configuration
// from taking unbounded memory (an idle peer costs a few KB).
inline constexpr size_t MaxPeers = size_t{1} << 17;

// Queue capacities.
inline constexpr size_t QueueStagedSize = 128;
inline constexpr size_t QueueOutboundSize = 1024;
inline constexpr size_t QueueInboundSize = 1024;
inline constexpr size_t QueueHandshakeSize = 1024;
// The device is under load from the moment the handshake queue's normal lane
// is half full: only then is the queue really filling. A lower mark let a
// burst that the workers clear in a few milliseconds send every initiator of
// the next second round a cookie reply.
inline constexpr size_t HandshakeLoadMark = QueueHandshakeSize / 2;

inline constexpr int32_t DefaultMTU = 1420;

// Message sizes.
inline constexpr size_t MessageInitiationSize = 148;
inline constexpr size_t MessageResponseSize = 92;
inline constexpr size_t MessageCookieReplySize = 64;
inline constexpr size_t MessageTransportHeaderSize = 16;
inline constexpr size_t MessageTransportSize = 32;  // header + 16-byte tag
inline constexpr size_t MessageKeepaliveSize = 32;

// Transport message offsets.
inline constexpr size_t MessageTransportOffsetReceiver = 4;
inline constexpr size_t MessageTransportOffsetCounter = 8;
inline constexpr size_t MessageTransportOffsetContent = 16;

// IP header offsets.
inline constexpr size_t IPv4offsetTotalLength = 2;
inline constexpr size_t IPv4offsetSrc = 12;
inline constexpr size_t IPv4offsetDst = 16;
inline constexpr size_t IPv6offsetPayloadLength = 4;
inline constexpr size_t IPv6offsetSrc = 8;
inline constexpr size_t IPv6offsetDst = 24;

// Derived durations used by the timers and the receive path.
// A last sent handshake back-dated by this allows an initiation at once.
inline constexpr std::chrono::nanoseconds HandshakeBackdate = RekeyTimeout + 1s;  // 6 s
inline constexpr std::chrono::nanoseconds NewHandshakeTimeout = KeepaliveTimeout + RekeyTimeout;  // 15 s
inline constexpr std::chrono::nanoseconds LastMinuteRekeyTime =
    RejectAfterTime - KeepaliveTimeout - RekeyTimeout;  // 165 s
inline constexpr std::chrono::nanoseconds ZeroKeyMaterialTimeout = RejectAfterTime * 3;  // 540 s

static_assert(RejectAfterNonce == 18446744073709543423ull);
static_assert(QueueStagedSize == 128 && QueueHandshakeSize / 8 == 128);

}  // namespace tervane::device
