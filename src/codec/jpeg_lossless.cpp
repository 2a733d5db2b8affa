// Lossless JPEG (process 14: Huffman coding of prediction differences),
// which the JPEG libraries shipped by distributions do not decode. The
// decoder reads any of the seven predictors, a point transform, 2 to 16 bits,
// restart intervals and up to four components, interleaved in one scan or
// one scan each. The encoder writes one interleaved scan with an optimal
// Huffman table, optionally with a point transform and restart intervals.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "codec/codec.h"

namespace quandor {

namespace {

// The most frame components the decoder and the encoder accept, which is also the size of the
// per-component arrays.
constexpr int kMaxComponents = 4;
// Codes of up to 9 bits resolve through a 512-entry table; longer codes go through the canonical
// search.
constexpr int kLookBits = 9;

// defined becomes true once a DHT has filled this table id; a scan that names an undefined table
// is refused.
struct Huffman {
    bool defined = false;
    // Fast table: next kLookBits bits -> (code length << 8) | symbol, 0 when
    // the code is longer.
    std::array<std::uint16_t, 1 << kLookBits> fast{};
    // Canonical decoding for longer codes, per length 1..16.
    std::array<std::int32_t, 18> maxcode{};
    // For each length, valptr is the index in symbols of its first symbol, mincode its first code
    // and maxcode its last code, or -1 when it has none. maxcode[17] is a sentinel.
    std::array<std::int32_t, 17> valptr{};
    std::array<std::int32_t, 17> mincode{};
    std::array<std::uint8_t, 256> symbols{};
};

// Assigns canonical codes: within a length they count up, and the next length starts from the code
// after them shifted left. Counts 0,2,1 give 00 and 01 for length 2, then 100 for length 3.
void build_huffman(Huffman& h, const std::uint8_t* counts, const std::uint8_t* symbols, int total) {
    h = Huffman();
    std::copy(symbols, symbols + total, h.symbols.begin());
    int code = 0, k = 0;
    for (int len = 1; len <= 16; ++len) {
        h.valptr[len] = k;
        h.mincode[len] = code;
        code += counts[len - 1];
        k += counts[len - 1];
        h.maxcode[len] = counts[len - 1] ? code - 1 : -1;
        // More codes than a length can hold make the table overfull, and it is refused.
        if (code > (1 << len)) throw DcmCodecError("invalid Huffman table in lossless JPEG");
        code <<= 1;
    }
    h.maxcode[17] = 0x7FFFFFFF;
    // Fill the fast table for codes of at most kLookBits bits.
    code = 0;
    k = 0;
    for (int len = 1; len <= kLookBits; ++len) {
        for (int i = 0; i < counts[len - 1]; ++i, ++k, ++code) {
            const int shift = kLookBits - len;
            for (int fill = 0; fill < (1 << shift); ++fill) {
                // A code of length len fills the 2^(9-len) entries whose top bits are that code;
                // e.g. length-2 code 01 fills entries 128 to 255. Since len is at least 1, an
                // entry of 0 means the code is longer.
                h.fast[static_cast<std::size_t>((code << shift) | fill)] =
                    static_cast<std::uint16_t>((len << 8) | symbols[k]);
            }
        }
        code <<= 1;
    }
    h.defined = true;
}

// Entropy-coded bytes with stuffing removed on the fly. A marker ends the
// data: past it the reader yields zero bits, and the marker is left for the
// restart logic to find.
struct BitReader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos;
    // The buffered bits are aligned to bit 63, and count says how many of them are valid.
    std::uint64_t bits = 0;
    int count = 0;
    bool at_marker = false;

