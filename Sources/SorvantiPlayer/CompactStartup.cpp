#include "SorvantiPlayer/CompactStartup.h"

#include <string>

#include "SorvantiDelivery/Download/PreparedCompactCompleteDownload.h"

namespace sorvanti {

CompactStartup::CompactStartup(Qualify qualify)
    : state_(std::make_shared<State>()), queue_(std::string(queueLabel)) {
    queue_.async([state = state_, qualify = std::move(qualify), cancel = cancel_.token()] {
        std::variant<QualifiedCompactStartup, std::exception_ptr> result = std::exception_ptr();
        try {
            result = qualify(cancel);
        } catch (...) {
            result = std::current_exception();
        }
        std::lock_guard guard(state->lock);
        state->value = std::move(result);
    });
}

CompactStartup::~CompactStartup() {
    if (finished()) {
        queue_.close();
    } else {
        cancel_.cancel();
        queue_.abandon();
    }
}

CompactStartup::Qualify CompactStartup::loadingInbox(const PlayerConfiguration& configuration) {
    return [inbox = configuration.inbox, hotelID = configuration.hotelID, deviceID = configuration.deviceID,
            serverURL = configuration.serverURL](const CancelToken& cancel) {
        PreparedCompactCompleteRelease release =
            PreparedCompactCompleteDownload::load(inbox, hotelID, deviceID, serverURL, nullptr, cancel);
        CompactAuditionLevel audition = release.quietAuditionLevel();
        return QualifiedCompactStartup{.release = std::move(release), .audition = audition};
    };
}

bool CompactStartup::finished() const {
    std::lock_guard guard(state_->lock);
    return state_->value.has_value();
}

QualifiedCompactStartup CompactStartup::await(const PlayerPolling& polling, double seconds) const {
    polling.waitUntil(seconds, [this] { return finished(); }, "compact_worker_deadline");
    std::lock_guard guard(state_->lock);
    if (const auto* error = std::get_if<std::exception_ptr>(&*state_->value)) std::rethrow_exception(*error);
    return std::get<QualifiedCompactStartup>(*state_->value);
}

}  // namespace sorvanti
