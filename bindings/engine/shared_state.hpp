// SharedState: the engine's state as Python holds it, with a lock.
//
// Python threads may call one State's methods at once, and accumulate and
// finish run with the interpreter lock released: without a lock of its own, a
// finish could read periodograms that an accumulate is reallocating. Writers
// (accumulate) take the lock exclusively, readers (finish, merge, pickling,
// properties) shared. Nobody waits for the interpreter lock while holding a
// state's lock, so the two locks cannot deadlock.
#pragma once

#include "welch/welch_state.hpp"

#include <shared_mutex>
#include <utility>

namespace welch_binding {

struct SharedState {
    explicit SharedState(spectral_engine::welch::WelchState s) : state(std::move(s)) {}
    SharedState(const SharedState&) = delete;
    SharedState& operator=(const SharedState&) = delete;

    spectral_engine::welch::WelchState state;
    mutable std::shared_mutex lock;
};

}  // namespace welch_binding
