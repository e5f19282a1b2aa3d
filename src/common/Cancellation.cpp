/*
 * Keeps a cancelled flag and a list of callbacks in shared state under a mutex. cancel sets the
 * flag and runs the callbacks, onCancel stores one or runs it at once when already cancelled, and
 * remove withdraws it. CancellationRegistration ties onCancel and remove to a scope.
 */
#include "common/Cancellation.h"

#include "common/Errors.h"

namespace tavro {

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

bool CancellationToken::isCancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

void CancellationToken::cancel() const {
    std::vector<std::pair<CallbackId, std::function<void()>>> callbacks;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled)
            return;
        state_->cancelled = true;
        // Taken out under the lock but run after it is released, so a callback may use this token
        // without deadlock.
        callbacks.swap(state_->callbacks);
    }
    for (auto &entry : callbacks)
        entry.second();
}

void CancellationToken::check() const {
    if (isCancelled())
        throw CancellationError();
}

CancellationToken::CallbackId CancellationToken::onCancel(std::function<void()> callback) const {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->cancelled) {
            auto id = state_->nextId++;
            state_->callbacks.emplace_back(id, std::move(callback));
            return id;
        }
    }
    callback();
    // 0 marks a callback that was run instead of stored; remove() ignores it.
    return 0;
}

// Does not wait: a callback that cancel() has already taken may still run after this returns.
void CancellationToken::remove(CallbackId id) const {
    if (id == 0)
        return;
    std::function<void()> removed; // destroyed outside the lock
    std::lock_guard lock(state_->mutex);
    auto &list = state_->callbacks;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->first == id) {
            removed = std::move(it->second);
            list.erase(it);
            break;
        }
    }
}

CancellationRegistration::CancellationRegistration(CancellationToken token, std::function<void()> callback)
    : token_(std::move(token)), id_(token_.onCancel(std::move(callback))) {}

CancellationRegistration::~CancellationRegistration() { token_.remove(id_); }

} // namespace tavro
