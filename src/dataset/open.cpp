// File detection and opening. Files are mapped read-only where possible, so a
// metadata read of a large image touches only the pages it parses.
#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "codec/inflate.h"
#include "dataset/dataset.h"
#include "common/messages.h"

#ifdef _WIN32
#include <fstream>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quandor {

namespace {

bool passes_start_test(const std::uint8_t* p) {
    const std::uint16_t group = static_cast<std::uint16_t>(p[0] | (p[1] << 8));
    const std::uint16_t element = static_cast<std::uint16_t>(p[2] | (p[3] << 8));
    return (group == 0x0002 || group == 0x0008) && element <= 0x0100;
}

#ifndef _WIN32

// Below this size a plain read is cheaper than setting up a mapping.
constexpr std::size_t kMapThreshold = 256 * 1024;

// An open regular file, closed on every path. Anything but a regular file
// (directory, fifo, device, socket) is refused before a read can block.
struct InputFile {
    int fd = -1;
    std::size_t size = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    // `listed_as_regular`: see load_dicom_file. The check costs a second path
    // walk per file, which threads indexing one folder contend on.
    bool open(const std::string& path, bool listed_as_regular = false) {
        struct stat st;
        if (!listed_as_regular && (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) return false;
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return false;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
        size = static_cast<std::size_t>(st.st_size);
        device = static_cast<std::uint64_t>(st.st_dev);
        inode = static_cast<std::uint64_t>(st.st_ino);
        return true;
    }
    // Reads up to n bytes from offset 0; returns the count or -1.
    long long read_prefix(std::uint8_t* out, std::size_t n) const {
        std::size_t got = 0;
        while (got < n) {
            ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(got));
            if (r < 0) {
                if (errno == EINTR) continue;
                return -1;
            }
            if (r == 0) break;
            got += static_cast<std::size_t>(r);
        }
        return static_cast<long long>(got);
    }
    ~InputFile() {
        if (fd >= 0) ::close(fd);
    }
};

// Guarded mappings. A file truncated by another process while it is mapped
// makes reads past its new end raise SIGBUS, which would kill the R session.
// Every live mapping has a slot here; a SIGBUS inside one puts a page of
// zeros over the faulting page and raises the slot's flag, and the read is
// retried on the zeros. The walk checks the flag and the caller gets an
// error naming the file. Faults elsewhere go to the handler that was there
// before (R's own, or the default action).
constexpr int kGuardSlots = 64;

struct GuardSlot {
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};
    std::atomic<bool> used{false};
    std::atomic<bool> lost{false};
};

GuardSlot g_slots[kGuardSlots];
struct sigaction g_previous_sigbus;
std::uintptr_t g_page_size = 4096;

void on_sigbus(int sig, siginfo_t* info, void* context) {
    const auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (GuardSlot& slot : g_slots) {
        const std::uintptr_t begin = slot.begin.load(std::memory_order_acquire);
        if (begin == 0 || addr < begin || addr >= slot.end.load(std::memory_order_acquire)) continue;
        void* page = reinterpret_cast<void*>(addr & ~(g_page_size - 1));
        if (::mmap(page, g_page_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
            slot.lost.store(true, std::memory_order_release);
            return;
        }
        break;
    }
    if (g_previous_sigbus.sa_flags & SA_SIGINFO) {
        if (g_previous_sigbus.sa_sigaction != nullptr) {
            g_previous_sigbus.sa_sigaction(sig, info, context);
            return;
        }
    } else if (g_previous_sigbus.sa_handler != SIG_DFL && g_previous_sigbus.sa_handler != SIG_IGN) {
        g_previous_sigbus.sa_handler(sig);
        return;
    }
    // Default action: the fault recurs on return and takes its usual course.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
}

bool install_sigbus_guard() {
    static std::once_flag once;
    static bool installed = false;
    std::call_once(once, [] {
        const long page = ::sysconf(_SC_PAGESIZE);
        if (page > 0) g_page_size = static_cast<std::uintptr_t>(page);
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = on_sigbus;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        installed = ::sigaction(SIGBUS, &sa, &g_previous_sigbus) == 0;
    });
    return installed;
}

struct Mapping {
    void* addr = MAP_FAILED;
    std::size_t size = 0;
    GuardSlot* slot = nullptr;

    // Claims a slot for [addr, addr + size); false when none is free.
    bool guard() {
        if (!install_sigbus_guard()) return false;
        for (GuardSlot& s : g_slots) {
            bool expected = false;
            if (!s.used.compare_exchange_strong(expected, true)) continue;
            s.lost.store(false, std::memory_order_relaxed);
            const auto begin = reinterpret_cast<std::uintptr_t>(addr);
            s.end.store(begin + size, std::memory_order_release);
            s.begin.store(begin, std::memory_order_release);
            slot = &s;
            return true;
        }
        return false;
    }
    ~Mapping() {
        if (slot != nullptr) {
            slot->begin.store(0, std::memory_order_release);
            slot->end.store(0, std::memory_order_release);
        }
        if (addr != MAP_FAILED) ::munmap(addr, size);
        if (slot != nullptr) slot->used.store(false, std::memory_order_release);
    }
};

#endif

}  // namespace

bool looks_like_dicom(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return false;
    if (size >= 132 && std::memcmp(data + 128, "DICM", 4) == 0) return true;
    return passes_start_test(data);
}

