// Element and file records, file detection and opening, the dataset parser
// and value rendering.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/numbers.h"
#include "common/transfer_syntax.h"
#include "common/vr.h"

namespace quandor {

// One element as read (or as set by a writer). Records come in file order,
// each sequence's record before the records of its items.
struct DcmElementRecord {
    std::uint16_t group = 0;
    std::uint16_t element = 0;
    // Two characters: the VR in the file (explicit VR), else the dictionary's,
    // which may be a pseudo code (xs, ox, ...; see common/vr.h and value_vr);
    // "UN" for a tag the dictionary does not know, "SQ" for every sequence.
    std::string vr;
    // Four meanings: an ordinary element's value length as the file declares
    // it; a sequence's declared length, 0 when undefined; native Pixel Data's
    // bytes present (its declared length, maybe 0xFFFFFFFF, when the walk
    // stopped at it); encapsulated Pixel Data's number of fragments.
    std::uint32_t length = 0;
    // The dictionary's name; for unknown tags "Group Length", "Private Tag" or "Unknown Tag & Data".
    std::string name;
    std::string keyword;  // the dictionary's keyword, or GroupLength / PrivateTag / UnknownTag
    std::string vm;       // the dictionary's value multiplicity ("1", "1-n", ...); "1" for unknown tags
    // The value as text: decoded numbers joined by "\", trimmed text, hex
    // bytes for binary values, "[Sequence]" / "[Pixel Data]" for those.
    std::string value;
    // The value's bytes in the file's byte order: kept up to kRawValueLimit
    // bytes (always with DcmParseOptions::keep_all_raw); empty otherwise and
    // for sequences and pixel data. Writers prefer it to `value` when present.
    std::vector<std::uint8_t> raw_value;
    // Nesting: 0 at the top level, 1 inside one sequence's items, ...
    std::int32_t depth = 0;
    // The enclosing sequences, as an index into the file's path table
    // (DcmParsedFile::sequence_path gives the text); 0 at the top level.
    // One shared entry per sequence instead of a text per record keeps deep
    // files linear in memory.
    std::uint32_t path_index = 0;
};

// One sequence on the way down: its tag and the path of the level holding it.
struct DcmPathNode {
    std::uint32_t parent = 0;
    std::uint16_t group = 0;
    std::uint16_t element = 0;
};

struct DcmParsedFile {
    std::string path;           // names the source in messages only
    bool has_preamble = false;  // 128 bytes and "DICM" precede the meta group
    // The meta group's Transfer Syntax UID as read (padding removed); a file
    // without one reads as Explicit VR Little Endian. Writers write this UID.
    std::string transfer_syntax = ts::ExplicitVRLittleEndian;
    bool explicit_vr = true;     // the dataset after the meta group (the registry's answer)
    bool big_endian = false;     // likewise; the meta group is always little endian
    bool encapsulated = false;   // top-level Pixel Data has undefined length (fragments)
    std::vector<DcmElementRecord> elements;  // every record, file order (see max_depth)
    // Native top-level Pixel Data's bytes, file byte order; empty when
    // encapsulated, absent, or handed over in place (on_native_pixels).
    std::vector<std::uint8_t> pixel_data;
    // Encapsulated Pixel Data's fragments after the Basic Offset Table, empty
    // ones left out; empty when handed over in place (on_fragment).
    std::vector<std::vector<std::uint8_t>> fragments;
    // Encapsulated pixel data as copied: the Basic Offset Table's bytes and,
    // per kept fragment, its item's offset from the first item after the
    // table (what the table's entries count), so frames spanning several
    // fragments can be found.
    std::vector<std::uint8_t> offset_table;
    std::vector<std::uint64_t> fragment_offsets;
    // Path table: index i >= 1 is sequence_nodes[i - 1]; index 0 is the top level.
    std::vector<DcmPathNode> sequence_nodes;
    // Whether the walk reached the end of the bytes (or the pixel data it was
    // asked to stop at). If not, where and why it stopped: writers refuse such
    // a file, readers report it.
    bool complete = true;
    std::uint64_t stop_offset = 0;
    std::string stop_reason;
    // Top-level Pixel Representation and Bits Allocated as read, -1 when
    // absent: they decide how pseudo-VR values are rendered.
    int pixel_representation = -1;
    int bits_allocated = -1;
    // Set when parsed with DcmParseOptions::keep_items: `elements` then also
    // holds the item structure as marker records (see there), so a writer
    // can re-encode every sequence as it was.
    bool items_kept = false;

