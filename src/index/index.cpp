// One file's header into one table row. Only top-level elements fill cells:
// a nested copy of an element (in a referenced-image sequence, say) describes
// another object, not this file.
#include "index/index.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "charset/charset.h"
#include "dataset/dataset.h"
#include "dataset/depths.h"
#include "dictionary/dictionary.h"
#include "dictionary/query.h"
#include "common/messages.h"


namespace quandor {

namespace {

constexpr const char* kDefaultKeywords[] = {
    "PatientID", "PatientName", "PatientBirthDate", "PatientSex", "StudyInstanceUID", "StudyDate", "StudyTime",
    "StudyDescription", "AccessionNumber", "SeriesInstanceUID", "SeriesNumber", "SeriesDescription", "Modality",
    "BodyPartExamined", "SOPClassUID", "SOPInstanceUID", "InstanceNumber", "AcquisitionNumber", "Rows",
    "Columns", "NumberOfFrames", "BitsAllocated", "SamplesPerPixel", "PhotometricInterpretation",
    "ImagePositionPatient", "ImageOrientationPatient", "PixelSpacing", "SliceThickness", "SliceLocation",
    "RescaleSlope", "RescaleIntercept", "Manufacturer", "ManufacturerModelName"};

inline bool vr_is(const char* vr, const char* code) { return vr[0] == code[0] && vr[1] == code[1] && vr[2] == '\0'; }

IndexType type_for(const DcmDictEntry& entry) {
    if (std::strcmp(entry.vm, "1") != 0) return IndexType::Text;
    const char* vr = entry.vr;
    if (vr_is(vr, "US") || vr_is(vr, "SS") || vr_is(vr, "xs") || vr_is(vr, "SL") || vr_is(vr, "IS")) {
        return IndexType::Integer;
    }
    if (vr_is(vr, "UL") || vr_is(vr, "FL") || vr_is(vr, "FD") || vr_is(vr, "DS")) return IndexType::Real;
    if (vr_is(vr, "DA")) return IndexType::Date;
    return IndexType::Text;
}

inline std::uint32_t tag_key(std::uint16_t group, std::uint16_t element) {
    return (std::uint32_t(group) << 16) | element;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\0')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
    return s;
}

// A decimal text (IS, DS) as a double, locale-independent; the whole text
// must be one number.
bool parse_decimal(std::string_view text, double& out) {
    text = trim(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    const char* end = text.data() + text.size();
    auto res = std::from_chars(text.data(), end, out);
    return res.ec == std::errc() && res.ptr == end && std::isfinite(out);
}

// The single value of a binary number element, in the file's byte order.
bool binary_number(const DcmElementRecord& rec, bool big, double& out) {
    const std::vector<std::uint8_t>& b = rec.raw_value;
    auto load = [&](std::size_t width) {
        std::uint64_t v = 0;
        for (std::size_t k = 0; k < width; ++k) v |= std::uint64_t(b[big ? width - 1 - k : k]) << (8 * k);
        return v;
    };
    const std::string& vr = rec.vr;
    if (!vr_is_number_text(vr)) return false;
    const std::size_t width = vr_swap_width(vr);
    if (b.size() != width || rec.length != width) return false;  // several values, or not kept
    const std::uint64_t v = load(width);
    if (vr == "US") out = static_cast<double>(static_cast<std::uint16_t>(v));
    else if (vr == "SS") out = static_cast<double>(static_cast<std::int16_t>(static_cast<std::uint16_t>(v)));
    else if (vr == "UL") out = static_cast<double>(static_cast<std::uint32_t>(v));
    else if (vr == "SL") out = static_cast<double>(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
    else if (vr == "FL") {
        float f;
        const std::uint32_t u = static_cast<std::uint32_t>(v);
        std::memcpy(&f, &u, 4);
        out = f;
    } else {
        std::memcpy(&out, &v, 8);
    }
    return true;
}

}  // namespace

bool parse_da_days(std::string_view text, double& days) {
    text = trim(text);
    int y, m, d;
    auto digits = [&](std::size_t at, std::size_t n, int& v) {
        v = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const char c = text[at + k];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        return true;
    };
    if (text.size() == 8) {
        if (!digits(0, 4, y) || !digits(4, 2, m) || !digits(6, 2, d)) return false;
    } else if (text.size() == 10 && text[4] == '.' && text[7] == '.') {
        if (!digits(0, 4, y) || !digits(5, 2, m) || !digits(8, 2, d)) return false;
    } else {
        return false;
    }
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (m < 1 || m > 12 || d < 1 || d > kDays[m - 1] + (m == 2 && leap ? 1 : 0)) return false;
    // Days from the civil date (proleptic Gregorian), counted from 1970-01-01.
    const int yy = y - (m <= 2 ? 1 : 0);
    const int era = yy / 400;
    const int yoe = yy - era * 400;
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    days = static_cast<double>(era * 146097 + doe - 719468);
    return true;
}

bool index_column_for(const std::string& request, IndexColumn& column) {
    std::uint16_t group = 0, element = 0;
    if (!resolve_tag_text(request, group, element)) return false;
    const DcmDictEntry* entry = lookup_dict_tag(group, element);
    column.group = group;
    column.element = element;
    // Repeating-group entries match many tags: their keyword would not say which.
    const bool exact = entry != nullptr && entry->group == group && entry->element == element;
    column.name = exact && entry->keyword[0] != '\0' ? entry->keyword : format_tag(group, element);
    column.type = exact ? type_for(*entry) : IndexType::Text;
    return true;
}

std::vector<IndexColumn> default_index_columns() {
    std::vector<IndexColumn> out;
    IndexColumn ts;
    ts.name = "transfer_syntax";
    ts.group = 0x0002;
    ts.element = 0x0010;
    out.push_back(ts);
    for (const char* keyword : kDefaultKeywords) {
        IndexColumn c;
        if (index_column_for(keyword, c)) out.push_back(std::move(c));
    }
    return out;
}

IndexTable::IndexTable(std::vector<std::string> files, std::vector<IndexColumn> columns, bool raw_text)
    : files_(std::move(files)), columns_(std::move(columns)), raw_text_(raw_text) {
    slot_.resize(columns_.size());
    for (std::size_t c = 0; c < columns_.size(); ++c) {
        const bool text = columns_[c].type == IndexType::Text;
        slot_[c] = text ? text_count_++ : number_count_++;
        (text ? text_columns_ : number_columns_).push_back(c);
        by_tag_.emplace_back(tag_key(columns_[c].group, columns_[c].element), c);
    }
    std::sort(by_tag_.begin(), by_tag_.end());
    // The parser builds records only for the columns and Specific Character
    // Set (which decodes their texts): most of a header is skipped unread.
    for (const auto& entry : by_tag_) wanted_.push_back(entry.first);
    wanted_.push_back(tag_key(0x0008, 0x0005));
    std::sort(wanted_.begin(), wanted_.end());
    wanted_.erase(std::unique(wanted_.begin(), wanted_.end()), wanted_.end());
    const std::size_t n = files_.size();
    status_.assign(n, IndexStatus::Pending);
    sizes_.assign(n, std::numeric_limits<double>::quiet_NaN());
    read_.reset(new std::atomic<bool>[n]);
    for (std::size_t i = 0; i < n; ++i) read_[i].store(false, std::memory_order_relaxed);
    blocks_.reset(new std::atomic<Block*>[block_count()]);
    for (std::size_t b = 0; b < block_count(); ++b) blocks_[b].store(nullptr, std::memory_order_relaxed);
}

IndexTable::~IndexTable() {
    if (!blocks_) return;  // moved from
    for (std::size_t b = 0; b < block_count(); ++b) delete blocks_[b].load(std::memory_order_acquire);
}

IndexTable::Block& IndexTable::block_to_write(std::size_t i) {
    std::atomic<Block*>& slot = blocks_[i / kBlockRows];
    Block* made = slot.load(std::memory_order_acquire);
    if (made != nullptr) return *made;
    std::unique_ptr<Block> fresh(new Block());
    fresh->numbers.assign(kBlockRows * number_count_, 0.0);
    fresh->present.assign(kBlockRows * number_count_, 0);
    // Another thread may have made it meanwhile: then its block is used.
    if (slot.compare_exchange_strong(made, fresh.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
        return *fresh.release();
    }
    return *made;
}

const IndexTable::Row& IndexTable::row(std::size_t i) const {
    static const Row none;
    const Block* b = block(i);
    return b ? b->rows[i % kBlockRows] : none;
}

void IndexTable::release(std::size_t begin, std::size_t end) {
    end = std::min(end, files_.size());
    for (std::size_t i = begin; i < end; ++i) std::string().swap(files_[i]);
    // Blocks whose files all lie before `end` and were not freed before; one
    // holding a failure is kept for its message.
    for (std::size_t b = begin / kBlockRows; (b + 1) * kBlockRows <= end; ++b) {
        const std::size_t first = b * kBlockRows;
        bool failure = false;
        for (std::size_t i = first; i < first + kBlockRows && !failure; ++i) failure = status_[i] == IndexStatus::Failed;
        if (!failure) delete blocks_[b].exchange(nullptr, std::memory_order_acq_rel);
    }
    // The rest (blocks not yet complete, or kept) lose their indexed rows'
    // texts one by one.
    for (std::size_t i = begin; i < end; ++i) {
        Block* b = blocks_[i / kBlockRows].load(std::memory_order_acquire);
        if (b == nullptr || status_[i] != IndexStatus::Indexed) continue;
        Row& row = b->rows[i % kBlockRows];
        std::string().swap(row.text);
        std::vector<std::uint32_t>().swap(row.bounds);
        std::string().swap(row.stop_reason);
    }
}

std::size_t IndexTable::read_through(std::size_t from) const {
    while (from < files_.size() && read_[from].load(std::memory_order_acquire)) ++from;
    return from;
}

bool IndexTable::text(std::size_t i, std::size_t column, std::string_view& out) const {
    const Row& row = this->row(i);
    const std::size_t s = slot_[column];
    if (row.bounds.size() < 2 * (s + 1) || row.bounds[2 * s] == kMissing) return false;
    out = std::string_view(row.text).substr(row.bounds[2 * s], row.bounds[2 * s + 1] - row.bounds[2 * s]);
    return true;
}

bool IndexTable::number(std::size_t i, std::size_t column, double& out) const {
    const Block* b = block(i);
    const std::size_t at = (i % kBlockRows) * number_count_ + slot_[column];
    if (b == nullptr || !b->present[at]) return false;
    out = b->numbers[at];
    return true;
}

void IndexTable::index_file(std::size_t i) {
    const std::string& path = files_[i];
    Block& block = block_to_write(i);
    Row& row = block.rows[i % kBlockRows];
    double* numbers = block.numbers.data() + (i % kBlockRows) * number_count_;
    std::uint8_t* present = block.present.data() + (i % kBlockRows) * number_count_;
    // Whichever way the row ends, it is published once complete.
    struct Publish {
        std::atomic<bool>& flag;
        ~Publish() { flag.store(true, std::memory_order_release); }
    } publish{read_[i]};
    try {
        // Files from 256 kB up are mapped: the parse touches only the header's
        // pages, and it stops at the pixel data.
        DcmFileBytes bytes;
        try {
            bytes = load_dicom_file(path, true);
        } catch (const DcmError& e) {
            // Under 8 bytes nothing can be DICOM: not a failure, just not ours.
            if (std::strncmp(e.what(), msg::kFileTooSmall, std::strlen(msg::kFileTooSmall)) == 0) {
                status_[i] = IndexStatus::NotDicom;
                return;
            }
            throw;
        }
        sizes_[i] = static_cast<double>(bytes.size);
        if (!looks_like_dicom(bytes.data, bytes.size)) {
            status_[i] = IndexStatus::NotDicom;
            return;
        }
        DcmParseOptions options;
        options.stop_at_pixel_data = true;
        options.max_depth = kIndexDepth;
        options.only_tags = &wanted_;
        options.names = false;
        options.raw_value_limit = 8;  // the bytes of single binary numbers (binary_number)
        // Through parse_file_bytes: a file cut while mapped fails as such,
        // never indexed from the zero pages it then reads as.
        const DcmParsedFile parsed = parse_file_bytes(bytes, path, options);
        if (!parsed.complete) {
            row.stop_reason = parsed.stop_reason.empty() ? "stopped early" : parsed.stop_reason;
            row.stop_offset = static_cast<double>(parsed.stop_offset);
        }

        TextDecoder decoder = raw_text_ ? TextDecoder() : TextDecoder::for_file(parsed);
        row.bounds.assign(2 * text_count_, kMissing);
        std::string scratch;
        for (const DcmElementRecord& rec : parsed.elements) {
            if (rec.depth != 0) continue;
            const std::uint32_t key = tag_key(rec.group, rec.element);
            auto it = std::lower_bound(by_tag_.begin(), by_tag_.end(), std::make_pair(key, std::size_t(0)));
            for (; it != by_tag_.end() && it->first == key; ++it) {
                const std::size_t c = it->second;
                const std::size_t s = slot_[c];
                if (columns_[c].type == IndexType::Text) {
                    if (row.bounds[2 * s] != kMissing) continue;  // the first occurrence wins
                    const std::size_t begin = row.text.size();
                    if (raw_text_) {
                        row.text += rec.value;
                    } else {
                        decoder.append_utf8(row.text, rec.vr, rec.value);
                    }
                    // Cells become strings cut at the first NUL, as the header
                    // table's values are.
                    const std::size_t nul = row.text.find('\0', begin);
                    if (nul != std::string::npos) row.text.resize(nul);
                    row.bounds[2 * s] = static_cast<std::uint32_t>(begin);
                    row.bounds[2 * s + 1] = static_cast<std::uint32_t>(row.text.size());
                } else {
                    if (present[s]) continue;
                    double v = 0;
                    bool ok;
                    if (columns_[c].type == IndexType::Date) {
                        ok = parse_da_days(rec.value, v);
                    } else if (vr_is_number_text(rec.vr)) {
                        ok = binary_number(rec, parsed.big_endian && rec.group != 0x0002, v);
                    } else {
                        ok = rec.value.find('\\') == std::string::npos && parse_decimal(rec.value, v);
                    }
                    if (ok && columns_[c].type == IndexType::Integer) {
                        // R's integers: NA is -2^31, so the range is symmetric.
                        ok = v == std::floor(v) && std::fabs(v) <= 2147483647.0;
                    }
                    if (ok) {
                        numbers[s] = v;
                        present[s] = 1;
                    }
                }
            }
        }
        status_[i] = IndexStatus::Indexed;
    } catch (const DcmError& e) {
        row.bounds.clear();
        row.text = e.what();
        row.failure_kind = e.kind;
        status_[i] = IndexStatus::Failed;
    }
}

// ------------------------------------------------------------ packed parts
//
// Parts travel between R sessions, so they are kept small: a path stores
// only what differs from the previous path, and a cell equal to the cell
// above it (files sorted by path share patient, study and series) is one
// bit of its row's bitmap. Numbers are little endian; lengths are base-128
// varints.

namespace {

constexpr char kPartMagic[4] = {'Q', 'I', 'D', 'X'};
constexpr char kPathsMagic[4] = {'Q', 'P', 'T', 'H'};
constexpr std::uint32_t kPackVersion = 3;

// An indexed file's cells (text columns, then number columns) follow a
// bitmap with one bit per cell, set where the cell equals the one above
// (both missing, or both the same value; before the first file every cell
// counts as missing); each other cell is a code: missing, or a value. A text value is its length
// + 2 after the bytes it shares with the cell above, then how many it
// shares, then the rest (UIDs and positions of a series share most of their
// text); a number is 8 bytes of a double, or a whole number as a zigzag
// varint. The part crosses a socket, where every byte costs. (Code 1 is
// unused.)
constexpr std::uint8_t kCellMissing = 0;
constexpr std::uint8_t kCellValue = 2;
constexpr std::uint8_t kCellWhole = 3;

// Whole numbers a double holds exactly, but not -0 (its sign would be lost).
constexpr double kWholeLimit = 9007199254740992.0;  // 2^53
bool is_whole(double v) {
    return v > -kWholeLimit && v < kWholeLimit && v == static_cast<double>(static_cast<std::int64_t>(v)) &&
           !(v == 0 && std::signbit(v));
}

std::size_t shared_prefix(std::string_view a, std::string_view b) {
    const std::size_t limit = std::min(a.size(), b.size());
    std::size_t n = 0;
    while (n < limit && a[n] == b[n]) ++n;
    return n;
}

class PackWriter {
public:
    std::vector<std::uint8_t> out;
    void u8(std::uint8_t v) { out.push_back(v); }
    void bytes(const void* data, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(data);
        out.insert(out.end(), b, b + n);
    }
    void varint(std::uint64_t v) {
        std::uint8_t buf[10];
        std::size_t n = 0;
        do {
            buf[n] = static_cast<std::uint8_t>(v & 0x7F);
            v >>= 7;
            if (v != 0) buf[n] |= 0x80;
            ++n;
        } while (v != 0);
        bytes(buf, n);
    }
    void f64(double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, 8);
        std::uint8_t b[8];
        for (int k = 0; k < 8; ++k) b[k] = static_cast<std::uint8_t>(bits >> (8 * k));
        bytes(b, 8);
    }
    void text(std::string_view v) {
        varint(v.size());
        bytes(v.data(), v.size());
    }
    // `v` as the bytes that differ from `previous`.
    void path(std::string_view v, std::string_view previous) {
        const std::size_t shared = shared_prefix(v, previous);
        varint(shared);
        text(v.substr(shared));
    }
    // A file size: a varint (size + 1) when whole, else 0 and a double.
    void size(double v) {
        if (v >= 0 && is_whole(v)) {
            varint(static_cast<std::uint64_t>(v) + 1);
        } else {
            u8(0);
            f64(v);
        }
    }
    void number(double v) {
        if (is_whole(v)) {
            const auto i = static_cast<std::int64_t>(v);
            u8(kCellWhole);
            varint((static_cast<std::uint64_t>(i) << 1) ^ static_cast<std::uint64_t>(i >> 63));
        } else {
            u8(kCellValue);
            f64(v);
        }
    }
    void header(const char (&magic)[4]) {
        bytes(magic, 4);
        for (int k = 0; k < 4; ++k) u8(static_cast<std::uint8_t>(kPackVersion >> (8 * k)));
    }
};

[[noreturn]] void bad_part() { throw DcmError(msg::kBadIndexPart, ErrorKind::Argument); }

// Every read is checked against what is left, so a cut or foreign block is
// refused and never read past its end.
class PackReader {
public:
    PackReader(const std::uint8_t* data, std::size_t size)
        : p_(data), left_(size), rebuild_budget_(64 * static_cast<std::uint64_t>(size) + (std::uint64_t{256} << 20)) {}
    std::size_t left() const { return left_; }
    const std::uint8_t* take(std::size_t n) {
        if (n > left_) bad_part();
        const std::uint8_t* at = p_;
        p_ += n;
        left_ -= n;
        return at;
    }
    std::uint8_t u8() { return *take(1); }
    std::uint64_t varint() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            const std::uint8_t b = u8();
            v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            if ((b & 0x80) == 0) return v;
        }
        bad_part();
    }
    double f64() {
        const std::uint8_t* b = take(8);
        std::uint64_t bits = 0;
        for (int k = 0; k < 8; ++k) bits |= static_cast<std::uint64_t>(b[k]) << (8 * k);
        double v;
        std::memcpy(&v, &bits, 8);
        return v;
    }
    std::string_view text() {
        const std::uint64_t n = varint();
        if (n > left_) bad_part();
        return std::string_view(reinterpret_cast<const char*>(take(static_cast<std::size_t>(n))), static_cast<std::size_t>(n));
    }
    // Turns the previous path into the next: keeps its first bytes, as many
    // as the block says, and appends the bytes that differ.
    void next_path(std::string& path) {
        const std::uint64_t shared = varint();
        const std::string_view rest = text();
        rebuild(path, shared, rest);
    }
    // A text cell's value from the one above it (`value`), `rest_size` read.
    void next_cell(std::string& value, std::uint64_t rest_size) {
        const std::uint64_t shared = varint();
        if (rest_size > left_) bad_part();
        const std::string_view rest(reinterpret_cast<const char*>(take(static_cast<std::size_t>(rest_size))),
                                    static_cast<std::size_t>(rest_size));
        rebuild(value, shared, rest);
    }
    double size() {
        const std::uint64_t code = varint();
        if (code == 0) return f64();
        if (code > static_cast<std::uint64_t>(kWholeLimit)) bad_part();
        return static_cast<double>(code - 1);
    }
    double whole() {
        const std::uint64_t z = varint();
        const auto v = static_cast<std::int64_t>((z >> 1) ^ (~(z & 1) + 1));
        if (v <= -static_cast<std::int64_t>(kWholeLimit) || v >= static_cast<std::int64_t>(kWholeLimit)) bad_part();
        return static_cast<double>(v);
    }
    void header(const char (&magic)[4]) {
        if (std::memcmp(take(4), magic, 4) != 0) bad_part();
        std::uint32_t version = 0;
        for (int k = 0; k < 4; ++k) version |= static_cast<std::uint32_t>(u8()) << (8 * k);
        if (version != kPackVersion) bad_part();
    }

private:
    const std::uint8_t* p_;
    std::size_t left_;
    std::uint64_t rebuild_budget_;  // bytes of paths and cells that may still be rebuilt

    // Keeps the first `shared` bytes of `text` and appends `rest`. Shared
    // bytes cost nothing in the block, so what is rebuilt is bounded by its
    // size: a small block cannot ask for gigabytes.
    void rebuild(std::string& text, std::uint64_t shared, std::string_view rest) {
        if (shared > text.size()) bad_part();
        const std::uint64_t length = shared + rest.size();
        if (length > rebuild_budget_) bad_part();
        rebuild_budget_ -= length;
        text.resize(static_cast<std::size_t>(shared));
        text.append(rest);
    }
};

}  // namespace

std::vector<std::uint8_t> pack_paths(const std::vector<std::string>& paths) {
    return pack_paths(paths.data(), paths.size());
}

std::vector<std::uint8_t> pack_paths(const std::string* paths, std::size_t count) {
    PackWriter w;
    std::size_t size = 16;
    for (std::size_t i = 0; i < count; ++i) size += paths[i].size() + 4;
    w.out.reserve(size);
    w.header(kPathsMagic);
    w.varint(count);
    const std::string none;
    for (std::size_t i = 0; i < count; ++i) w.path(paths[i], i == 0 ? none : paths[i - 1]);
    return std::move(w.out);
}

std::vector<std::string> unpack_paths(const std::uint8_t* data, std::size_t size) {
    PackReader r(data, size);
    r.header(kPathsMagic);
    const std::uint64_t count = r.varint();
    if (count > r.left() / 2) bad_part();  // each path takes at least two bytes
    std::vector<std::string> paths(static_cast<std::size_t>(count));
    std::string path;
    for (std::string& p : paths) {
        r.next_path(path);
        p = path;
    }
    if (r.left() != 0) bad_part();
    return paths;
}

void IndexTable::visit(PackedPartVisitor& visitor) const {
    std::size_t above = files_.size();
    visit(visitor, 0, files_.size(), above);
}

void IndexTable::visit(PackedPartVisitor& visitor, std::size_t begin, std::size_t end, std::size_t& above) const {
    const std::size_t none = files_.size();
    // A row's text cell in slot s; false when missing (or the row is gone).
    auto text_cell = [this](const Row& row, std::size_t s, std::string_view& out) {
        if (row.bounds.size() < 2 * text_count_ || row.bounds[2 * s] == kMissing) return false;
        out = std::string_view(row.text).substr(row.bounds[2 * s], row.bounds[2 * s + 1] - row.bounds[2 * s]);
        return true;
    };
    // File i's number in slot s, or null.
    auto number_cell = [this](std::size_t i, std::size_t s) -> const double* {
        const Block* b = block(i);
        const std::size_t at = (i % kBlockRows) * number_count_ + s;
        return b != nullptr && b->present[at] ? &b->numbers[at] : nullptr;
    };
    for (std::size_t i = begin; i < end; ++i) {
        const Row& row = this->row(i);
        if (status_[i] == IndexStatus::Failed) {
            visitor.failed(files_[i], sizes_[i], row.failure_kind, row.text);
            continue;
        }
        if (status_[i] != IndexStatus::Indexed) {
            visitor.other(files_[i], status_[i], sizes_[i]);
            continue;
        }
        visitor.indexed(files_[i], sizes_[i], row.stop_reason, row.stop_offset);
        const Row& upper = above != none ? this->row(above) : row;
        for (std::size_t s = 0; s < text_count_; ++s) {
            std::string_view cell, cell_above;
            if (!text_cell(row, s, cell)) {
                visitor.text(text_columns_[s], PackedCell::Missing, {});
                continue;
            }
            const bool same = above != none && text_cell(upper, s, cell_above) && cell == cell_above;
            visitor.text(text_columns_[s], same ? PackedCell::Same : PackedCell::Value, cell);
        }
        for (std::size_t s = 0; s < number_count_; ++s) {
            const double* value = number_cell(i, s);
            if (value == nullptr) {
                visitor.number(number_columns_[s], PackedCell::Missing, 0.0);
                continue;
            }
            // Bitwise, so that -0 and 0 stay apart.
            const double* value_above = above != none ? number_cell(above, s) : nullptr;
            const bool same = value_above != nullptr && std::memcmp(value_above, value, sizeof(double)) == 0;
            visitor.number(number_columns_[s], same ? PackedCell::Same : PackedCell::Value, *value);
        }
        above = i;
    }
}

namespace {

// Writes what a table's visit shows in the packed form read_packed_part reads.
class PartPacker final : public PackedPartVisitor {
public:
    PartPacker(PackWriter& w, std::size_t columns)
        : w_(w), last_text_(columns), cells_(columns), has_value_(columns, 0) {}
    void other(std::string_view path, IndexStatus status, double size) override { file(path, status, size); }
    void failed(std::string_view path, double size, ErrorKind kind, std::string_view message) override {
        file(path, IndexStatus::Failed, size);
        w_.u8(static_cast<std::uint8_t>(kind));
        w_.text(message);
    }
    void indexed(std::string_view path, double size, std::string_view stop_reason, double stop_offset) override {
        file(path, IndexStatus::Indexed, size);
        w_.text(stop_reason);
        if (!stop_reason.empty()) w_.f64(stop_offset);
        // The bitmap's bytes, set as the cells come.
        bitmap_at_ = w_.out.size();
        for (std::size_t k = 0; k < (cells_ + 7) / 8; ++k) w_.u8(0);
        cell_ = 0;
    }
    void text(std::size_t column, PackedCell cell, std::string_view value) override {
        std::string& last = last_text_[column];  // the cell above, empty when it had none
        if (same(cell)) return;
        if (cell == PackedCell::Missing) {
            w_.u8(kCellMissing);
            last.clear();
        } else {
            const std::size_t shared = shared_prefix(value, last);
            w_.varint(value.size() - shared + kCellValue);
            w_.varint(shared);
            w_.bytes(value.data() + shared, value.size() - shared);
            last.assign(value);
        }
    }
    void number(std::size_t, PackedCell cell, double value) override {
        if (same(cell)) return;
        if (cell == PackedCell::Value) w_.number(value);
        else w_.u8(kCellMissing);
    }

private:
    PackWriter& w_;
    std::vector<std::string> last_text_;  // by column
    std::size_t cells_;                   // per indexed file
    std::size_t bitmap_at_ = 0, cell_ = 0;
    std::vector<std::uint8_t> has_value_;  // by cell: whether the cell above had a value
    std::string previous_path_;
    // Counts the cell; true (and its bit set) when it equals the one above.
    bool same(PackedCell cell) {
        const std::size_t k = cell_++;
        const bool above = has_value_[k] != 0;
        has_value_[k] = cell != PackedCell::Missing;
        if (cell == PackedCell::Value || (cell == PackedCell::Missing && above)) return false;
        w_.out[bitmap_at_ + k / 8] |= static_cast<std::uint8_t>(1u << (k % 8));
        return true;
    }
    void file(std::string_view path, IndexStatus status, double size) {
        w_.path(path, previous_path_);
        previous_path_.assign(path);
        w_.u8(static_cast<std::uint8_t>(status));
        w_.size(size);
    }
};

}  // namespace

std::vector<std::uint8_t> IndexTable::pack() const {
    PackWriter w;
    std::size_t estimate = 64;
    for (std::size_t i = 0; i < files_.size(); ++i) estimate += 16 + row(i).text.size() / 4 + number_count_;
    w.out.reserve(estimate);
    w.header(kPartMagic);
    w.varint(columns_.size());
    for (const IndexColumn& c : columns_) {
        w.varint(tag_key(c.group, c.element));
        w.u8(static_cast<std::uint8_t>(c.type));
        w.text(c.name);
    }
    w.u8(raw_text_ ? 1 : 0);
    w.varint(files_.size());
    PartPacker packer(w, columns_.size());
    visit(packer);
    return std::move(w.out);
}

void read_packed_part(const std::uint8_t* data, std::size_t size, const std::vector<IndexColumn>& columns,
                      bool raw_text, PackedPartVisitor& visitor) {
    PackedPartReader(columns, raw_text).read(data, size, visitor);
}

PackedPartReader::PackedPartReader(const std::vector<IndexColumn>& columns, bool raw_text)
    : columns_(columns), raw_text_(raw_text) {
    for (std::size_t c = 0; c < columns.size(); ++c) {
        (columns[c].type == IndexType::Text ? text_columns_ : number_columns_).push_back(c);
    }
    text_above_.resize(text_columns_.size());
    number_above_.resize(number_columns_.size());
    text_value_.resize(text_columns_.size());
}

namespace {

// A part's header for these columns and text mode; the number of files.
std::uint64_t part_header(PackReader& r, const std::vector<IndexColumn>& columns, bool raw_text) {
    r.header(kPartMagic);
    if (r.varint() != columns.size()) bad_part();
    for (const IndexColumn& col : columns) {
        if (r.varint() != tag_key(col.group, col.element) || r.u8() != static_cast<std::uint8_t>(col.type) ||
            r.text() != col.name) {
            bad_part();
        }
    }
    if (r.u8() != (raw_text ? 1 : 0)) bad_part();
    const std::uint64_t count = r.varint();
    // Each file takes at least 4 bytes.
    if (count > r.left() / 4) bad_part();
    return count;
}

}  // namespace

std::uint64_t PackedPartReader::files(const std::uint8_t* data, std::size_t size) const {
    PackReader r(data, size);
    return part_header(r, columns_, raw_text_);
}

void PackedPartReader::read(const std::uint8_t* data, std::size_t size, PackedPartVisitor& visitor) {
    PackReader r(data, size);
    const std::uint64_t count = part_header(r, columns_, raw_text_);

    std::fill(text_above_.begin(), text_above_.end(), 0);
    std::fill(number_above_.begin(), number_above_.end(), 0);
    for (std::string& v : text_value_) v.clear();
    path_.clear();
    for (std::uint64_t i = 0; i < count; ++i) {
        r.next_path(path_);
        const std::uint8_t st = r.u8();
        if (st > static_cast<std::uint8_t>(IndexStatus::Failed)) bad_part();
        const IndexStatus status = static_cast<IndexStatus>(st);
        const double file_size = r.size();
        if (status == IndexStatus::Failed) {
            const std::uint8_t kind = r.u8();
            if (kind > static_cast<std::uint8_t>(ErrorKind::Argument)) bad_part();
            visitor.failed(path_, file_size, static_cast<ErrorKind>(kind), r.text());
            continue;
        }
        if (status != IndexStatus::Indexed) {
            visitor.other(path_, status, file_size);
            continue;
        }
        const std::string_view stop_reason = r.text();
        const double stop_offset = stop_reason.empty() ? 0.0 : r.f64();
        const std::size_t cells = columns_.size();
        const std::uint8_t* bitmap = r.take((cells + 7) / 8);
        if (cells % 8 != 0 && (bitmap[cells / 8] >> (cells % 8)) != 0) bad_part();  // bits past the cells
        auto same = [bitmap](std::size_t k) { return ((bitmap[k / 8] >> (k % 8)) & 1) != 0; };
        visitor.indexed(path_, file_size, stop_reason, stop_offset);
        for (std::size_t s = 0; s < text_columns_.size(); ++s) {
            if (same(s)) {
                visitor.text(text_columns_[s], text_above_[s] ? PackedCell::Same : PackedCell::Missing, {});
                continue;
            }
            const std::uint64_t code = r.varint();
            if (code == kCellMissing) {
                text_above_[s] = 0;
                text_value_[s].clear();
                visitor.text(text_columns_[s], PackedCell::Missing, {});
            } else if (code < kCellValue) {
                bad_part();
            } else {
                r.next_cell(text_value_[s], code - kCellValue);
                if (text_value_[s].size() >= 0xFFFFFFFFu) bad_part();
                text_above_[s] = 1;
                visitor.text(text_columns_[s], PackedCell::Value, text_value_[s]);
            }
        }
        for (std::size_t s = 0; s < number_columns_.size(); ++s) {
            if (same(text_columns_.size() + s)) {
                visitor.number(number_columns_[s], number_above_[s] ? PackedCell::Same : PackedCell::Missing, 0.0);
                continue;
            }
            const std::uint8_t code = r.u8();
            if (code == kCellMissing) {
                number_above_[s] = 0;
                visitor.number(number_columns_[s], PackedCell::Missing, 0.0);
            } else if (code == kCellValue || code == kCellWhole) {
                number_above_[s] = 1;
                visitor.number(number_columns_[s], PackedCell::Value, code == kCellValue ? r.f64() : r.whole());
            } else {
                bad_part();
            }
        }
    }
    if (r.left() != 0) bad_part();
}

}  // namespace quandor
