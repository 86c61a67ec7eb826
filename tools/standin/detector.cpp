#include "detector.h"

#include <algorithm>
#include <cstddef>

#include "protocol.h"

namespace tolveav::standin {
namespace {

std::string EicarString() {
    // In two pieces, so that neither this source nor the program holds the
    // whole test string for a virus scanner on the developer's machine to find.
    std::string text = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$";
    text += "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
    return text;
}

}  // namespace

Detector::Detector() {
    signatures_.push_back({EicarString(), "Eicar-Test-Signature"});
    signatures_.push_back({"TOLVEAV-TEST-SIGNATURE", "Tolveav.Test.Signature"});
    for (const auto& signature : signatures_) keep_ = std::max(keep_, signature.text.size() - 1);
}

void Detector::Feed(const unsigned char* data, size_t size) {
    if (found_ != nullptr) return;
    window_.insert(window_.end(), data, data + size);
    size_t best = window_.size();
    for (const auto& signature : signatures_) {
        auto at = std::search(window_.begin(), window_.end(), signature.text.begin(),
                              signature.text.end());
        size_t offset = static_cast<size_t>(at - window_.begin());
        if (at != window_.end() && offset < best) {
            best = offset;
            found_ = signature.name;
        }
    }
    if (window_.size() > keep_) window_.erase(window_.begin(), window_.end() - static_cast<std::ptrdiff_t>(keep_));
}

std::string Detector::Verdict() const {
    if (found_ == nullptr) return protocol::kReplyClean;
    return std::string(protocol::kReplyPrefix) + found_ + protocol::kReplyFoundSuffix;
}

}  // namespace tolveav::standin
