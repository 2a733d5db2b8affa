// Helpers shared by the libFuzzer targets that go through files: one private
// scratch folder per process (in memory where the system offers one), whole
// files written and read back.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace fuzz_support {

inline void check(bool ok) {
    if (!ok) __builtin_trap();
}

inline const std::string& scratch_dir() {
    static const std::string dir = [] {
        std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
        std::string templ = base + "/quandor-fuzz-XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        check(mkdtemp(buf.data()) != nullptr);
        std::string made(buf.data());
        // Removed at exit, whatever files the targets left in it.
        static std::string to_remove;
        to_remove = made;
        std::atexit([] { std::system(("rm -rf '" + to_remove + "'").c_str()); });
        return made;
    }();
    return dir;
}

inline std::string scratch_file(const char* name) { return scratch_dir() + "/" + name; }

inline void write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    check(f != nullptr);
    check(size == 0 || std::fwrite(data, 1, size, f) == size);
    check(std::fclose(f) == 0);
}

inline std::vector<std::uint8_t> read_file(const std::string& path) {
    std::vector<std::uint8_t> out;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    check(f != nullptr);
    std::uint8_t buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
}

}  // namespace fuzz_support
