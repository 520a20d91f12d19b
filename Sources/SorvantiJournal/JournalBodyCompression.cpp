/*
 * Turns one archived body back into plain bytes, checking the metadata before inflating and the
 * result afterwards.
 */
#include "SorvantiJournal/JournalBodyCompression.h"

#include <algorithm>

#include "SorvantiJournal/JournalError.h"
#include "SorvantiSupport/Sha256.h"
#include "SorvantiSupport/Zlib.h"

namespace sorvanti::JournalBodyCompression {

std::vector<std::uint8_t> decode(std::span<const std::uint8_t> stored, std::int64_t length,
                                 std::span<const std::uint8_t> sha256, std::string_view receipt) {
    const auto damaged = [] { return JournalError(JournalError::Case::invalidDatabase); };
    // The range check comes before the casts to size_t below, where a negative length would become
    // a huge one.
    if (length < 1 || length > 8192) throw damaged();
    if (sha256.size() != 32) throw damaged();
    const bool receiptForm = receipt.size() == 64 && std::all_of(receipt.begin(), receipt.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
    if (!receiptForm) throw damaged();
    auto result = zlib::uncompress(stored, static_cast<std::size_t>(length));
    // A short result, or input left over after the stream, is damage too: with length 100,
    // producing 99 is refused.
    if (result.code != 0 || result.produced != static_cast<std::size_t>(length) ||
        result.consumed != stored.size()) {
        throw damaged();
    }
    const auto digest = Sha256::digest(result.output);
    if (!std::equal(digest.begin(), digest.end(), sha256.begin(), sha256.end())) throw damaged();
    // A member of a local is not moved implicitly; without std::move the bytes would be copied.
    return std::move(result.output);
}

}  // namespace sorvanti::JournalBodyCompression
