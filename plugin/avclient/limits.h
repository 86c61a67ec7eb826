// The time and size limits of the plug-in's exchanges with the AV service.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolveav {

// Limits of the exchange with the AV service.
inline constexpr uint32_t kScanConnectTimeoutMs = 1000;
inline constexpr uint32_t kVersionConnectTimeoutMs = 20000;
inline constexpr uint32_t kIdleLimitMs = 20000;
inline constexpr uint32_t kCloseWaitMs = 200;
// Longest reply read from the service; a longer one without its closing NUL
// byte counts as a failed read, so that a misbehaving service cannot make
// the plug-in's memory grow.
inline constexpr size_t kMaxReplyLength = 64 * 1024;

}  // namespace tolveav
