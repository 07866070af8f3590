#pragma once

#include <utility>

namespace kelvora {

// Runs its function when the scope ends, however it ends: a return, an early failure or an
// exception. For clean-up that must happen on every road out (a port freed, a mark given back).
template <class F>
class ScopeExit {
public:
    explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
    ~ScopeExit() { fn_(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    F fn_;
};

}  // namespace kelvora
