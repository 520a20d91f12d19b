#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "SorvantiPlaybackLogging/OneShotWorker.h"

namespace sorvanti {

// The published state of a chime admission (single or batch).
enum class ChimeAdmissionState { saving, ready, consumed, failed };

// Text form = case name; reading is an exact, case-sensitive match.
std::string_view toText(ChimeAdmissionState value);
std::optional<ChimeAdmissionState> chimeAdmissionStateFromText(std::string_view text);

// What an admission worker publishes: the receipt (until it is taken) or the failure text, and
// how many reservations the worker wrote.
template <typename Receipt>
struct ChimeAdmissionResult {
    ChimeAdmissionState state = ChimeAdmissionState::failed;
    std::optional<Receipt> receipt;
    std::optional<std::string> failure;
    std::int64_t committed = 0;

    // `ready` with the receipt when there is no failure text, else `failed` without it.
    static ChimeAdmissionResult finished(std::optional<Receipt> receipt, std::optional<std::string> failure,
                                         std::int64_t committed) {
        if (failure) return {ChimeAdmissionState::failed, std::nullopt, std::move(failure), committed};
        return {ChimeAdmissionState::ready, std::move(receipt), std::nullopt, committed};
    }
};

// The published face of an admission: `saving` until the one-shot worker publishes, then `ready`
// or `failed`; a ready receipt is handed out once (`consumed`). Every reader takes the worker's
// lock only to copy or change the published value; any thread may call.
template <typename Receipt>
class ChimeAdmissionPublication {
public:
    using Result = ChimeAdmissionResult<Receipt>;

    // Runs `job` once on `queue` (kept only when dedicated), keeping `holder` alive until it has
    // published; a closed queue publishes the failure "closed".
    template <typename Holder>
    void submit(const std::shared_ptr<SerialQueue>& queue, QueueTenure tenure, std::shared_ptr<Holder> holder,
                std::function<Result()> job) {
        worker_.submit(queue, tenure, std::move(holder), std::move(job),
                       Result::finished(std::nullopt, std::string("closed"), 0));
    }

    ChimeAdmissionState state() const {
        return worker_.withResult([](const auto& r) { return r ? r->state : ChimeAdmissionState::saving; });
    }
    std::optional<std::string> failure() const {
        return worker_.withResult([](const auto& r) { return r ? r->failure : std::nullopt; });
    }
    bool workerDrained() const { return worker_.drained(); }
    std::int64_t committedReservations() const {
        return worker_.withResult([](const auto& r) { return r ? r->committed : 0; });
    }
    // The receipt when ready (the state becomes `consumed`); none in every other state.
    std::optional<Receipt> take() {
        return worker_.withResult([](auto& r) -> std::optional<Receipt> {
            if (!r || r->state != ChimeAdmissionState::ready || !r->receipt) return std::nullopt;
            r->state = ChimeAdmissionState::consumed;
            return std::exchange(r->receipt, std::nullopt);
        });
    }

private:
    OneShotWorker<Result> worker_;
};

}  // namespace sorvanti
