// The memory admission as it is built off Linux, where nothing tells the use
// under a resource limit or a cgroup: this file is compiled with __linux__
// undefined (see CMakeLists.txt), and without GoogleTest, whose own
// configuration follows the platform. Only the machine's memory bounds a
// request there; a limit whose use cannot be read is left to the allocator.
#include "memory_admission.hpp"

#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

int failures = 0;

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "failed: %s\n", what);
    ++failures;
}

// Whether require_memory admits `bytes`; anything but MemoryLimitError fails.
bool admitted(std::uint64_t bytes) {
    try {
        spectral_engine::require_memory(bytes, "a request");
        return true;
    } catch (const spectral_engine::MemoryLimitError& error) {
        check(std::string(error.what()).rfind("a request would need about ", 0) == 0, "the refusal names the request");
        return false;
    }
}

}  // namespace

int main() {
    using namespace spectral_engine;
    constexpr std::uint64_t gib = std::uint64_t{1} << 30;
    const std::uint64_t physical = memory_detail::physical();
    check(physical != unlimited_memory && physical >= gib / 4, "the machine's memory is read through sysconf");
    check(available_memory() == physical, "the machine's memory is the only bound");
    check(!admitted(saturating_product(physical, 2)), "twice the machine's memory is refused");
    check(admitted(physical / 2), "half the machine's memory is admitted");

#ifndef VANTEL_UNDER_SANITIZER  // sanitizer runtimes reserve address space of their own
    // Under an address-space cap the Linux build refuses a request beyond it;
    // here the use under the cap cannot be read, so the cap is no bound.
    rlimit capped{};
    check(getrlimit(RLIMIT_AS, &capped) == 0, "getrlimit");
    capped.rlim_cur = gib;
    check(setrlimit(RLIMIT_AS, &capped) == 0, "setrlimit");
    check(available_memory() == physical, "an address-space cap is no bound");
    if (physical > 2 * gib) check(admitted(2 * gib), "a request beyond the cap is left to the allocator");
#endif
    return failures == 0 ? 0 : 1;
}