    // Tops the buffer up one byte at a time until it holds more than 56 bits. FF 00 yields FF and
    // skips the stuffed 00. FF followed by any other byte stops at that marker, leaving pos on the
    // FF. A final FF counts as a marker. Zeros are fed after a marker or the end.
    void fill() {
        while (count <= 56) {
            std::uint8_t byte = 0;
            if (!at_marker && pos < size) {
                byte = data[pos];
                if (byte == 0xFF) {
                    const std::uint8_t next = pos + 1 < size ? data[pos + 1] : 0xD9;
                    if (next == 0x00) {
                        pos += 2;
                    } else {
                        at_marker = true;
                        byte = 0;
                    }
                } else {
                    ++pos;
                }
            }
            bits |= static_cast<std::uint64_t>(byte) << (56 - count);
            count += 8;
        }
    }
    // Returns the next n bits without using them; n must be at least 1, which is why get handles 0
    // itself.
    std::uint32_t peek(int n) {
        if (count < n) fill();
        return static_cast<std::uint32_t>(bits >> (64 - n));
    }
    // Does not refill, so callers peek first to make sure the bits are buffered.
    void skip(int n) {
        bits <<= n;
        count -= n;
    }
    std::uint32_t get(int n) {
        if (n == 0) return 0;
        const std::uint32_t v = peek(n);
        skip(n);
        return v;
    }
    // Tries the fast table first. Otherwise each length from 10 to 16 takes that many leading bits
    // as a number; the first length where it is at most maxcode gives symbol index valptr + code -
    // mincode.
    int decode(const Huffman& h) {
        const std::uint16_t e = h.fast[peek(kLookBits)];
        if (e != 0) {
            skip(e >> 8);
            return e & 0xFF;
        }
        const std::uint32_t window = peek(16);
        for (int len = kLookBits + 1; len <= 16; ++len) {
            const std::int32_t code = static_cast<std::int32_t>(window >> (16 - len));
            if (code <= h.maxcode[len]) {
                skip(len);
                return h.symbols[static_cast<std::size_t>(h.valptr[len] + code - h.mincode[len])];
            }
        }
        throw DcmCodecError("invalid Huffman code in lossless JPEG");
    }
    // After a restart interval: drop the partial byte and step over the
    // RSTn marker, wherever the buffered bits have read to.
    void restart() {
        // Bytes buffered but not consumed are discarded with the padding.
        bits = 0;
        count = 0;
        // When fill stopped on an RSTn marker, both its bytes are stepped over. Otherwise the
        // bytes are searched for the next RSTn; if none is found, pos is left near the end.
        if (at_marker && pos + 1 < size && data[pos + 1] >= 0xD0 && data[pos + 1] <= 0xD7) pos += 2;
        else {
            // Look for the marker if the stream padded with more bytes.
            while (pos + 1 < size && !(data[pos] == 0xFF && data[pos + 1] >= 0xD0 && data[pos + 1] <= 0xD7)) ++pos;
            if (pos + 1 < size) pos += 2;
        }
        // Clearing the flag lets fill read the next interval's bytes.
        at_marker = false;
    }
};

// The id from the frame header; scans name their components by this id.
struct Component {
    int id = 0;
};

// One scan: the frame component and DC table of each scan component, the predictor (1..7) and the
// point transform.
struct Scan {
    int count = 0;
    int index[kMaxComponents] = {};  // frame component of each scan component
    int table[kMaxComponents] = {};
    int predictor = 1;
    int point_transform = 0;
};

// Ra is the left neighbour, Rb the one above and Rc the one above-left. Unknown numbers fall back
// to Ra, but both callers only pass 1..7.
inline int predict(int predictor, int ra, int rb, int rc) {
    switch (predictor) {
        case 1: return ra;
        case 2: return rb;
        case 3: return rc;
        case 4: return ra + rb - rc;
        case 5: return ra + ((rb - rc) >> 1);
        case 6: return rb + ((ra - rc) >> 1);
        case 7: return (ra + rb) >> 1;
        default: return ra;
    }
}

// Writes the value little endian; 4-byte samples get zero upper bytes, since values never exceed
// 16 bits.
inline void store(std::uint8_t* p, int bytes, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    if (bytes >= 2) p[1] = static_cast<std::uint8_t>(v >> 8);
    if (bytes == 4) {
        p[2] = 0;
        p[3] = 0;
    }
}

// Decodes one scan's entropy data starting at `pos`; returns where it ended.
std::size_t decode_scan(const std::uint8_t* data, std::size_t size, std::size_t pos, const Scan& scan,
                        const Huffman* tables, int precision, int restart_interval, const DcmFrameLayout& frame_layout,
                        std::uint8_t* out) {
    const std::size_t width = frame_layout.columns, height = frame_layout.rows;
    const int ns = scan.count;
    const int pt = scan.point_transform;
    // Predictions and values work on the point-transformed width. The initial prediction is half
    // its range: 2048 for precision 12 with pt 0, and 16384 for precision 16 with pt 1.
    const int value_bits = precision - pt;
    const std::uint32_t value_mask = value_bits >= 16 ? 0xFFFFu : (1u << value_bits) - 1;
    const int initial = value_bits >= 1 ? 1 << (value_bits - 1) : 0;
    // Two rows of reconstructed values per scan component (before the point
    // transform is undone): the one above and the one being decoded.
    std::vector<int> rows(2 * width * static_cast<std::size_t>(ns));
    int* prev = rows.data();
    int* cur = rows.data() + width * ns;
    // The output pixel stride covers every frame sample, even when this scan carries fewer
    // components; scan.index places each one.
    const std::size_t pixel_stride = static_cast<std::size_t>(frame_layout.samples) * frame_layout.bytes;
    const std::size_t row_stride = width * pixel_stride;
    BitReader br{data, size, pos};
    const Huffman* table_of[kMaxComponents];
    for (int c = 0; c < ns; ++c) table_of[c] = &tables[scan.table[c]];

    // An MCU is one pixel with all of the scan's components. With no restart interval the count
    // never reaches zero.
    std::uint64_t mcus_left = restart_interval > 0 ? static_cast<std::uint64_t>(restart_interval) : UINT64_MAX;
    bool first_row = true;  // of the scan or of a restart interval
    bool first_sample = true;
    for (std::size_t y = 0; y < height; ++y) {
        std::uint8_t* row_out = out + y * row_stride;
        for (std::size_t x = 0; x < width; ++x) {
            // A restart resets the prediction to its initial value, as at the start of the scan.
            if (mcus_left == 0) {
                br.restart();
                mcus_left = static_cast<std::uint64_t>(restart_interval);
                first_row = true;
                first_sample = true;
            }
            --mcus_left;
            for (int c = 0; c < ns; ++c) {
                int pred;
                // The first sample of the scan or interval takes the initial value. The rest of
                // that first row takes the left neighbour, later rows start from the sample above,
                // and everywhere else the scan's predictor applies.
                if (first_sample) {
                    pred = initial;
                } else if (first_row) {
                    pred = x > 0 ? cur[(x - 1) * ns + c] : prev[x * ns + c];
                } else if (x == 0) {
                    pred = prev[c];
                } else {
                    pred = predict(scan.predictor, cur[(x - 1) * ns + c], prev[x * ns + c], prev[(x - 1) * ns + c]);
                }
                // ssss is the bit count of the difference. Category 16 stands for 32768 and
                // carries no extra bits.
                const int ssss = br.decode(*table_of[c]);
                int diff;
                if (ssss == 0) {
                    diff = 0;
                } else if (ssss >= 16) {
                    diff = 32768;
                } else {
                    const int v = static_cast<int>(br.get(ssss));
                    // Extra bits whose top bit is 0 encode a negative difference: with ssss 3, v=2
                    // gives 2-8+1 = -5, while v=5 gives 5.
                    diff = v < (1 << (ssss - 1)) ? v - (1 << ssss) + 1 : v;
                }
                // Reconstruction is modulo 2^16; the value keeps its bits only.
                const int value = static_cast<int>(static_cast<std::uint32_t>(pred + diff) & value_mask);
                cur[x * ns + c] = value;
                // Shifting left by pt restores the magnitude; value 100 with pt 2 is stored as
                // 400.
                store(row_out + x * pixel_stride + static_cast<std::size_t>(scan.index[c]) * frame_layout.bytes, frame_layout.bytes,
                      static_cast<std::uint32_t>(value) << pt);
            }
            first_sample = false;
        }
        first_row = false;
        std::swap(prev, cur);
    }
    // Resume the marker walk at the first marker after the data read.
    std::size_t p = br.pos;
    while (p + 1 < size && !(data[p] == 0xFF && data[p + 1] != 0x00 && !(data[p + 1] >= 0xD0 && data[p + 1] <= 0xD7)))
        ++p;
    return p;
}

}  // namespace

