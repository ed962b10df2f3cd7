// The kept wisdom: where the file lives, what it is named after, that a file
// FFTW refuses is ignored and replaced, and that a save never leaves half a
// file or a temporary one behind. Its own executable: these tests forget
// FFTW's wisdom, which is process-wide.
#include "fftw_wisdom.hpp"
#include "transform_plan.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using spectral_engine::Fftw;
using spectral_engine::KeptWisdom;

namespace {

// A fresh directory under the system's temporary one, removed afterwards.
struct TemporaryDirectory {
    TemporaryDirectory() {
        std::string pattern = (fs::temp_directory_path() / "vantel-wisdom-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TemporaryDirectory() {
        std::error_code ignored;
        fs::permissions(path, fs::perms::owner_all, ignored);
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

// Sets an environment variable for one test, and restores it.
struct Environment {
    Environment(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old, had_ = true;
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    ~Environment() { had_ ? setenv(name_, old_.c_str(), 1) : unsetenv(name_); }
    const char* name_;
    std::string old_;
    bool had_ = false;
};

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Measures a small plan, so that FFTW's wisdom holds something.
template <typename T>
void measure_something(std::uint64_t n) {
    using Plan = spectral_engine::TransformPlan<T>;
    Plan plan(n, false, Plan::Planning::measure);
    ASSERT_TRUE(plan.measured());
}

template <typename T>
bool fftw_has_wisdom_for(std::uint64_t n) {
    using Plan = spectral_engine::TransformPlan<T>;
    return Plan(n, false, Plan::Planning::wisdom_or_estimate).measured();
}

}  // namespace

TEST(WisdomPath, FollowsTheCacheDirectoryAndNamesFftwThePrecisionAndTheMachine) {
    Environment on("VANTEL_WISDOM", nullptr);
    {
        Environment xdg("XDG_CACHE_HOME", "/somewhere/cache");
        const std::string d = spectral_engine::wisdom_path<double>(), f = spectral_engine::wisdom_path<float>();
        EXPECT_EQ(d.rfind("/somewhere/cache/vantel/fftw-", 0), 0u) << d;
        EXPECT_NE(d.find("-double-"), std::string::npos) << d;
        EXPECT_NE(f.find("-float-"), std::string::npos) << f;
        EXPECT_NE(d.find(Fftw<double>::version()), std::string::npos) << d;
        EXPECT_EQ(d.substr(d.size() - 7), ".wisdom");
        // One machine, one key: only the precision differs.
        EXPECT_EQ(d.substr(d.rfind('-')), f.substr(f.rfind('-')));
    }
    Environment home("HOME", "/home/someone");
    for (const char* xdg : {static_cast<const char*>(nullptr), "", "relative/cache"}) {
        Environment unset("XDG_CACHE_HOME", xdg);
        EXPECT_EQ(spectral_engine::wisdom_path<double>().rfind("/home/someone/.cache/vantel/", 0), 0u)
            << (xdg ? xdg : "(unset)");
    }
}

TEST(WisdomPath, EmptyWhenTurnedOffOrWithoutAnyDirectory) {
    Environment xdg("XDG_CACHE_HOME", "/somewhere/cache");
    for (const char* off : {"off", "OFF", "Off", "0", "false", "False", "no", "NO"}) {
        Environment env("VANTEL_WISDOM", off);
        EXPECT_EQ(spectral_engine::wisdom_path<double>(), "") << off;
    }
    Environment on("VANTEL_WISDOM", "on");
    EXPECT_NE(spectral_engine::wisdom_path<double>(), "");
    Environment no_xdg("XDG_CACHE_HOME", nullptr);
    Environment no_home("HOME", nullptr);
    EXPECT_EQ(spectral_engine::wisdom_path<float>(), "");
}

TEST(KeptWisdom, SavedWisdomIsReadBackByTheNextProcessInBothPrecisions) {
    TemporaryDirectory dir;
    const fs::path d = dir.path / "made" / "here" / "double.wisdom", f = dir.path / "float.wisdom";
    Fftw<double>::forget_wisdom();
    Fftw<float>::forget_wisdom();
    measure_something<double>(96);
    measure_something<float>(96);
    KeptWisdom<double> saving_d(d.string());
    KeptWisdom<float> saving_f(f.string());
    ASSERT_TRUE(saving_d.save());  // its directories made on the way
    ASSERT_TRUE(saving_f.save());
    EXPECT_TRUE(saving_d.save());  // nothing new: the file is left as it is
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), {}), 2);  // made/ and float.wisdom: no temporary file
    EXPECT_EQ(std::distance(fs::directory_iterator(d.parent_path()), {}), 1);

