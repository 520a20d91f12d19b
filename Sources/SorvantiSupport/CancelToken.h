#pragma once

#include <stop_token>

namespace sorvanti {

// The cancellation an operation observes. A default token is never cancelled. Copies share
// the state of the source they came from; any thread may ask.
class CancelToken {
public:
    CancelToken() noexcept = default;
    explicit CancelToken(std::stop_token token) noexcept : token_(std::move(token)) {}

    bool isCancelled() const noexcept { return token_.stop_requested(); }
    // Throws CancellationError when cancelled.
    void throwIfCancelled() const;
    const std::stop_token& stopToken() const noexcept { return token_; }

private:
    std::stop_token token_;
};

// Owned by whoever may cancel. Any thread may call cancel(); it is idempotent.
class CancelSource {
public:
    CancelSource() = default;

    CancelToken token() const noexcept { return CancelToken(source_.get_token()); }
    // Returns true for the call that actually cancelled.
    bool cancel() noexcept { return source_.request_stop(); }
    bool isCancelled() const noexcept { return source_.stop_requested(); }

private:
    std::stop_source source_;
};

// Waits `seconds` of real time (steady clock), or less when cancelled: throws CancellationError
// when the token is cancelled before or during the wait. A zero, negative or NaN duration
// returns at once (after the cancellation check); an infinite one waits for cancellation.
void sleepFor(double seconds, const CancelToken& token);

}  // namespace sorvanti
