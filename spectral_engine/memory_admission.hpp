// Admission of large requests against the memory this process can really get.
//
// Linux hands out address space it cannot back and ends the process later, when
// the memory is touched; and under an address-space or data limit (ulimit -v,
// batch systems) or a container's memory limit, FFTW's planner is the first to
// hit the wall and aborts the process from inside its own allocator. So the
// engine asks here before it builds anything large, and a request beyond the
// tightest of these bounds is refused as an allocation failure that says what
// was asked for:
//   - the machine's physical memory;
//   - the headroom under RLIMIT_AS (the limit less the address space in use);
//   - the headroom under RLIMIT_DATA (the limit less the data segment in use);
//   - the headroom under the cgroup's memory limit, where one is set.
// The use under the limits and the cgroup's files are read from /proc and
// /sys, which only Linux has. Elsewhere only the machine's memory bounds a
// request: a bound that cannot be read is no bound (the allocator then reports
// its own failures), so the engine builds and runs wherever FFTW does.
#pragma once

#if __has_include(<unistd.h>)
#include <unistd.h>
#endif
#if defined(__linux__)
#include <sys/resource.h>
#endif

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <new>
#include <string>

namespace spectral_engine {

inline constexpr std::uint64_t unlimited_memory = std::numeric_limits<std::uint64_t>::max();

// A request for more memory than the process can get.
class MemoryLimitError : public std::bad_alloc {
public:
    explicit MemoryLimitError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// count * each, or the largest value if the product overflows.
inline std::uint64_t saturating_product(std::uint64_t count, std::uint64_t each) noexcept {
    if (each != 0 && count > unlimited_memory / each) return unlimited_memory;
    return count * each;
}

namespace memory_detail {

inline std::uint64_t headroom(std::uint64_t limit, std::uint64_t used) noexcept {
    return used >= limit ? 0 : limit - used;
}

// The first number in a file, or `fallback` if there is none ("max" included).
inline std::uint64_t read_number(const std::string& path, std::uint64_t fallback) {
    std::ifstream in(path);
    unsigned long long value = 0;
    if (in >> value) return value;
    return fallback;
}

// _SC_PHYS_PAGES is not POSIX, but Linux, the BSDs and macOS have it.
inline std::uint64_t physical() noexcept {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return unlimited_memory;
    return saturating_product(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size));
#else
    return unlimited_memory;
#endif
}

#if defined(__linux__)

// Headroom under one resource limit; `field` is the /proc/self/statm column
// (in pages) that the limit applies to: 0 is the address space, 5 the data
// segment (data and stack).
inline std::uint64_t rlimit_headroom(int resource, int field) {
    struct rlimit limit {};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return unlimited_memory;
    std::ifstream statm("/proc/self/statm");
    unsigned long long pages = 0;
    for (int i = 0; i <= field; ++i) {
        if (!(statm >> pages)) return unlimited_memory;  // unknown use: the limit alone cannot tell
    }
    const long page_size = sysconf(_SC_PAGESIZE);
    return headroom(limit.rlim_cur, saturating_product(pages, page_size > 0 ? page_size : 4096));
}

// The files that hold this process's cgroup memory limit and use: cgroup v2's
// memory.max / memory.current, or v1's memory controller (also on hosts that
// mount both, where the v2 hierarchy carries no memory controller). Found once:
// a process does not move between cgroups under our feet.
struct CgroupFiles {
    std::string limit, usage;
};

inline bool readable(const std::string& path) { return std::ifstream(path).good(); }

inline CgroupFiles find_cgroup_files() {
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
        const auto first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        const bool v2 = line.compare(0, first, "0") == 0 && controllers.empty();
        bool memory_v1 = false;
        for (std::size_t at = 0; at <= controllers.size();) {
            const auto end = std::min(controllers.find(',', at), controllers.size());
            memory_v1 = memory_v1 || controllers.compare(at, end - at, "memory") == 0;
            at = end + 1;
        }
        // The path is relative to the hierarchy's root, which a container may
        // mount as its own root: try the path, then the mount itself.
        const std::string base = v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory";
        const char* limit = v2 ? "/memory.max" : "/memory.limit_in_bytes";
        const char* usage = v2 ? "/memory.current" : "/memory.usage_in_bytes";
        if (!v2 && !memory_v1) continue;
        for (const std::string& dir : {base + path, base}) {
            if (readable(dir + limit)) return {dir + limit, dir + usage};
        }
    }
    return {};
}

// Headroom under the cgroup's memory limit, or unlimited when none is set or
// none can be read. v1 reports "no limit" as a huge page-rounded number.
inline std::uint64_t cgroup_headroom() {
    static const CgroupFiles files = find_cgroup_files();
    if (files.limit.empty()) return unlimited_memory;
    const std::uint64_t limit = read_number(files.limit, unlimited_memory);
    if (limit >= (std::uint64_t{1} << 62)) return unlimited_memory;
    return headroom(limit, read_number(files.usage, 0));
}
#endif  // __linux__

}  // namespace memory_detail

// The most memory a new request may take now: the tightest bound above.
inline std::uint64_t available_memory() {
    std::uint64_t bound = memory_detail::physical();
#if defined(__linux__)
    auto tighten = [&](std::uint64_t b) { bound = b < bound ? b : bound; };
    tighten(memory_detail::rlimit_headroom(RLIMIT_AS, 0));
    tighten(memory_detail::rlimit_headroom(RLIMIT_DATA, 5));
    tighten(memory_detail::cgroup_headroom());
#endif
    return bound;
}

// Requests below this are left to the allocator, which reports its own
// failures: probing the limits (a few file reads) would cost more than
// small, frequent requests take.
inline constexpr std::uint64_t admission_threshold = std::uint64_t{1} << 20;

// Throws MemoryLimitError if `bytes` exceed what the process can get now.
inline void require_memory(std::uint64_t bytes, const std::string& what) {
    if (bytes < admission_threshold) return;
    const std::uint64_t available = available_memory();
    if (bytes <= available) return;
    auto mib = [](std::uint64_t b) { return std::to_string(b >> 20) + " MiB"; };
    const std::string needed = bytes == unlimited_memory ? "more than 16 EiB" : mib(bytes);
    throw MemoryLimitError(what + " would need about " + needed + ", more than the " + mib(available) +
                           " of memory this process can still get");
}

}  // namespace spectral_engine
