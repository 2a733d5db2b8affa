// Numeric matrices and arrays written as 16-bit Secondary Capture images.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "dictionary/dictionary.h"
#include "common/uid.h"
#include "dictionary/query.h"
#include "writer/writer.h"
#include "writer/writer_internal.h"

namespace quandor {

namespace {

constexpr const char* kSecondaryCaptureStorage = "1.2.840.10008.5.1.4.1.1.7";
constexpr const char* kExplicitLittleEndian = ts::ExplicitVRLittleEndian;

// Rounded half away from zero and clamped to the sample range; not finite -> 0.
// Every value that does not survive as it is gets counted, so the caller can
// say how many changed.
inline std::uint16_t unsigned_sample(double x, SampleChanges& changes) {
    if (!std::isfinite(x)) {
        ++changes.not_finite;
        return 0;
    }
    const double v = std::round(x);
    if (v < 0 || v > 65535) {
        ++changes.clamped;
        return v < 0 ? 0 : 65535;
    }
    if (v != x) ++changes.rounded;
    return static_cast<std::uint16_t>(v);
}

inline std::uint16_t signed_sample(double x, SampleChanges& changes) {
    if (!std::isfinite(x)) {
        ++changes.not_finite;
        return 0;
    }
    const double v = std::round(x);
    // Out-of-range values saturate, as in the unsigned case, instead of wrapping.
    if (v < -32768 || v > 32767) {
        ++changes.clamped;
        return v < 0 ? 0x8000 : 0x7FFF;
    }
    if (v != x) ++changes.rounded;
    const std::int32_t s = static_cast<std::int32_t>(v);
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(s) & 0xFFFFu);
}

// Elements that describe the pixel data this writer produces: a caller's
// value for them would describe a different image than the one written.
bool describes_written_pixels(std::uint16_t group, std::uint16_t element) {
    if (group == 0x0002) return element == 0x0000 || element == 0x0010;
    if (group == 0x7FE0) return element == 0x0010;
    if (group != 0x0028) return false;
    switch (element) {
        case 0x0002: case 0x0004: case 0x0006: case 0x0008: case 0x0010: case 0x0011:
        case 0x0100: case 0x0101: case 0x0102: case 0x0103:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool write_dicom_matrix(const double* pixels, std::size_t count, const std::vector<int>& dims,
                        const std::string& output_path, const std::vector<std::string>& tags,
                        const std::vector<std::string>& values, SampleChanges* changes) {
    if (dims.size() < 2) throw DcmError("pixels must be at least a 2D matrix [rows, cols]", ErrorKind::Argument);
    const long long rows = dims[0];
    const long long cols = dims[1];
    const long long frames = dims.size() >= 3 ? dims[2] : 1;
    if (rows < 0 || cols < 0 || frames < 0) throw DcmError("pixels has a negative dimension", ErrorKind::Argument);
    // Rows and Columns are 16-bit: a larger extent would describe a different
    // image than the pixel data holds.
    if (rows > 65535 || cols > 65535) {
        throw DcmError("pixels has " + std::to_string(rows) + " rows and " + std::to_string(cols) +
                       " columns; a DICOM image holds at most 65535 of each",
                       ErrorKind::Argument);
    }
    const unsigned long long samples =
        static_cast<unsigned long long>(rows) * static_cast<unsigned long long>(cols) *
        static_cast<unsigned long long>(frames);
    if (samples > count) throw DcmError("pixels holds fewer values than its dimensions require", ErrorKind::Argument);
    // An image without a single pixel is not one (and readers refuse it).
    if (samples == 0) throw DcmError("pixels has no values: rows, columns and frames must each be at least 1", ErrorKind::Argument);
    // Refused before the samples are converted, as the writer would refuse them.
    if (samples > kMaxLongValueLength / 2) {
        throw DcmError("Pixel data too long to write (" + std::to_string(samples * 2) + " bytes)");
    }

    // The caller's elements, resolved and screened before any work is done.
    struct Given {
        std::uint16_t group, element;
        const std::string* value;
    };
    std::vector<Given> given;
    const std::size_t pairs = std::min(tags.size(), values.size());
    given.reserve(pairs);
    for (std::size_t i = 0; i < pairs; ++i) {
        std::uint16_t group = 0;
        std::uint16_t element = 0;
        if (!resolve_tag_text(tags[i], group, element)) continue;
        if (describes_written_pixels(group, element)) {
            std::string name = format_tag(group, element);
            if (const DcmDictEntry* entry = lookup_dict_tag(group, element)) name += std::string(" ") + entry->keyword;
            throw DcmError("Element " + name + " describes the pixel data written and cannot be given in tags: " +
                               tags[i],
                           ErrorKind::Argument);
        }
        given.push_back({group, element, &values[i]});
    }

    bool is_signed = false;
    for (std::size_t i = 0; i < count; ++i) {
        if (pixels[i] < 0) {  // -Inf counts, NaN does not
            is_signed = true;
            break;
        }
    }

    const std::string instance = generate_dicom_uid("2.25");
    const std::string study = generate_dicom_uid("2.25");
    const std::string series = generate_dicom_uid("2.25");

    DcmParsedFile file;
    file.has_preamble = true;
    file.transfer_syntax = kExplicitLittleEndian;
    file.explicit_vr = true;
    file.big_endian = false;
    file.encapsulated = false;
    file.elements.reserve(20 + tags.size());

    set_element_value(file, 0x0002, 0x0002, kSecondaryCaptureStorage);
    set_element_value(file, 0x0002, 0x0003, instance);
    set_element_value(file, 0x0002, 0x0010, kExplicitLittleEndian);
    set_element_value(file, 0x0002, 0x0012, kImplementationClassUid);
    set_element_value(file, 0x0002, 0x0013, kImplementationVersionName);
    set_element_value(file, 0x0008, 0x0016, kSecondaryCaptureStorage);
    set_element_value(file, 0x0008, 0x0018, instance);
    set_element_value(file, 0x0008, 0x0060, "OT");
    set_element_value(file, 0x0020, 0x000D, study);
    set_element_value(file, 0x0020, 0x000E, series);
    set_element_value(file, 0x0028, 0x0002, "1");
    set_element_value(file, 0x0028, 0x0004, "MONOCHROME2");
    if (frames > 1) set_element_value(file, 0x0028, 0x0008, std::to_string(frames));
    set_element_value(file, 0x0028, 0x0010, std::to_string(rows));
    set_element_value(file, 0x0028, 0x0011, std::to_string(cols));
    set_element_value(file, 0x0028, 0x0100, "16");
    set_element_value(file, 0x0028, 0x0101, "16");
    set_element_value(file, 0x0028, 0x0102, "15");
    set_element_value(file, 0x0028, 0x0103, is_signed ? "1" : "0");

    // A character set given here applies to the other values: it is set first.
    std::stable_partition(given.begin(), given.end(),
                          [](const Given& g) { return g.group == 0x0008 && g.element == 0x0005; });
    std::vector<std::uint32_t> set_keys;
    set_keys.reserve(given.size());
    for (const Given& g : given) {
        set_element_value(file, g.group, g.element, text_for_file(file, g.group, g.element, *g.value));
        set_keys.push_back(tag_key(g.group, g.element));
    }
    check_values_set(file, set_keys);
    mirror_sop_uids(file, set_keys);

    // Only (0002,0001) is missing from the elements above for a valid Part 10 meta group.
    complete_file_meta(file);

    // Frame by frame, rows top to bottom, columns left to right, from R's
    // column-major layout. Blocks of rows keep both the reads (down a column)
    // and the writes (along the block's rows) within a few cache lines.
    const std::size_t r_count = static_cast<std::size_t>(rows);
    const std::size_t c_count = static_cast<std::size_t>(cols);
    const std::size_t f_count = static_cast<std::size_t>(frames);
    const std::size_t frame_size = r_count * c_count;
    constexpr std::size_t kBlock = 32;
    file.pixel_data.resize(static_cast<std::size_t>(samples) * 2);
    std::uint8_t* const out = file.pixel_data.data();
    SampleChanges found;
    for (std::size_t f = 0; f < f_count; ++f) {
        const double* frame = pixels + f * frame_size;
        std::uint8_t* frame_out = out + f * frame_size * 2;
        for (std::size_t r0 = 0; r0 < r_count; r0 += kBlock) {
            const std::size_t r1 = std::min(r_count, r0 + kBlock);
            for (std::size_t c = 0; c < c_count; ++c) {
                const double* column = frame + c * r_count;
                for (std::size_t r = r0; r < r1; ++r) {
                    const std::uint16_t s =
                        is_signed ? signed_sample(column[r], found) : unsigned_sample(column[r], found);
                    std::uint8_t* o = frame_out + (r * c_count + c) * 2;
                    o[0] = static_cast<std::uint8_t>(s & 0xFF);
                    o[1] = static_cast<std::uint8_t>(s >> 8);
                }
            }
        }
    }
    if (changes) *changes = found;

    return write_dicom_file(file, output_path);
}

}  // namespace quandor