void decode_jpeg_lossless(const std::uint8_t* data, std::size_t size, const DcmFrameLayout& frame_layout, std::uint8_t* out) {
    // The stream must begin with SOI and hold at least 4 bytes.
    if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) throw DcmCodecError("no JPEG start of image");
    Huffman tables[4];
    Component components[kMaxComponents];
    int component_count = 0;
    int precision = 0;
    int restart_interval = 0;
    bool frame_seen = false;
    // Records which frame components some scan has filled, for zeroing those left out after the
    // marker walk.
    bool decoded[kMaxComponents] = {};
    std::size_t pos = 2;
    // The check is written as n > size - pos so it cannot overflow, since pos never exceeds size
    // at this point.
    auto need = [&](std::size_t n) {
        if (n > size - pos) throw DcmCodecError("lossless JPEG stream ends inside a marker segment");
    };
    while (pos < size) {
        need(2);
        if (data[pos] != 0xFF) throw DcmCodecError("lossless JPEG stream: marker expected");
        const std::uint8_t marker = data[pos + 1];
        // FF fill bytes before a marker are skipped one at a time.
        if (marker == 0xFF) {
            ++pos;
            continue;
        }
        pos += 2;
        if (marker == 0xD9) break;                         // end of image
        // RST markers are standalone and have no length field.
        if (marker >= 0xD0 && marker <= 0xD7) continue;    // stray restart marker
        need(2);
        // The length counts its own two bytes, so the payload is length - 2 bytes starting at seg.
        const std::size_t length = (static_cast<std::size_t>(data[pos]) << 8) | data[pos + 1];
        if (length < 2) throw DcmCodecError("lossless JPEG stream: bad segment length");
        need(length);
        const std::uint8_t* seg = data + pos + 2;
        const std::size_t seg_len = length - 2;
        pos += length;
        switch (marker) {
            // SOF3 gives precision, height, width and the component count, followed by three bytes
            // per component.
            case 0xC3: {
                if (frame_seen) throw DcmCodecError("lossless JPEG stream holds two frame headers");
                if (seg_len < 6) throw DcmCodecError("lossless JPEG frame header too short");
                precision = seg[0];
                const std::uint32_t height = (static_cast<std::uint32_t>(seg[1]) << 8) | seg[2];
                const std::uint32_t width = (static_cast<std::uint32_t>(seg[3]) << 8) | seg[4];
                component_count = seg[5];
                if (component_count < 1 || component_count > kMaxComponents || seg_len < 6u + 3u * component_count) {
                    throw DcmCodecError("lossless JPEG frame header: bad component count");
                }
                if (precision < 2 || precision > 16) throw DcmCodecError("lossless JPEG precision outside 2..16");
                // Height 0 would be set later by a DNL marker, which DICOM streams do not use.
                if (width != frame_layout.columns || height != frame_layout.rows || component_count != frame_layout.samples ||
                    precision > 8 * frame_layout.bytes) {
                    throw DcmCodecError(
                        "JPEG stream does not match Rows, Columns, Samples per Pixel and Bits Allocated");
                }
                // The second byte of each component holds its sampling factors, which must both be
                // 1.
                for (int c = 0; c < component_count; ++c) {
                    components[c].id = seg[6 + 3 * c];
                    if (seg[7 + 3 * c] != 0x11) throw DcmCodecError("subsampled lossless JPEG is not supported");
                }
                frame_seen = true;
                break;
            }
            // A DHT segment may hold several tables. Each must be class 0 (DC, the only class
            // lossless JPEG uses), with id 0..3, 16 length counts and then its symbols.
            case 0xC4: {
                std::size_t p = 0;
                while (p < seg_len) {
                    if (seg_len - p < 17) throw DcmCodecError("lossless JPEG Huffman table too short");
                    const int id = seg[p] & 0x0F;
                    if ((seg[p] >> 4) != 0 || id > 3) throw DcmCodecError("lossless JPEG Huffman table: bad class or id");
                    int total = 0;
                    for (int i = 0; i < 16; ++i) total += seg[p + 1 + i];
                    if (total > 256 || seg_len - p - 17 < static_cast<std::size_t>(total)) {
                        throw DcmCodecError("lossless JPEG Huffman table too short");
                    }
                    build_huffman(tables[id], seg + p + 1, seg + p + 17, total);
                    p += 17 + static_cast<std::size_t>(total);
                }
                break;
            }
            // The restart interval counts MCUs, that is pixels; 0 means no restarts.
            case 0xDD:
                if (seg_len < 2) throw DcmCodecError("lossless JPEG restart interval too short");
                restart_interval = (seg[0] << 8) | seg[1];
                break;
            // Each scan component is matched by id to its frame index, with its table from the
            // high nibble. After the components come Ss (the predictor), Se (ignored) and the byte
            // whose low nibble is the point transform.
            case 0xDA: {
                if (!frame_seen) throw DcmCodecError("lossless JPEG scan before its frame header");
                if (seg_len < 1) throw DcmCodecError("lossless JPEG scan header too short");
                Scan scan;
                scan.count = seg[0];
                if (scan.count < 1 || scan.count > component_count || seg_len < 4u + 2u * scan.count) {
                    throw DcmCodecError("lossless JPEG scan header: bad component count");
                }
                for (int c = 0; c < scan.count; ++c) {
                    const int id = seg[1 + 2 * c];
                    int index = -1;
                    for (int k = 0; k < component_count; ++k) {
                        if (components[k].id == id) index = k;
                    }
                    scan.table[c] = seg[2 + 2 * c] >> 4;
                    if (index < 0 || scan.table[c] > 3 || !tables[scan.table[c]].defined) {
                        throw DcmCodecError("lossless JPEG scan names an unknown component or table");
                    }
                    scan.index[c] = index;
                    decoded[index] = true;
                }
                scan.predictor = seg[1 + 2 * scan.count];
                scan.point_transform = seg[3 + 2 * scan.count] & 0x0F;
                if (scan.predictor < 1 || scan.predictor > 7) throw DcmCodecError("lossless JPEG predictor outside 1..7");
                // Keeping pt below the precision leaves decode_scan at least one value bit.
                if (scan.point_transform >= precision) throw DcmCodecError("lossless JPEG point transform too large");
                // The marker walk resumes where the scan's entropy data ended. A component that a
                // later scan carries again is overwritten.
                pos = decode_scan(data, size, pos, scan, tables, precision, restart_interval, frame_layout, out);
                break;
            }
            default:
                // Every other SOFn is refused: C0 to CF except C4 (DHT), C8 and CC.
                if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
                    throw DcmCodecError("not a lossless JPEG (process 14) stream");
                }
                break;  // APPn, COM, DQT and the like carry nothing we need
        }
    }
    if (!frame_seen) throw DcmCodecError("no JPEG frame header found");
    // Components no scan carried read as 0 rather than as whatever memory held.
    for (int c = 0; c < component_count; ++c) {
        if (decoded[c]) continue;
        // Zeroes just this component's bytes in every pixel of the frame.
        const std::size_t stride = static_cast<std::size_t>(frame_layout.samples) * frame_layout.bytes;
        const std::size_t n = static_cast<std::size_t>(frame_layout.rows) * frame_layout.columns;
        for (std::size_t i = 0; i < n; ++i) std::memset(out + i * stride + c * frame_layout.bytes, 0, frame_layout.bytes);
    }
}