    // Tags of the enclosing sequences joined by "/", "" at the top level.
    std::string sequence_path(std::uint32_t path_index) const;
    std::string sequence_path(const DcmElementRecord& rec) const { return sequence_path(rec.path_index); }
};

// Raw values are kept up to this many bytes (inclusive), and always for
// Encapsulated Document (0042,0011).
constexpr std::uint32_t kRawValueLimit = 65536;

struct DcmParseOptions {
    // End the walk at top-level Pixel Data (its record is still made, with
    // its declared length): metadata readers never pay for pixel bytes.
    bool stop_at_pixel_data = true;
    // Records deeper than this are not created, whatever the sequences'
    // lengths. It bounds records, not the walk: undefined-length sequences
    // are still walked to find their end (kMaxSequenceNesting bounds that).
    std::int32_t max_depth = 0;
    // Keep raw bytes of every ordinary element whatever its length. Writers
    // need this so that large values survive a round trip; metadata readers
    // leave it off and pay nothing for big values.
    bool keep_all_raw = false;
    // Without keep_all_raw: the longest value whose bytes are kept. A reader
    // that needs bytes only for single binary numbers sets 8 and saves a
    // copy of every text value.
    std::uint32_t raw_value_limit = kRawValueLimit;
    // Writers that keep sequences set this: item boundaries become marker
    // records (group FFFE, VR "na", at the depth of the item's contents):
    // E000 opens an item (length: the declared item length), E00D closes
    // it, and E0DD closes a sequence (length: the sequence's declared length,
    // 0xFFFFFFFF when undefined), also an empty one. Markers follow the
    // levels the walk entered, whatever delimiters the bytes held, so every
    // recorded sequence is closed exactly once in a complete walk. Readers
    // leave this off: their records are the same either way, minus markers.
    bool keep_items = false;
    // When set, top-level pixel data is handed over in place (pointers into
    // the parsed bytes, valid while they live) instead of being copied into
    // `pixel_data` / `fragments`: a pixel reader then touches only the frames
    // it returns. Records are the same either way.
    std::function<void(const std::uint8_t*, std::size_t)> on_native_pixels;
    std::function<void(const std::uint8_t*, std::size_t)> on_fragment;
    // With on_fragment: the Basic Offset Table's value, in place (also when
    // empty). Fragment items follow it directly, so a fragment's item offset
    // is (fragment data - 8) - (table data + table size).
    std::function<void(const std::uint8_t*, std::size_t)> on_offset_table;
    // Raised when the mapped file shrank under the walk (see DcmFileBytes):
    // the walk ends at once instead of reading the zeros that stand in for
    // the lost bytes.
    const std::atomic<bool>* bytes_lost = nullptr;
    // When set (tags as group << 16 | element, sorted): top-level elements
    // not listed create no record, so a reader after a few elements pays
    // neither for the texts nor for the values of the others. Transfer
    // Syntax UID and Pixel Data keep theirs (the encoding and the end of the
    // walk depend on them). Nested records are unaffected.
    const std::vector<std::uint32_t>* only_tags = nullptr;
    // Off: records carry no name, keyword or VM text (a reader of values
    // skips three strings per element).
    bool names = true;
};

// Which file a mapping shows (device and inode), so that a writer can copy
// unchanged ranges in the kernel once it has checked that the path still
// names that file. Not set for bytes held in a buffer (read or inflated).
struct DcmFileOrigin {
    bool mapped = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// A whole file's bytes: mapped read-only where possible (large files), else
// read once. `storage` keeps them alive.
struct DcmFileBytes {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::shared_ptr<const void> storage;
    DcmFileOrigin origin;
    // For a mapping: raised when another process truncated the file and a
    // read touched a page past its new end. The process is not killed: that
    // page reads as zeros, and whoever parses the bytes must treat them as
    // lost (parse_file_bytes does).
    const std::atomic<bool>* lost = nullptr;
    bool intact() const { return lost == nullptr || !lost->load(std::memory_order_acquire); }
};

// Sequences nested deeper than this end the walk (recorded as incomplete).
// The walk keeps its levels on the heap, so the limit bounds work, not stack.
constexpr std::int32_t kMaxSequenceNesting = 128;

// The VR a value is rendered by: for the dictionary's pseudo codes the VR
// they stand for (xs: US, or SS when Pixel Representation is 1; ox/px: OW
// when Bits Allocated is over 8, else OB; up: UL; lt: OW), for an explicit
// UN whose tag the dictionary knows the dictionary's VR; else `vr` itself.
// `pixel_representation` / `bits_allocated` are -1 when unknown.
std::string value_vr(const std::string& vr, std::uint16_t group, std::uint16_t element, int pixel_representation,
                     int bits_allocated);
inline std::string value_vr(const DcmElementRecord& rec, const DcmParsedFile& file) {
    return value_vr(rec.vr, rec.group, rec.element, file.pixel_representation, file.bits_allocated);
}

// Repeated elements: a file may hold a tag more than once at the top level.
// Everywhere in this library the first occurrence is the element (header and
// tag values, the pixel reader, the transcoder, volumes, the index and
// modification), so all of them read one file as the same image. Later
// occurrences are kept and written back as they were, never consulted.
const DcmElementRecord* first_top_level(const DcmParsedFile& file, std::uint16_t group, std::uint16_t element);
DcmElementRecord* first_top_level(DcmParsedFile& file, std::uint16_t group, std::uint16_t element);
// The same rule in a pass that gathers several elements: `slot` keeps the
// first candidate offered.
template <class T>
inline void keep_first(const T*& slot, const T& candidate) {
    if (slot == nullptr) slot = &candidate;
}

// Raises "DICOM file could not be read completely: <path> (reading stopped
// at byte N: reason)" when the walk did not reach the end: writers call it
// before writing anything, so a partial parse is never written out.
void require_complete(const DcmParsedFile& file);
std::string incomplete_message(const DcmParsedFile& file);

std::string render_value(const std::string& vr, const std::uint8_t* bytes, std::uint32_t length,
                         bool big_endian);

// Walks buffer[position, end) appending records to `file`.
void parse_dataset(const std::uint8_t* buffer, std::size_t buffer_size, std::size_t& position,
                   std::size_t end, DcmParsedFile& file, const DcmParseOptions& options);

bool check_is_dicom_file(const std::string& path);
// The same content test on bytes already read (the file's first bytes).
bool looks_like_dicom(const std::uint8_t* data, std::size_t size);
// Opens a regular file and loads it; raises the opening errors of
// parse_dicom_file ("Cannot open", "too small", "Failed reading").
// `listed_as_regular`: the path comes from a folder walk that saw a regular
// file, so the type check before opening (which keeps devices and fifos from
// being opened at all) is skipped; the opened file is still checked.
DcmFileBytes load_dicom_file(const std::string& path, bool listed_as_regular = false);
// Parses loaded bytes; raises "Failed reading DICOM file (truncated while
// being read): <path>" when the file shrank under the walk.
DcmParsedFile parse_file_bytes(const DcmFileBytes& bytes, const std::string& path, DcmParseOptions options);
DcmParsedFile parse_dicom_file(const std::string& path, bool stop_at_pixel_data, std::int32_t max_depth);
DcmParsedFile parse_dicom_file(const std::string& path, const DcmParseOptions& options);
// Same rules on bytes already in memory (used by tests and fuzzers); `path`
// only names the source in error texts.
DcmParsedFile parse_dicom_buffer(const std::uint8_t* data, std::size_t size, const std::string& path,
                                 const DcmParseOptions& options);

}  // namespace quandor
