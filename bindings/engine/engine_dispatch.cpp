// Chooses the build of the engine's hot paths for the processor the process
// runs on (see engine_dispatch.hpp): the baseline compiled here, or a
// library built for AVX2 or AVX-512 beside the module, loaded on first use.
#include "engine_dispatch.hpp"

#include "fftw_state.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace welch_binding {

namespace {

// Whether the processor (and the operating system, which must save the wider
// registers) runs a level's instructions.
bool processor_runs(const std::string& level) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (level == "avx2") return avx2;
    if (level == "avx512")
        return avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
#else
    (void)level;
#endif
    return false;
}

// The library built for `level`, from the module's own directory; null when
// it is missing, does not load or was built with another table. Never
// unloaded: its functions may run until the process ends.
const EngineEntry* load(const std::string& level) {
    Dl_info self;
    if (dladdr(reinterpret_cast<const void*>(&engine_entry), &self) == 0 || self.dli_fname == nullptr) return nullptr;
    std::string path = self.dli_fname;
    path = path.substr(0, path.rfind('/') + 1) + "vantel_engine-" + level + ".so";
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    using Get = const EngineEntry* (*)();
    const auto get = reinterpret_cast<Get>(dlsym(library, "vantel_engine_entry"));
    const EngineEntry* entry = get ? get() : nullptr;
    if (entry == nullptr || entry->layout != sizeof(EngineEntry) || level != entry->level) return nullptr;
    return entry;
}

const EngineEntry& choose() {
    static const EngineEntry baseline = make_engine_entry("baseline");
    const std::string wanted = spectral_engine::setting("VANTEL_SIMD");
    if (wanted == "baseline") return baseline;
    for (const char* level : {"avx512", "avx2"}) {
        const bool allowed = wanted == level || (wanted != "avx2" && wanted != "avx512");
        if (!allowed || !processor_runs(level)) continue;
        if (const EngineEntry* entry = load(level)) return *entry;
    }
    return baseline;
}

}  // namespace

const EngineEntry& engine_entry() {
    static const EngineEntry& chosen = choose();
    return chosen;
}

}  // namespace welch_binding