namespace {

// Holds pending bits in the low count bits and sends them out MSB first, a byte at a time, with a
// 00 stuffed after every FF. n is at most 16 here.
struct BitWriter {
    std::vector<std::uint8_t>& out;
    std::uint64_t bits = 0;
    int count = 0;
    void put(std::uint32_t value, int n) {
        if (n == 0) return;
        bits = (bits << n) | (value & ((1u << n) - 1));
        count += n;
        while (count >= 8) {
            const std::uint8_t byte = static_cast<std::uint8_t>(bits >> (count - 8));
            out.push_back(byte);
            if (byte == 0xFF) out.push_back(0x00);
            count -= 8;
        }
    }
    void flush() {
        // 0x7F masked to 8-count bits is all ones.
        if (count > 0) put(0x7F, 8 - count);  // pad with one bits
    }
};

// Code lengths limited to 16 bits for the symbols 0..16 with the given
// frequencies (the procedure of the JPEG standard's annex on Huffman tables).
void optimal_lengths(const std::array<std::uint64_t, 17>& freq_in, std::uint8_t counts[16], std::uint8_t symbols[17],
                     int& total) {
    // A reserved symbol 17 of frequency 1 keeps any real code from being all ones and ensures
    // there are at least two nodes. If every difference is 0, symbols 0 and 17 both get length 1,
    // and symbol 0 ends up with the 1-bit code 0.
    std::array<std::uint64_t, 18> freq{};
    for (int i = 0; i < 17; ++i) freq[i] = freq_in[i];
    freq[17] = 1;  // reserved: no code of all ones
    std::array<int, 18> size{}, others{};
    others.fill(-1);
    for (;;) {
        int v1 = -1, v2 = -1;
        for (int i = 0; i < 18; ++i) {
            if (freq[i] == 0) continue;
            // v1 is the lowest non-zero frequency and v2 the next; ties go to the higher index.
            // Their merge is stored in v1.
            if (v1 < 0 || freq[i] <= freq[v1]) v1 = i;
        }
        for (int i = 0; i < 18; ++i) {
            if (freq[i] == 0 || i == v1) continue;
            if (v2 < 0 || freq[i] <= freq[v2]) v2 = i;
        }
        if (v2 < 0) break;
        freq[v1] += freq[v2];
        freq[v2] = 0;
        // Every symbol in each merged chain gains one bit of length. The chains are linked through
        // `others`, and v2's chain is hung onto the end of v1's.
        for (++size[v1]; others[v1] >= 0; ++size[v1]) v1 = others[v1];
        others[v1] = v2;
        for (++size[v2]; others[v2] >= 0; ++size[v2]) v2 = others[v2];
    }
    std::array<int, 40> bits{};
    for (int i = 0; i < 18; ++i)
        if (size[i]) ++bits[size[i]];
    // Lengths over 16 are shortened: two symbols leave length i, one of them moves up to i-1, and
    // a shorter leaf at j is split into two leaves at j+1, so the code stays complete.
    for (int i = 39; i > 16; --i) {
        while (bits[i] > 0) {
            int j = i - 2;
            while (bits[j] == 0) --j;
            bits[i] -= 2;
            ++bits[i - 1];
            bits[j + 1] += 2;
            --bits[j];
        }
    }
    int i = 16;
    while (bits[i] == 0) --i;
    // The reserved symbol is taken from the longest length still in use.
    --bits[i];  // drop the reserved symbol
    total = 0;
    for (int len = 1; len <= 16; ++len) counts[len - 1] = static_cast<std::uint8_t>(bits[len]);
    // Symbols are listed by increasing length, in symbol order within a length, leaving out unused
    // ones and the reserved 17.
    for (int len = 1; len <= 39; ++len) {
        for (int s = 0; s < 17; ++s) {
            if (size[s] == len && freq_in[s] > 0) symbols[total++] = static_cast<std::uint8_t>(s);
        }
    }
}

// The bit length of |diff|, e.g. 3 for -5. Both 32768 and -32768 fall into category 16.
inline int ssss_of(int diff) {
    if (diff == 0) return 0;
    if (diff == 32768 || diff == -32768) return 16;
    unsigned a = static_cast<unsigned>(diff < 0 ? -diff : diff);
    int n = 0;
    while (a) {
        ++n;
        a >>= 1;
    }
    return n;
}

// Reads a 1- or 2-byte little-endian sample.
inline std::uint32_t load(const std::uint8_t* p, int bytes) {
    return bytes == 1 ? p[0] : static_cast<std::uint32_t>(p[0] | (p[1] << 8));
}

}  // namespace

