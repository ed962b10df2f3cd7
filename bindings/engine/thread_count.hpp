// The thread count every engine call takes: from 1 to max_threads. The
// process's worker pool keeps the threads it grew to for the process's life,
// so a bound keeps one call from leaving thousands behind. Exported to
// Python (vantel._engine.MAX_THREADS), which checks it before any work.
#pragma once

#include <cstdint>
#include <stdexcept>

namespace welch_binding {

inline constexpr std::int64_t max_threads = 1024;

inline unsigned checked_threads(std::int64_t threads) {
    static_assert(max_threads == 1024, "the message below names the bound");
    if (threads < 1 || threads > max_threads) throw std::invalid_argument("threads must be between 1 and 1024");
    return static_cast<unsigned>(threads);
}

}  // namespace welch_binding
