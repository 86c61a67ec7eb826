// The scan of one item: its connection through the retry and restart cycle,
// the stream exchange, and the judgement of the service's reply as the host
// receives it.
#pragma once

#include <cstdint>
#include <string_view>

#include "avclient/cycle.h"
#include "hostinterface.h"
#include "platform/tcpclient.h"
#include "settings.h"

namespace tolveav {

// How a reply is judged.
enum class Verdict {
    kClean,       // result 1, nothing written
    kFound,       // result 1, ScanResult filled with the threat
    kUnexpected,  // result 0, error 1003
};
struct Judgement {
    Verdict verdict;
    std::string_view threat;  // for kFound: the threat's name (may be empty)
};
Judgement JudgeReply(std::string_view reply);

// Records a find for the host: the item's name (at most 255 characters, read
// no further) and the threat's name (at most 49) written into the details
// buffer, each with its NUL, then infected set to 1; no other byte is
// written. Needs no memory, so it cannot stop halfway.
void WriteFind(const ScanRequest& request, std::string_view threat, ScanResult* result) noexcept;

// Streams the item over a connected client and judges the reply; returns
// the scan's result and writes the records as the host expects.
int32_t StreamExchange(platform::TcpClient& client, bool encrypt, const ScanRequest& request,
                       ScanResult* result, int32_t* errorCode);

// The whole of ScanFile after its entry line and the empty-item answer.
int32_t ScanItem(const ScannerSettings& settings, const ScanRequest& request, ScanResult* result,
                 int32_t* errorCode, CycleServices& services);

}  // namespace tolveav
