#pragma once
// CancellationToken: a cheap shared handle (pass by value) to one cancellation flag with callbacks.
//  - cancel() sets the flag once and runs every registered callback, on the cancelling thread.
//  - onCancel() runs the callback at once when the token is already cancelled.
//  - check() throws CancellationError once cancelled.
// A default-constructed token is a fresh, uncancelled one.
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tavro {

class CancellationToken {
public:
    using CallbackId = unsigned long;

    CancellationToken();

    bool isCancelled() const;
    // Sets the flag (once) and runs the callbacks registered so far. Later calls do nothing.
    void cancel() const;
    // Throws CancellationError when cancelled.
    void check() const;

    // Registers a callback for cancellation; runs it at once (returning 0) when already cancelled.
    // Callbacks may run on any thread.
    CallbackId onCancel(std::function<void()> callback) const;
    // Removes a callback that has not run yet. Unknown ids are ignored.
    void remove(CallbackId id) const;

    bool operator==(const CancellationToken &other) const { return state_ == other.state_; }

private:
    struct State {
        std::mutex mutex;
        bool cancelled = false;
        CallbackId nextId = 1;
        std::vector<std::pair<CallbackId, std::function<void()>>> callbacks;
    };
    std::shared_ptr<State> state_;
};

// Keeps a callback registered for its own lifetime.
class CancellationRegistration {
public:
    CancellationRegistration(CancellationToken token, std::function<void()> callback);
    ~CancellationRegistration();
    CancellationRegistration(const CancellationRegistration &) = delete;
    CancellationRegistration &operator=(const CancellationRegistration &) = delete;

private:
    CancellationToken token_;
    CancellationToken::CallbackId id_;
};

} // namespace tavro
