// libvantel_fftw.so: the process's FFTW state (see fftw_state.hpp). The plan
// cache of both precisions, the kept wisdom, the planner locks, the planner
// threads that measure in the background and the one fork handler that
// takes all their locks live here, once, for every library of the process.
#include "fftw_state.hpp"

#include "fftw_wisdom.hpp"
#include "transform_plan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

namespace spectral_engine {

// --- the planner locks and the fork handler -------------------------------

namespace {

// Never destroyed: a planner thread may still hold one while exit runs.
std::mutex* const planner_locks = new std::mutex[2];

}  // namespace

std::mutex& planner_lock(Precision p) noexcept { return planner_locks[static_cast<unsigned>(p)]; }

void make_planners_thread_safe() {
    static std::once_flag once;
    std::call_once(once, [] {
        fftw_make_planner_thread_safe();
        fftwf_make_planner_thread_safe();
    });
}

template <typename T>
struct TransformPlan<T>::Cache {
    struct Entry {
        std::shared_ptr<const TransformPlan> plan;
        std::uint64_t used;
        bool measure_started;  // once per entry: a measurement that failed is not retried
    };

    std::mutex lock;
    std::map<Key, Entry> plans;
    std::uint64_t clock = 0;
    unsigned measuring = 0;  // planner threads running
    std::condition_variable settled;

    // Drops the least recently used plans until the rest take at most
    // `bound` bytes; the plan used last always stays. A plan dropped here
    // may be destroyed here, which takes the planner lock: the cache's lock
    // is always taken before a planner lock, never after.
    void evict_beyond(std::uint64_t bound) {
        for (;;) {
            std::uint64_t bytes = 0;
            auto oldest = plans.end();
            for (auto it = plans.begin(); it != plans.end(); ++it) {
                bytes += saturating_product(it->second.plan->nfft(), bytes_per_point);
                if (oldest == plans.end() || it->second.used < oldest->second.used) oldest = it;
            }
            if (bytes <= bound || plans.size() <= 1) return;
            plans.erase(oldest);
        }
    }
};

template <typename T>
typename TransformPlan<T>::Cache& TransformPlan<T>::cache() {
    // Never destroyed, like the planner locks.
    static Cache* c = new Cache;
    return *c;
}

// A fork waits until no thread plans, destroys a plan, reads or writes
// wisdom or changes a cache, in either precision, so that the child finds
// FFTW's planner and all our locks free. One handler takes every lock in the
// one order used everywhere (the caches, then the planner locks): handlers
// registered apart run in an order of the registrations, which could take a
// planner lock before a cache's while another thread holds them the other
// way round.
struct ProcessFork {
    template <typename T>
    static std::mutex& cache_lock() {
        return TransformPlan<T>::cache().lock;
    }

    // The child has no planner thread: nothing measures there, and the plans
    // still estimated may be measured again.
    template <typename T>
    static void forget_measurements() noexcept {
        auto& c = TransformPlan<T>::cache();
        c.measuring = 0;
        for (auto& [key, e] : c.plans) e.measure_started = e.plan->measured();
    }

    static std::mutex* const* locks() {
        static std::mutex* const all[4] = {&cache_lock<double>(), &cache_lock<float>(),
                                           &planner_lock(Precision::double_precision),
                                           &planner_lock(Precision::single_precision)};
        return all;
    }

