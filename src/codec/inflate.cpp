// Deflated datasets: everything after the file meta group is one raw
// deflate stream. It is inflated once, when the file is loaded, so every
// reader (header table, tag values, exports, pixels) sees the whole dataset.
#include "codec/inflate.h"

#include <zlib.h>

#include <cstring>
#include <memory>

#include "codec/codec.h"
#include "common/error.h"
#include "common/messages.h"

namespace quandor {

namespace {

inline std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

// Where the file meta group (explicit little endian, group 0002) ends, and
// its Transfer Syntax UID.
std::size_t meta_group_end(const std::uint8_t* data, std::size_t size, std::string& syntax) {
    std::size_t pos = size >= 132 && std::memcmp(data + 128, "DICM", 4) == 0 ? 132 : 0;
    while (size - pos >= 8 && le16(data + pos) == 0x0002) {
        const std::uint16_t element = le16(data + pos + 2);
        const char a = static_cast<char>(data[pos + 4]), b = static_cast<char>(data[pos + 5]);
        const bool long_form = (a == 'O' && (b == 'B' || b == 'W' || b == 'D' || b == 'F' || b == 'L' || b == 'V')) ||
                               (a == 'U' && (b == 'N' || b == 'T' || b == 'C' || b == 'R' || b == 'V')) ||
                               (a == 'S' && (b == 'Q' || b == 'V'));
        std::size_t header = 8;
        std::uint64_t length = le16(data + pos + 6);
        if (long_form) {
            if (size - pos < 12) break;
            header = 12;
            length = le32(data + pos + 8);
        }
        if (length > size - pos - header) break;
        if (element == 0x0010) {
            syntax.assign(reinterpret_cast<const char*>(data + pos + header), static_cast<std::size_t>(length));
            while (!syntax.empty() && (syntax.back() == '\0' || syntax.back() == ' ')) syntax.pop_back();
        }
        pos += header + static_cast<std::size_t>(length);
    }
    return pos;
}

}  // namespace

std::uint64_t inflate_limit(std::uint64_t file_size) { return 16 * file_size + (64ull << 20); }

bool inflate_deflated_dataset(DcmFileBytes& bytes, const std::string& path) {
    std::string syntax;
    const std::size_t meta_end = meta_group_end(bytes.data, bytes.size, syntax);
    // Deflated Explicit VR Little Endian and the JPIP-referenced syntaxes
    // that deflate their dataset the same way.
    if (!is_deflated_syntax(syntax)) return false;

    const std::uint64_t limit = inflate_limit(bytes.size);
    std::vector<std::uint8_t> out(bytes.data, bytes.data + meta_end);
    out.resize(meta_end + std::min<std::uint64_t>(limit, std::max<std::uint64_t>(4 * (bytes.size - meta_end), 4096)));
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    // Raw deflate, as the syntax prescribes; some writers add a zlib header,
    // which a second try with header detection reads.
    const bool zlib_header = bytes.size - meta_end >= 2 && (bytes.data[meta_end] & 0x0F) == 8 &&
                             ((bytes.data[meta_end] << 8) | bytes.data[meta_end + 1]) % 31 == 0;
    if (inflateInit2(&zs, zlib_header ? 15 : -15) != Z_OK) throw DcmError(msg::kCannotInflateDicomFile + path, ErrorKind::Format);
    zs.next_in = const_cast<Bytef*>(bytes.data + meta_end);
    std::size_t in_left = bytes.size - meta_end;
    std::size_t produced = meta_end;
    int rc = Z_OK;
    while (rc == Z_OK) {
        if (produced == out.size()) {
            if (out.size() - meta_end >= limit) {
                inflateEnd(&zs);
                throw DcmError(msg::kInflateLimit + path, ErrorKind::Format);
            }
            // Grown geometrically, never beyond the limit.
            out.resize(meta_end + std::min<std::uint64_t>(limit, 2 * (out.size() - meta_end)));
        }
        const std::size_t chunk_in = std::min<std::size_t>(in_left, 1u << 30);
        const std::size_t chunk_out = std::min<std::size_t>(out.size() - produced, 1u << 30);
        zs.avail_in = static_cast<uInt>(chunk_in);
        zs.next_out = out.data() + produced;
        zs.avail_out = static_cast<uInt>(chunk_out);
        rc = inflate(&zs, Z_NO_FLUSH);
        in_left -= chunk_in - zs.avail_in;
        produced += chunk_out - zs.avail_out;
        if (rc == Z_BUF_ERROR && in_left > 0 && zs.avail_out == 0) rc = Z_OK;  // only room was missing
        if (rc == Z_OK && in_left == 0 && zs.avail_out != 0) break;             // input ended early
    }
    inflateEnd(&zs);
    // A damaged or cut stream keeps what it gave, as a truncated file does:
    // the parser reads the elements that are whole.
    // Bytes of a mapped file that shrank while being inflated read as zeros:
    // what they inflated to is not the file's.
    if (!bytes.intact()) throw DcmError(msg::kFileTruncatedWhileRead + path, ErrorKind::Open);
    out.resize(produced);
    out.shrink_to_fit();
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(std::move(out));
    bytes.data = buffer->data();
    bytes.size = buffer->size();
    bytes.storage = std::move(buffer);
    bytes.lost = nullptr;  // the flag belonged to the mapping just released
    bytes.origin = DcmFileOrigin{};
    return true;
}

}  // namespace quandor