    // "The next process": FFTW without wisdom, then the files read.
    Fftw<double>::forget_wisdom();
    Fftw<float>::forget_wisdom();
    EXPECT_FALSE(fftw_has_wisdom_for<double>(96));
    KeptWisdom<double> loading_d(d.string());
    KeptWisdom<float> loading_f(f.string());
    EXPECT_TRUE(loading_d.load_once());
    EXPECT_TRUE(loading_f.load_once());
    EXPECT_TRUE(fftw_has_wisdom_for<double>(96));
    EXPECT_TRUE(fftw_has_wisdom_for<float>(96));
}

// Files refused, by the checksum line or by FFTW: each is ignored (FFTW
// keeps none of it, and is never handed a damaged body: its importer asserts
// on some damaged numbers, aborting the process) and the next save replaces
// it with wisdom FFTW takes.
TEST(KeptWisdom, ARefusedFileIsIgnoredAndRewritten) {
    Fftw<double>::forget_wisdom();
    Fftw<float>::forget_wisdom();
    measure_something<double>(80);
    measure_something<float>(80);
    const std::string good = Fftw<double>::export_wisdom().get();
    const std::string single = Fftw<float>::export_wisdom().get();
    const std::string file = spectral_engine::wisdom_file_text(good);
    // One hex digit of FFTW's text changed, as a bad sector or an editor might.
    std::string changed = file;
    const std::size_t digit = changed.find_first_of("0123456789abcdef", changed.find('\n') + 1);
    changed[digit] = changed[digit] == '0' ? '1' : '0';
    const struct {
        const char* name;
        std::string text;
    } refused[] = {
        {"corrupt, with a checksum line that holds", spectral_engine::wisdom_file_text("this is not wisdom")},
        {"the other precision's", spectral_engine::wisdom_file_text(single)},
        {"truncated", file.substr(0, file.size() / 2)},
        {"a hex digit changed", changed},
        {"no checksum line (FFTW's text alone)", good},
        {"a checksum line with another length", spectral_engine::wisdom_file_text(good) + " "},
        {"binary", std::string("\0\1\2\377(", 5)},
    };
    for (const auto& c : refused) {
        TemporaryDirectory dir;
        const fs::path p = dir.path / "double.wisdom";
        write(p, c.text);
        Fftw<double>::forget_wisdom();
        KeptWisdom<double> kept(p.string());
        EXPECT_FALSE(kept.load_once()) << c.name;
        EXPECT_FALSE(kept.load_once()) << c.name;  // once only
        EXPECT_FALSE(fftw_has_wisdom_for<double>(80)) << c.name;
        measure_something<double>(80);
        ASSERT_TRUE(kept.save()) << c.name;
        EXPECT_EQ(read(p), spectral_engine::wisdom_file_text(Fftw<double>::export_wisdom().get())) << c.name;
        Fftw<double>::forget_wisdom();
        EXPECT_TRUE(KeptWisdom<double>(p.string()).load_once()) << c.name;
    }
}

TEST(KeptWisdom, MissingOrUnwritableFilesFailQuietly) {
    TemporaryDirectory dir;
    KeptWisdom<double> missing((dir.path / "none.wisdom").string());
    EXPECT_FALSE(missing.load_once());
    KeptWisdom<double> nowhere("");
    EXPECT_FALSE(nowhere.load_once());
    EXPECT_FALSE(nowhere.save());
    if (geteuid() != 0) {  // root writes anywhere
        fs::permissions(dir.path, fs::perms::owner_read | fs::perms::owner_exec);
        measure_something<double>(48);
        EXPECT_FALSE(KeptWisdom<double>((dir.path / "locked.wisdom").string()).save());
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), {}), 0);
    }
}

// A FIFO at the path is not opened for reading (that would wait for a
// writer): the file is ignored, and a save puts a regular file in its place.
TEST(KeptWisdom, AFifoAtThePathNeitherBlocksNorIsRead) {
    TemporaryDirectory dir;
    const fs::path p = dir.path / "double.wisdom";
    ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
    KeptWisdom<double> kept(p.string());
    EXPECT_FALSE(kept.load_once());
    measure_something<double>(60);
    ASSERT_TRUE(kept.save());
    EXPECT_TRUE(fs::is_regular_file(p));
}

// A process killed between writing its temporary file and renaming it leaves
// the file behind: the next save removes those of processes that are gone,
// and leaves those of live ones (they may be about to rename theirs).
TEST(KeptWisdom, ASaveRemovesTemporaryFilesOfDeadProcesses) {
    TemporaryDirectory dir;
    const fs::path p = dir.path / "double.wisdom";
    const pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    const fs::path dead = p.string() + ".tmp-" + std::to_string(child) + "-0";
    const fs::path live = p.string() + ".tmp-" + std::to_string(getpid()) + "-999";
    const fs::path other = dir.path / "other.wisdom.tmp-1-0";
    for (const fs::path& q : {dead, live, other}) write(q, "half a file");
    measure_something<double>(72);
    ASSERT_TRUE(KeptWisdom<double>(p.string()).save());
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(other));  // another file's, not ours to judge
}