std::vector<std::uint8_t> encode_jpeg_lossless(const std::uint8_t* frame, const DcmFrameLayout& frame_layout, int predictor,
                                               int point_transform, int restart_rows) {
    if (frame_layout.bytes > 2 || frame_layout.samples > kMaxComponents || frame_layout.rows > 65535 || frame_layout.columns > 65535) {
        throw DcmCodecError("lossless JPEG holds at most 16-bit samples, 4 samples per pixel and 65535 rows and columns");
    }
    const std::size_t width = frame_layout.columns, height = frame_layout.rows;
    const int ns = frame_layout.samples;
    // Precision: Bits Stored, or wider when samples use higher bits, so
    // that every stored bit survives.
    std::uint32_t used = 0;
    const std::size_t n = width * height * static_cast<std::size_t>(ns);
    for (std::size_t i = 0; i < n; ++i) used |= load(frame + i * frame_layout.bytes, frame_layout.bytes);
    // The precision starts from Bits Stored clamped to 2..8*bytes and is widened while any sample
    // uses a higher bit. Samples are masked to it and then shifted right by the point transform,
    // which is clamped to 0..precision-1.
    int precision = std::max(2, std::min(frame_layout.bits_stored, 8 * frame_layout.bytes));
    while (precision < 8 * frame_layout.bytes && (used >> precision) != 0) ++precision;
    const std::uint32_t mask = precision == 16 ? 0xFFFFu : (1u << precision) - 1;
    const int pt = std::max(0, std::min(point_transform, precision - 1));
    // Without restarts the whole image is a single interval.
    const std::size_t interval_rows = restart_rows > 0 ? static_cast<std::size_t>(restart_rows) : height;

    // Differences, computed once: pass one counts them, pass two writes them.
    std::vector<std::int32_t> diffs(n);
    std::array<std::uint64_t, 17> freq{};
    auto sample = [&](std::size_t x, std::size_t y, int c) {
        return static_cast<int>((load(frame + ((y * width + x) * ns + c) * frame_layout.bytes, frame_layout.bytes) & mask) >> pt);
    };
    for (std::size_t y = 0; y < height; ++y) {
        // Each restart interval starts over as the scan does.
        const bool first_row = y % interval_rows == 0;
        for (std::size_t x = 0; x < width; ++x) {
            for (int c = 0; c < ns; ++c) {
                int pred;
                // This initial value matches the decoder's 1 << (value_bits - 1).
                if (x == 0 && first_row) pred = 1 << (precision - pt - 1);
                else if (first_row) pred = sample(x - 1, y, c);
                else if (x == 0) pred = sample(x, y - 1, c);
                else pred = predict(predictor, sample(x - 1, y, c), sample(x, y - 1, c), sample(x - 1, y - 1, c));
                // Differences are taken modulo 2^16 into -32767..32768.
                int d = static_cast<std::int16_t>(static_cast<std::uint16_t>(sample(x, y, c) - pred));
                // A sample of 0 under a prediction of 32768 gives -32768. It is stored as 32768 so
                // that category 16 always means +32768, which is what the decoder rebuilds.
                if (d == -32768) d = 32768;
                diffs[(y * width + x) * ns + c] = d;
                // Counts each category, for building the optimal table.
                ++freq[ssss_of(d)];
            }
        }
    }
    std::uint8_t counts[16];
    std::uint8_t symbols[17];
    int total = 0;
    optimal_lengths(freq, counts, symbols, total);
    // Canonical codes from the lengths.
    std::array<std::uint32_t, 17> code_of{};
    std::array<int, 17> length_of{};
    {
        std::uint32_t code = 0;
        int k = 0;
        // Uses the same canonical assignment as build_huffman, so the decoder sees exactly these
        // codes.
        for (int len = 1; len <= 16; ++len) {
            for (int i = 0; i < counts[len - 1]; ++i, ++k) {
                code_of[symbols[k]] = code++;
                length_of[symbols[k]] = len;
            }
            code <<= 1;
        }
    }

    std::vector<std::uint8_t> out;
    out.reserve(n * frame_layout.bytes / 2 + 1024);
    // Marker segment fields are big endian.
    auto put16 = [&](int v) {
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    };
    out.insert(out.end(), {0xFF, 0xD8});
    // SOF3 with length 8+3*ns. Components get ids 1..ns, sampling 1x1 and table 0.
    out.insert(out.end(), {0xFF, 0xC3});
    put16(8 + 3 * ns);
    out.push_back(static_cast<std::uint8_t>(precision));
    put16(static_cast<int>(height));
    put16(static_cast<int>(width));
    out.push_back(static_cast<std::uint8_t>(ns));
    for (int c = 0; c < ns; ++c) out.insert(out.end(), {static_cast<std::uint8_t>(c + 1), 0x11, 0x00});
    out.insert(out.end(), {0xFF, 0xC4});
    // A single DC table with id 0 and the optimal lengths.
    put16(2 + 17 + total);
    out.push_back(0x00);
    out.insert(out.end(), counts, counts + 16);
    out.insert(out.end(), symbols, symbols + total);
    if (restart_rows > 0) {
        const std::size_t interval = interval_rows * width;
        // A restart interval counts MCUs and must fit in 16 bits; width 512 with restart_rows 128
        // gives 65536 and is refused.
        if (interval > 0xFFFF) throw DcmCodecError("restart interval too long for lossless JPEG");
        out.insert(out.end(), {0xFF, 0xDD, 0x00, 0x04});
        put16(static_cast<int>(interval));
    }
    // SOS with length 6+2*ns. Every component uses table 0, Ss holds the predictor, Se is 0 and
    // the last byte holds the point transform.
    out.insert(out.end(), {0xFF, 0xDA});
    put16(6 + 2 * ns);
    out.push_back(static_cast<std::uint8_t>(ns));
    for (int c = 0; c < ns; ++c) out.insert(out.end(), {static_cast<std::uint8_t>(c + 1), 0x00});
    out.insert(out.end(), {static_cast<std::uint8_t>(predictor), 0x00, static_cast<std::uint8_t>(pt)});
    BitWriter bw{out};
    const std::size_t per_interval = interval_rows * width * static_cast<std::size_t>(ns);
    for (std::size_t i = 0; i < diffs.size(); ++i) {
        // Each interval boundary pads to a byte and writes the next RST marker, cycling D0 to D7
        // and starting at D0.
        if (i > 0 && i % per_interval == 0) {
            bw.flush();
            out.insert(out.end(), {0xFF, static_cast<std::uint8_t>(0xD0 + (i / per_interval - 1) % 8)});
        }
        const std::int32_t d = diffs[i];
        const int s = ssss_of(d);
        bw.put(code_of[s], length_of[s]);
        // A negative d is sent as d + 2^s - 1, e.g. -5 with s=3 as 2, which the decoder reverses.
        // Category 16 sends no extra bits.
        if (s > 0 && s < 16) bw.put(static_cast<std::uint32_t>(d < 0 ? d + (1 << s) - 1 : d), s);
    }
    // The last partial byte is padded before EOI.
    bw.flush();
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
}

}  // namespace quandor
