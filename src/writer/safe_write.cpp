// Replacing a file only once its new content is completely on disk. The
// output may be the very file the data was read from, so a failed write
// must never leave it truncated.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "dataset/error.h"
#include "writer/writer_internal.h"

namespace quandor {

namespace {

[[noreturn]] void cannot_open(const std::string& output_path) {
    throw DcmError("Cannot open output path for writing DICOM: " + output_path);
}

std::uint64_t mix(std::uint64_t x) {  // splitmix64 finaliser
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// A short hidden name in the folder of `target` (a name derived from the
// output's own could exceed the file-name limit); creation is exclusive, so
// a clash only costs another attempt.
std::string temporary_name(const std::string& target, unsigned attempt) {
    static std::uint64_t counter = 0;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::uint64_t x = mix(static_cast<std::uint64_t>(now) ^ (++counter << 32) ^ attempt ^
                          reinterpret_cast<std::uintptr_t>(&target));
#ifdef _WIN32
    const std::size_t slash = target.find_last_of("/\\");
#else
    const std::size_t slash = target.find_last_of('/');
#endif
    std::string name = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    name += ".quandor-";
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 12; ++i, x >>= 4) name += digits[x & 0xF];
    name += ".tmp";
    return name;
}

bool write_all(std::FILE* f, const std::vector<ByteSpan>& spans) {
    for (const ByteSpan& s : spans) {
        if (s.size > 0 && std::fwrite(s.data, 1, s.size, f) != s.size) return false;
    }
    return std::fflush(f) == 0 && !std::ferror(f);
}

// Writes to something that is not a regular file (a device or a pipe):
// there is nothing to replace and no rename is possible.
bool write_in_place(const std::vector<ByteSpan>& spans, const std::string& output_path) {
    std::FILE* f = std::fopen(output_path.c_str(), "wb");
    if (!f) cannot_open(output_path);
    const bool ok = write_all(f, spans);
    return std::fclose(f) == 0 && ok;
}

#ifdef _WIN32

std::FILE* create_exclusive(const std::string& name) { return std::fopen(name.c_str(), "wbx"); }

bool replace_file(const std::string& from, const std::string& to) {
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

#else

std::FILE* create_exclusive(const std::string& name, mode_t mode) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, "wb");
    if (!f) {
        const int saved = errno;
        ::close(fd);
        ::unlink(name.c_str());
        errno = saved;
    }
    return f;
}

bool replace_file(const std::string& from, const std::string& to) { return std::rename(from.c_str(), to.c_str()) == 0; }

#endif

}  // namespace

bool write_spans_safely(const std::vector<ByteSpan>& spans, const std::string& output_path) {
    if (output_path.empty()) cannot_open(output_path);

    std::string target = output_path;
#ifdef _WIN32
    // An existing output must be writable, as it would be for a plain overwrite.
    if (std::FILE* probe = std::fopen(output_path.c_str(), "rb")) {
        std::fclose(probe);
        std::FILE* writable = std::fopen(output_path.c_str(), "r+b");
        if (!writable) cannot_open(output_path);
        std::fclose(writable);
    }
#else
    mode_t mode = 0666;  // narrowed by the umask for new files
    bool existed = false;
    struct stat st;
    if (::stat(output_path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) cannot_open(output_path);
        if (!S_ISREG(st.st_mode)) return write_in_place(spans, output_path);
        std::FILE* writable = std::fopen(output_path.c_str(), "r+b");
        if (!writable) cannot_open(output_path);
        std::fclose(writable);
        // Replace what a link points to, not the link, and keep the file's permissions.
        char resolved[PATH_MAX];
        if (::realpath(output_path.c_str(), resolved) != nullptr) target = resolved;
        mode = st.st_mode & 07777;
        existed = true;
    }
#endif

    std::string temp;
    std::FILE* f = nullptr;
    for (unsigned attempt = 0; attempt < 32 && f == nullptr; ++attempt) {
        temp = temporary_name(target, attempt);
#ifdef _WIN32
        f = create_exclusive(temp);
#else
        f = create_exclusive(temp, mode);
        if (f && existed) {
            // The replacement keeps the old file's mode, and its owner where
            // that is allowed (otherwise the writer owns it, as after a copy).
            if (::fchown(::fileno(f), st.st_uid, st.st_gid) != 0) errno = 0;
            (void)::fchmod(::fileno(f), mode);
        }
#endif
        if (!f && errno != EEXIST) break;
    }
    if (!f) cannot_open(output_path);

    bool ok = write_all(f, spans);
    if (std::fclose(f) != 0) ok = false;
    if (ok) ok = replace_file(temp, target);
    if (!ok) std::remove(temp.c_str());
    return ok;
}

}  // namespace quandor