bool check_is_dicom_file(const std::string& path) {
    std::uint8_t head[136];
    std::memset(head, 0, sizeof head);
    long long got;
#ifdef _WIN32
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.read(reinterpret_cast<char*>(head), sizeof head);
    got = in.gcount();
#else
    InputFile in;
    if (!in.open(path)) return false;
    got = in.read_prefix(head, sizeof head);
#endif
    return got >= 0 && looks_like_dicom(head, static_cast<std::size_t>(got));
}

DcmParsedFile parse_dicom_buffer(const std::uint8_t* data, std::size_t size, const std::string& path,
                                 const DcmParseOptions& options) {
    DcmParsedFile file;
    file.path = path;
    if (size <= 7) throw DcmError(msg::kFileTooSmall + path, ErrorKind::Format);
    std::size_t start = 0;
    if (size >= 132 && std::memcmp(data + 128, "DICM", 4) == 0) {
        start = 132;
        file.has_preamble = true;
    } else {
        if (!passes_start_test(data)) {
            throw DcmError(
                msg::kNotDicom + path,
                ErrorKind::Format);
        }
        file.explicit_vr = is_known_vr_code(reinterpret_cast<const char*>(data + 4));
    }
    // Elements take at least 8 bytes each; a modest first reservation saves
    // most regrowth for ordinary headers without trusting the file's size.
    // A reader of a few tags gets about as many records (plus the meta
    // group's and the ones every walk keeps), so it reserves no more: an
    // index reads thousands of files, each reservation made and freed anew.
    std::size_t expected = std::min<std::size_t>((size - start) / 8 + 1, 256);
    if (options.only_tags != nullptr) expected = std::min(expected, options.only_tags->size() + 16);
    file.elements.reserve(expected);
    std::size_t position = start;
    parse_dataset(data, size, position, size, file, options);
    return file;
}

DcmFileBytes load_dicom_file(const std::string& path, bool listed_as_regular) {
    DcmFileBytes bytes;
#ifdef _WIN32
    (void)listed_as_regular;
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw DcmError(msg::kCannotOpenDicomFile + path, ErrorKind::Open);
    std::streamoff end = in.tellg();
    if (end < 0) throw DcmError(msg::kFailedReadingDicomFile + path, ErrorKind::Open);
    const std::size_t size = static_cast<std::size_t>(end);
    if (size <= 7) throw DcmError(msg::kFileTooSmall + path, ErrorKind::Format);
    std::shared_ptr<std::uint8_t[]> buffer(new std::uint8_t[size]);
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(buffer.get()), static_cast<std::streamsize>(size))) {
        throw DcmError(msg::kFailedReadingDicomFile + path, ErrorKind::Open);
    }
#else
    InputFile in;
    if (!in.open(path, listed_as_regular)) throw DcmError(msg::kCannotOpenDicomFile + path, ErrorKind::Open);
    const std::size_t size = in.size;
    if (size <= 7) throw DcmError(msg::kFileTooSmall + path, ErrorKind::Format);
    if (size >= kMapThreshold) {
        auto map = std::make_shared<Mapping>();
        // Only the size fstat showed is mapped, and only under the guard.
        map->addr = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, in.fd, 0);
        if (map->addr != MAP_FAILED) {
            map->size = size;
            if (map->guard()) {
                bytes.data = static_cast<const std::uint8_t*>(map->addr);
                bytes.size = size;
                bytes.lost = &map->slot->lost;
                bytes.origin = DcmFileOrigin{true, in.device, in.inode};
                bytes.storage = std::move(map);
                return bytes;
            }
            ::munmap(map->addr, size);
            map->addr = MAP_FAILED;
        }
        // Mapping impossible (some file systems) or no guard slot free: read.
    }
    // Every byte is overwritten by the read, so no zero fill.
    std::shared_ptr<std::uint8_t[]> buffer(new std::uint8_t[size]);
    if (in.read_prefix(buffer.get(), size) != static_cast<long long>(size)) {
        throw DcmError(msg::kFailedReadingDicomFile + path, ErrorKind::Open);
    }
#endif
    bytes.data = buffer.get();
    bytes.size = size;
    bytes.storage = std::move(buffer);
    return bytes;
}

DcmParsedFile parse_file_bytes(const DcmFileBytes& bytes, const std::string& path, DcmParseOptions options) {
    options.bytes_lost = bytes.lost;
    DcmParsedFile file = parse_dicom_buffer(bytes.data, bytes.size, path, options);
    if (!bytes.intact()) throw DcmError(msg::kFileTruncatedWhileRead + path, ErrorKind::Open);
    return file;
}

DcmParsedFile parse_dicom_file(const std::string& path, const DcmParseOptions& options) {
    DcmFileBytes bytes = load_dicom_file(path);
    inflate_deflated_dataset(bytes, path);
    return parse_file_bytes(bytes, path, options);
}

DcmParsedFile parse_dicom_file(const std::string& path, bool stop_at_pixel_data, std::int32_t max_depth) {
    DcmParseOptions options;
    options.stop_at_pixel_data = stop_at_pixel_data;
    options.max_depth = max_depth;
    return parse_dicom_file(path, options);
}

}  // namespace quandor
