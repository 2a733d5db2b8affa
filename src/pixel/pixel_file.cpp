// Opening a file for pixel reading without copying its native pixel data.
// The dataset is walked by the library's parser in two steps: up to the
// pixel data header, then (past the pixel bytes) to the end, which gives the
// same records and the same last-wins pixel data as one full walk.
#include "pixel/pixel_file.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

#include "dataset/error.h"

#ifdef _WIN32
#include <fstream>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quandor {

namespace {

constexpr std::uint32_t kUndefined = 0xFFFFFFFFu;

#ifndef _WIN32
struct Mapped {
    void* addr = MAP_FAILED;
    std::size_t size = 0;
    ~Mapped() {
        if (addr != MAP_FAILED) ::munmap(addr, size);
    }
};

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};
#endif

// The whole file, mapped read-only where possible, else read once.
std::shared_ptr<void> load(const std::string& path, const std::uint8_t*& data, std::size_t& size) {
#ifdef _WIN32
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw DcmError("Cannot open DICOM file: " + path);
    const std::streamoff end = in.tellg();
    if (end < 0) throw DcmError("Failed reading DICOM file: " + path);
    size = static_cast<std::size_t>(end);
    if (size <= 7) throw DcmError("File is too small to be a valid DICOM file: " + path);
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(size);
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(buffer->data()), static_cast<std::streamsize>(size))) {
        throw DcmError("Failed reading DICOM file: " + path);
    }
    data = buffer->data();
    return buffer;
#else
    // Only regular files: a fifo or device could block or never end.
    struct stat st;
    Descriptor d;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw DcmError("Cannot open DICOM file: " + path);
    d.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (d.fd < 0 || ::fstat(d.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        throw DcmError("Cannot open DICOM file: " + path);
    }
    size = static_cast<std::size_t>(st.st_size);
    if (size <= 7) throw DcmError("File is too small to be a valid DICOM file: " + path);
    auto map = std::make_shared<Mapped>();
    map->addr = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, d.fd, 0);
    if (map->addr != MAP_FAILED) {
        map->size = size;
        data = static_cast<const std::uint8_t*>(map->addr);
        return map;
    }
    // Some file systems cannot map: read it instead.
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(size);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t r = ::pread(d.fd, buffer->data() + got, size - got, static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) throw DcmError("Failed reading DICOM file: " + path);
        got += static_cast<std::size_t>(r);
    }
    data = buffer->data();
    return buffer;
#endif
}

}  // namespace

DcmPixelFile open_pixel_file(const std::string& path) {
    DcmPixelFile out;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    out.storage = load(path, data, size);

    DcmParsedFile& file = out.file;
    file.path = path;
    std::size_t position = 0;
    if (size >= 132 && std::memcmp(data + 128, "DICM", 4) == 0) {
        position = 132;
        file.has_preamble = true;
    } else {
        const std::uint16_t group = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
        const std::uint16_t element = static_cast<std::uint16_t>(data[2] | (data[3] << 8));
        if (!((group == 0x0002 || group == 0x0008) && element <= 0x0100)) {
            throw DcmError("File does not appear to be a valid DICOM file (missing DICM magic or valid initial tag): " +
                           path);
        }
        file.explicit_vr = is_known_vr_code(reinterpret_cast<const char*>(data + 4));
    }

    DcmParseOptions head;
    head.stop_at_pixel_data = true;
    head.max_depth = 1;
    parse_dataset(data, size, position, size, file, head);

    const bool stopped_at_pixels = !file.elements.empty() && file.elements.back().depth == 0 &&
                                   file.elements.back().group == 0x7FE0 && file.elements.back().element == 0x0010;
    DcmParseOptions rest;
    rest.stop_at_pixel_data = false;
    rest.max_depth = 1;
    if (!stopped_at_pixels) {
        // No pixel data at the top level: the walk is complete.
        return out;
    }
    DcmElementRecord& record = file.elements.back();
    if (record.length == kUndefined) {
        // Items as the parser reads them: the first (offset table) is not
        // kept, nor are empty ones; the loop ends at any other tag.
        file.encapsulated = true;
        const bool big = file.big_endian;
        auto u16 = [&](std::size_t at) {
            return static_cast<std::uint16_t>(big ? (data[at] << 8) | data[at + 1] : data[at] | (data[at + 1] << 8));
        };
        bool first = true;
        while (size - position >= 8) {
            const std::uint16_t group = u16(position);
            const std::uint16_t element = u16(position + 2);
            const std::uint32_t length = big ? (static_cast<std::uint32_t>(u16(position + 4)) << 16) | u16(position + 6)
                                             : u16(position + 4) | (static_cast<std::uint32_t>(u16(position + 6)) << 16);
            position += 8;
            if (group != 0xFFFE || element != 0xE000) break;
            const std::uint64_t n = std::min<std::uint64_t>(length, size - position);
            if (!first && n > 0) out.fragments.push_back({data + position, n});
            first = false;
            position += static_cast<std::size_t>(n);
        }
        record.length = static_cast<std::uint32_t>(out.fragments.size());
        record.value = "[Encapsulated Pixel Data]";
        const std::size_t kept = out.fragments.size();
        const std::size_t records = file.elements.size();
        parse_dataset(data, size, position, size, file, rest);
        // A later top-level Pixel Data adds to what was read, as in a full
        // walk, whose fragment count runs on from the first one's.
        for (const auto& f : file.fragments) out.fragments.push_back({f.data(), f.size()});
        for (std::size_t i = records; i < file.elements.size(); ++i) {
            DcmElementRecord& later = file.elements[i];
            if (later.depth == 0 && later.group == 0x7FE0 && later.element == 0x0010 &&
                later.value == "[Encapsulated Pixel Data]") {
                later.length += static_cast<std::uint32_t>(kept);
            }
        }
        out.native = file.pixel_data.data();
        out.native_size = file.pixel_data.size();
        return out;
    }
    // Native pixel data: its bytes stay where they are.
    const std::uint64_t n = std::min<std::uint64_t>(record.length, size - position);
    record.length = static_cast<std::uint32_t>(n);
    out.native = data + position;
    out.native_size = n;
    position += static_cast<std::size_t>(n);
    parse_dataset(data, size, position, size, file, rest);
    if (!file.pixel_data.empty()) {
        // A later top-level Pixel Data replaced the first, as in a full walk.
        out.native = file.pixel_data.data();
        out.native_size = file.pixel_data.size();
    }
    return out;
}

}  // namespace quandor
