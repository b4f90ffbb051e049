// The lifetime rule for continuations: an object whose coroutines or callbacks may resume after
// it is gone holds a LifetimeToken; each continuation takes a guard from it before it waits and
// checks the guard right after, touching nothing of the object once the guard says it is gone.
#pragma once

#include <memory>

namespace talvoro {

class LifetimeToken {
public:
    // Copied freely, to any thread; `alive()` may be asked anywhere, but the object is only
    // touched on the thread that destroys it, so that no destruction falls between the check
    // and the use.
    class Guard {
    public:
        [[nodiscard]] bool alive() const { return !m_token.expired(); }
        explicit operator bool() const { return alive(); }

    private:
        friend class LifetimeToken;
        explicit Guard(std::weak_ptr<const bool> token) : m_token(std::move(token)) {}
        std::weak_ptr<const bool> m_token;
    };

    LifetimeToken() = default;
    // A copy would be a second life, ending with another object.
    LifetimeToken(const LifetimeToken&) = delete;
    LifetimeToken& operator=(const LifetimeToken&) = delete;

    [[nodiscard]] Guard guard() const { return Guard(m_token); }

private:
    std::shared_ptr<const bool> m_token = std::make_shared<const bool>(true);
};

}  // namespace talvoro
