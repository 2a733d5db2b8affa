// Element and file records, file detection and opening, the dataset parser
// and value rendering.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dataset/error.h"

namespace quandor {

struct DcmElementRecord {
    std::uint16_t group = 0;
    std::uint16_t element = 0;
    std::string vr;
    std::uint32_t length = 0;
    std::string name;
    std::string keyword;
    std::string vm;
    std::string value;
    std::vector<std::uint8_t> raw_value;  // file byte order; may be empty (see parser)
    std::int32_t depth = 0;
    std::string sequence_path;
};

struct DcmParsedFile {
    std::string path;
    bool has_preamble = false;
    std::string transfer_syntax = "1.2.840.10008.1.2.1";
    bool explicit_vr = true;
    bool big_endian = false;
    bool encapsulated = false;
    std::vector<DcmElementRecord> elements;
    std::vector<std::uint8_t> pixel_data;
    std::vector<std::vector<std::uint8_t>> fragments;
    // Encapsulated pixel data as copied: the Basic Offset Table's bytes and,
    // per kept fragment, its item's offset from the first item after the
    // table (what the table's entries count), so frames spanning several
    // fragments can be found.
    std::vector<std::uint8_t> offset_table;
    std::vector<std::uint64_t> fragment_offsets;
};

struct DcmParseOptions {
    bool stop_at_pixel_data = true;
    std::int32_t max_depth = 0;
    // Keep raw bytes of every ordinary element whatever its length. Writers
    // need this so that large values survive a round trip; metadata readers
    // leave it off and pay nothing for big values.
    bool keep_all_raw = false;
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
};

// A whole file's bytes: mapped read-only where possible (large files), else
// read once. `storage` keeps them alive.
struct DcmFileBytes {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::shared_ptr<const void> storage;
};

// Nested calls (sequences and items) beyond this many levels end the walk
// quietly, so no file can exhaust the stack.
constexpr std::int32_t kMaxNestingCalls = 128;

// Raw values are kept up to this many bytes (inclusive), and always for
// Encapsulated Document (0042,0011).
constexpr std::uint32_t kRawValueLimit = 65536;

bool is_known_vr_code(const char* two_bytes);
bool vr_has_long_length(const std::string& vr);

// Appends a finite real in printf's "%g" form with 6 significant digits,
// always with "." as the decimal point, whatever the process locale.
void append_general6(std::string& out, double finite_value);

std::string render_value(const std::string& vr, const std::uint8_t* bytes, std::uint32_t length,
                         bool big_endian);

// Walks buffer[position, end) appending records to `file`.
void parse_dataset(const std::uint8_t* buffer, std::size_t buffer_size, std::size_t& position,
                   std::size_t end, DcmParsedFile& file, bool stop_at_pixel_data, std::int32_t depth,
                   std::int32_t max_depth, const std::string& sequence_path);
void parse_dataset(const std::uint8_t* buffer, std::size_t buffer_size, std::size_t& position,
                   std::size_t end, DcmParsedFile& file, const DcmParseOptions& options);

bool check_is_dicom_file(const std::string& path);
// Opens a regular file and loads it; raises the opening errors of
// parse_dicom_file ("Cannot open", "too small", "Failed reading").
DcmFileBytes load_dicom_file(const std::string& path);
DcmParsedFile parse_dicom_file(const std::string& path, bool stop_at_pixel_data, std::int32_t max_depth);
DcmParsedFile parse_dicom_file(const std::string& path, const DcmParseOptions& options);
// Same rules on bytes already in memory (used by tests and fuzzers); `path`
// only names the source in error texts.
DcmParsedFile parse_dicom_buffer(const std::uint8_t* data, std::size_t size, const std::string& path,
                                 const DcmParseOptions& options);

}  // namespace quandor