    static void before() noexcept {
        for (int i = 0; i < 4; ++i) locks()[i]->lock();
    }
    static void in_parent() noexcept {
        for (int i = 3; i >= 0; --i) locks()[i]->unlock();
    }
    static void in_child() noexcept {
        forget_measurements<double>();
        forget_measurements<float>();
        in_parent();
    }
};

namespace {

// Registered when the library loads, before any thread of ours exists.
const bool fork_handler_registered = [] {
    (void)ProcessFork::locks();
    return pthread_atfork(ProcessFork::before, ProcessFork::in_parent, ProcessFork::in_child) == 0;
}();

}  // namespace

// --- plans ------------------------------------------------------------------

template <typename T>
TransformPlan<T>::TransformPlan(std::uint64_t nfft, bool complex_samples, Planning how, bool inverse)
    : nfft_(nfft), complex_(complex_samples), inverse_(inverse) {
    if (nfft < 1 || nfft > max_transform_length)
        throw std::invalid_argument("transform length out of range: " + std::to_string(nfft));
    make_planners_thread_safe();
    require_memory(saturating_product(nfft, bytes_per_point), "an FFT plan of length " + std::to_string(nfft));
    // FFTW_MEASURE overwrites its arrays: plan on scratch buffers.
    auto bins = fftw_alloc<std::complex<T>>(complex_ ? nfft : nfft / 2 + 1);
    auto real = complex_ ? nullptr : fftw_alloc<T>(nfft);
    auto values = complex_ ? fftw_alloc<std::complex<T>>(nfft) : nullptr;
    const int n = static_cast<int>(nfft);
    auto make = [&](unsigned flags) {
        if (complex_)
            return inverse ? Fftw<T>::plan_c2c_backward(n, values.get(), bins.get(), flags)
                           : Fftw<T>::plan_c2c(n, values.get(), bins.get(), flags);
        return inverse ? Fftw<T>::plan_c2r(n, bins.get(), real.get(), flags)
                       : Fftw<T>::plan_r2c(n, real.get(), bins.get(), flags);
    };
    // The plan's raw handle is owned only once the lock is released: its
    // owner's deleter takes the same lock.
    typename Fftw<T>::plan_t made = nullptr;
    bool measured = false;
    {
        std::lock_guard<std::mutex> planning(planner_lock<T>());
        if (how != Planning::estimate) {
            KeptWisdom<T>::process().load_once();
            made = make(FFTW_MEASURE | (how == Planning::measure ? 0u : FFTW_WISDOM_ONLY));
            measured = made != nullptr;
        }
        if (!made) made = make(FFTW_ESTIMATE);
    }
    if (!made) throw std::bad_alloc();
    plan_.reset(made);
    measured_ = measured;
}

template <typename T>
std::shared_ptr<const TransformPlan<T>> TransformPlan<T>::shared(std::uint64_t nfft, bool complex_samples,
                                                                 PlanPolicy policy, bool inverse) {
    Cache& c = cache();
    const auto key = std::make_tuple(policy, complex_samples, nfft, inverse);
    const bool measuring = policy == PlanPolicy::measure_on_return && worth_measuring(nfft);
    {
        std::lock_guard<std::mutex> guard(c.lock);
        auto found = c.plans.find(key);
        if (found != c.plans.end()) {
            auto& e = found->second;
            e.used = ++c.clock;
            if (measuring && !e.plan->measured() && !e.measure_started) {
                // Starts the planner thread that measures this configuration.
                // Without a thread, the entry stays estimated.
                e.measure_started = true;
                ++c.measuring;
                try {
                    std::thread(measure, key).detach();
                } catch (...) {
                    --c.measuring;
                }
            }
            return e.plan;
        }
    }
    // Planned outside the cache's lock: other lengths' calls find their
    // plans meanwhile.
    auto plan = std::make_shared<const TransformPlan>(
        nfft, complex_samples, measuring ? Planning::wisdom_or_estimate : Planning::estimate, inverse);
    std::shared_ptr<const TransformPlan> unused;  // destroyed after the cache's lock is released
    std::lock_guard<std::mutex> guard(c.lock);
    const auto [at, added] = c.plans.emplace(key, typename Cache::Entry{plan, ++c.clock, false});
    if (!added) {  // another caller planned it first: one plan per configuration
        unused = std::move(plan);
        return at->second.plan;
    }
    c.evict_beyond(cache_bytes);
    return plan;
}

template <typename T>
void TransformPlan<T>::wait_for_measurements() {
    Cache& c = cache();
    std::unique_lock<std::mutex> guard(c.lock);
    c.settled.wait(guard, [&c] { return c.measuring == 0; });
}

template <typename T>
void TransformPlan<T>::clear_cache() {
    Cache& c = cache();
    std::map<Key, typename Cache::Entry> dropped;
    {
        std::lock_guard<std::mutex> guard(c.lock);
        dropped.swap(c.plans);
    }
    // `dropped` destroys the plans no caller holds, each under the planner lock.
}

template <typename T>
std::size_t TransformPlan<T>::cached_plans() {
    Cache& c = cache();
    std::lock_guard<std::mutex> guard(c.lock);
    return c.plans.size();
}

// The planner thread: measures under the planner lock, on buffers of its
// own, replaces the cached estimated plan (if the configuration is still
// cached) for the calls that come after, and saves FFTW's wisdom.
template <typename T>
void TransformPlan<T>::measure(Key key) noexcept {
    std::shared_ptr<const TransformPlan> plan;
    try {
        plan = std::make_shared<const TransformPlan>(std::get<2>(key), std::get<1>(key), Planning::measure,
                                                     std::get<3>(key));
    } catch (...) {  // no memory for the plan: the estimated one stays
    }
    Cache& c = cache();
    {
        std::lock_guard<std::mutex> guard(c.lock);
        auto found = c.plans.find(key);
        if (plan && found != c.plans.end()) std::swap(found->second.plan, plan);
    }
    plan.reset();  // the estimated plan, if no call holds it: destroyed under the planner lock alone
    // Saved once the plan serves calls: a process that sees the file knows
    // its calls run on the measured plan. The file only saves time: a save
    // that fails (no memory under an address-space limit, a full disk) must
    // not end the process from this thread, where nothing could catch it.
    try {
        std::lock_guard<std::mutex> planning(planner_lock<T>());
        KeptWisdom<T>::process().save();
    } catch (...) {
    }
    std::lock_guard<std::mutex> guard(c.lock);
    --c.measuring;
    c.settled.notify_all();
}

template class TransformPlan<double>;
template class TransformPlan<float>;

// --- kept wisdom ------------------------------------------------------------

namespace {

std::string environment(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string lower(std::string text) {
    for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
}

// The user's cache directory for vantel: $XDG_CACHE_HOME/vantel, or
// ~/.cache/vantel when it is unset or relative (as the XDG convention says);
// empty when neither is known.
std::string cache_directory() {
    std::string base = environment("XDG_CACHE_HOME");
    if (base.empty() || base[0] != '/') {
        const std::string home = environment("HOME");
        if (home.empty()) return "";
        base = home + "/.cache";
    }
    return base + "/vantel";
}

std::uint64_t fnv1a(std::string_view text) noexcept {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char ch : text) h = (h ^ ch) * 1099511628211ull;
    return h;
}

// What FFTW's choice of codelets depends on: the processor's vendor, model and
// instruction sets, from the first processor in /proc/cpuinfo; where there is
// none, what the compiler can ask the processor.
std::string machine_description() {
    std::ifstream info("/proc/cpuinfo");
    std::string line, described;
    while (std::getline(info, line)) {
        if (line.empty()) {
            if (!described.empty()) break;  // the first processor is enough
            continue;
        }
        for (const char* field : {"vendor_id", "model name", "flags", "CPU implementer", "CPU part", "Features"})
            if (line.rfind(field, 0) == 0) described += line + '\n';
    }
#if defined(__x86_64__) || defined(__i386__)
    if (described.empty()) {
        described = "x86";
        if (__builtin_cpu_supports("avx")) described += " avx";
        if (__builtin_cpu_supports("avx2")) described += " avx2";
        if (__builtin_cpu_supports("fma")) described += " fma";
        if (__builtin_cpu_supports("avx512f")) described += " avx512f";
    }
#endif
    return described;
}

std::string hex(std::uint64_t v) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

// FFTW's version string as a file name's part: letters, digits, '.', '-'.
std::string file_name_part(std::string_view text) {
    std::string out;
    for (char ch : text) {
        const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                           ch == '.' || ch == '-';
        out += plain ? ch : '_';
    }
    return out;
}

// Creates `directory` and its missing parents (only the user may enter the
// ones made here). Failure shows when the file is written.
void make_directories(const std::string& directory) {
    for (std::size_t slash = directory.find('/', 1);; slash = directory.find('/', slash + 1)) {
        const std::string part = directory.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return;
        if (slash == std::string::npos) return;
    }
}

const char temporary_mark[] = ".tmp-";

// Removes temporary files of `path` that a process killed between writing and
// renaming left behind: those named after a process that no longer exists.
void remove_stale_temporaries(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string directory = path.substr(0, slash), prefix = path.substr(slash + 1) + temporary_mark;
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) return;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.rfind(prefix, 0) != 0) continue;
        char* end = nullptr;
        const long pid = std::strtol(name.c_str() + prefix.size(), &end, 10);
        if (pid <= 0 || end == nullptr || *end != '-') continue;
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            (void)::unlink((directory + "/" + name).c_str());
    }
    ::closedir(listing);
}

