// Literal transcription of the PackBits rules of RLE Lossless, one byte at a
// time: the reference the fast encoder is checked against (tests and fuzzer).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace rle_reference {

using Bytes = std::vector<std::uint8_t>;

inline Bytes reference_plane(const Bytes& plane) {
    Bytes out;
    const std::size_t P = plane.size();
    std::size_t i = 0;
    while (i < P) {
        if (i + 1 == P) {
            out.push_back(0);
            out.push_back(plane[i]);
            break;
        }
        std::size_t r = 1;
        while (i + r < P && r < 128 && plane[i + r] == plane[i]) ++r;
        if (r >= 3) {
            out.push_back(static_cast<std::uint8_t>(257 - r));
            out.push_back(plane[i]);
            i += r;
            continue;
        }
        std::size_t c = 0;
        for (std::size_t j = i;; ++j) {
            if (j == P - 1) {
                ++c;
                break;
            }
            if (j > i && j + 2 < P && plane[j] == plane[j + 1] && plane[j + 1] == plane[j + 2]) break;
            ++c;
            if (c == 128) break;
        }
        out.push_back(static_cast<std::uint8_t>(c - 1));
        out.insert(out.end(), plane.begin() + i, plane.begin() + i + c);
        i += c;
    }
    if (out.size() % 2) out.push_back(0);
    return out;
}

}  // namespace rle_reference