// Writes `text` to `path` through a temporary file in the same directory
// renamed into place. False when anything failed (nothing is left behind).
bool write_atomically(const std::string& path, std::string_view text) {
    static std::atomic<unsigned> serial{0};
    const std::string temporary =
        path + temporary_mark + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1));
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = true;
    for (std::size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(temporary.c_str());
    return ok;
}

// A wisdom file larger than this is not one FFTW wrote for us.
constexpr off_t largest_file = off_t{16} << 20;

// Reads a regular file of at most largest_file bytes. Opened without
// blocking: a FIFO put at the path would otherwise hold the first call until
// a writer came.
bool read_file(const std::string& path, std::string& text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat about {};
    bool ok = ::fstat(fd, &about) == 0 && S_ISREG(about.st_mode) && about.st_size > 0 &&
              about.st_size <= largest_file;
    if (ok) {
        text.assign(static_cast<std::size_t>(about.st_size), '\0');
        std::size_t done = 0;
        while (ok && done < text.size()) {
            const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            ok = n > 0;
            if (ok) done += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    return ok;
}

const char file_header[] = "vantel-wisdom 1 fnv1a64 ";

}  // namespace

std::string setting(const char* name) {
    std::string v = lower(environment(name));
    const auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; };
    while (!v.empty() && blank(v.back())) v.pop_back();
    std::size_t start = 0;
    while (start < v.size() && blank(v[start])) ++start;
    return v.substr(start);
}

bool wisdom_kept() {
    const std::string v = setting("VANTEL_WISDOM");
    return !(v == "off" || v == "0" || v == "false" || v == "no");
}

std::string wisdom_path(Precision p) {
    if (!wisdom_kept()) return "";
    const std::string directory = cache_directory();
    if (directory.empty()) return "";
    const bool single = p == Precision::single_precision;
    return directory + "/" + file_name_part(single ? Fftw<float>::version() : Fftw<double>::version()) + "-" +
           (single ? Fftw<float>::name() : Fftw<double>::name()) + "-" + hex(fnv1a(machine_description())) +
           ".wisdom";
}

// "vantel-wisdom 1 fnv1a64 <checksum> <length>\n" then the body.
std::string wisdom_file_text(std::string_view body) {
    return file_header + hex(fnv1a(body)) + " " + std::to_string(body.size()) + "\n" + std::string(body);
}

bool wisdom_file_body(std::string_view text, std::string& body) {
    const std::string_view header(file_header);
    if (text.substr(0, header.size()) != header) return false;
    const std::size_t newline = text.find('\n');
    if (newline == std::string_view::npos) return false;
    const std::string_view fields = text.substr(header.size(), newline - header.size());
    if (fields.size() < 18 || fields[16] != ' ') return false;
    const std::string_view checksum = fields.substr(0, 16), length = fields.substr(17);
    if (length.empty() || length.size() > 9 || length.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    const std::string_view rest = text.substr(newline + 1);
    if (std::stoull(std::string(length)) != rest.size() || hex(fnv1a(rest)) != checksum) return false;
    body.assign(rest);
    return true;
}

template <typename T>
KeptWisdom<T>& KeptWisdom<T>::process() {
    // Never destroyed: a planner thread may outlive exit's destructors.
    static KeptWisdom* kept = new KeptWisdom(wisdom_path<T>());
    return *kept;
}

template <typename T>
bool KeptWisdom<T>::load_once() {
    if (loaded_) return imported_;
    loaded_ = true;
    std::string text, body;
    if (path_.empty() || !read_file(path_, text) || !wisdom_file_body(text, body)) return false;
    imported_ = Fftw<T>::import_wisdom(body.c_str());
    if (imported_) {
        saved_ = std::move(body);
    } else {
        Fftw<T>::forget_wisdom();  // a refused file may have been taken in part
    }
    return imported_;
}

template <typename T>
bool KeptWisdom<T>::save() {
    if (path_.empty()) return false;
    const auto text = Fftw<T>::export_wisdom();
    if (!text) return false;
    if (saved_ == text.get()) return true;
    make_directories(path_.substr(0, path_.rfind('/')));
    remove_stale_temporaries(path_);
    if (!write_atomically(path_, wisdom_file_text(text.get()))) return false;
    saved_ = text.get();
    return true;
}

template class KeptWisdom<double>;
template class KeptWisdom<float>;

}  // namespace spectral_engine
