// Writing DICOM Part 10 files (Explicit VR Little Endian, top-level elements
// only), setting element values, and the operations built on them:
// modification of an existing file and matrices written as new images.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/version.h"
#include "dataset/dataset.h"
#include "pixel/pixel_file.h"
#include "dictionary/deid.h"

namespace quandor {

// A new file for one instance: Explicit VR Little Endian, its meta group
// (SOP class and instance, transfer syntax, this library's identity) and the
// dataset's SOP Class UID and SOP Instance UID.
DcmParsedFile new_instance_file(const std::string& sop_class_uid, const std::string& sop_instance_uid);

// Serialises `file` to `output_path`. The file is built in a temporary file
// next to the output and renamed over it only when every byte was written:
// a failed write returns false and leaves any existing output untouched.
// Throws DcmError("Cannot open output path for writing DICOM: " + path +
// " (<reason>)") when the output cannot be written at all, and DcmError for values that cannot
// be encoded (checked before anything touches the disk).
bool write_dicom_file(const DcmParsedFile& file, const std::string& output_path);

// The value bytes of one record, always of even length.
std::vector<std::uint8_t> encode_element_value(const DcmElementRecord& record);

// Appends one Explicit VR Little Endian element. A value too long for a
// 16-bit length is written as UN with a 32-bit length.
void append_element(std::vector<std::uint8_t>& out, std::uint16_t group, std::uint16_t element,
                    const std::string& vr, const std::vector<std::uint8_t>& value);

// Refuses, with an error naming the element and the value, a value text that
// would not be stored as given: for US/SS/UL/SL a piece that is not a whole
// number in the VR's range, for FL/FD one that is not a finite number of the
// format, for DS/IS one that is not a decimal or integer string, for UI a
// malformed UID, and for text VRs a value longer than the maximum the
// standard fixes (LO 64 characters, ...). Other VRs are not checked.
void check_value_fits_vr(std::uint16_t group, std::uint16_t element, const std::string& vr,
                         const std::string& value);

// Sets the value text of the first top-level record with this tag that the
// writer writes, i.e. not a sequence (its raw bytes are dropped), or appends a
// new record described by the dictionary.
void set_element_value(DcmParsedFile& file, std::uint16_t group, std::uint16_t element,
                       const std::string& value);

// A value given as UTF-8, as it is to be stored in `file`: text elements in
// the declared Specific Character Set (refused with an error naming the
// element and the set when it cannot hold the text); a file without one that
// receives non-ASCII text is declared "ISO_IR 192".
std::string text_for_file(DcmParsedFile& file, std::uint16_t group, std::uint16_t element, const std::string& utf8);

// Turns a big-endian dataset into little-endian byte order in place: binary
// raw values by VR width, and native pixel data by its whole bytes per sample
// ((Bits Allocated + 7) / 8 when above 8, from the first Bits Allocated). No-op for
// little-endian files. Afterwards big_endian is false and explicit_vr true.
void convert_to_little_endian(DcmParsedFile& file);

// Old UID -> new UID, shared by the files of a batch so that the same old
// UID always becomes the same new one. `added` lists the pairs created
// since it was last cleared (what a caller hands back to its own map).
struct DcmUidMap {
    std::unordered_map<std::string, std::string> map;
    std::vector<std::pair<std::string, std::string>> added;
    // The new UID for `old` (created under 2.25 on first sight); an empty
    // old UID gets a fresh one that is not remembered.
    const std::string& renew(const std::string& old);
    // The new UID for `old` when it has one, else nullptr.
    const std::string* find(const std::string& old) const;
};

// Reads `input_path`, removes and sets elements, optionally gives the
// instance new UIDs, and writes the result to `output_path`.
// With keep_sequences every sequence is written with all it holds; `tags`
// and `remove_tags` may then name nested elements by path (see
// parse_element_path), a plain tag in `remove_tags` and remove_private act
// at every depth, and regenerate_uids maps references too (see
// regenerate_uids). `uids` (may be null) carries the mapping across calls.
bool modify_dicom(const std::string& input_path, const std::string& output_path,
                  const std::vector<std::string>& tags, const std::vector<std::string>& values,
                  const std::vector<std::string>& remove_tags, bool remove_private,
                  bool regenerate_uids, bool keep_sequences = false, DcmUidMap* uids = nullptr);


// A nested element named by path: sequence tag, item number (from 1, or 0
// for every item), ..., element tag. Written "Seq/1/Element", each tag as a
// tag text or keyword, "*" for every item.
struct DcmElementPath {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> levels;  // (sequence tag, item)
    std::uint32_t key = 0;                                        // the element
};
// False when `text` holds no "/" (a plain tag); throws for a malformed path.
bool parse_element_path(const std::string& text, DcmElementPath& path, const char* caller);

// Removes every record matched by `path` (a sequence with all it holds).
void remove_path(DcmParsedFile& file, const DcmElementPath& path);
// Removes, at every depth, the elements with one of the tags in `keys`
// (sorted) and, with `private_too`, every private element.
void remove_everywhere(DcmParsedFile& file, const std::vector<std::uint32_t>& keys, bool private_too);
// Sets the element `path` names in every item it matches (created in tag
// order when absent); `utf8` is converted as text_for_file does. Throws when
// no item matches or the element is a sequence.
void set_path_value(DcmParsedFile& file, const DcmElementPath& path, const std::string& utf8);

// New SOP Instance, Study and Series Instance UIDs from `uids`; with items
// kept, every UID at any depth that a regenerated or referencing element
// holds (SOP Instance, Referenced SOP Instance, Study, Series, Media Storage
// and Referenced in File UIDs) is mapped too, and every other UID value
// found in the map.
void regenerate_uids(DcmParsedFile& file, DcmUidMap& uids);

// De-identification by the Basic Application Level Confidentiality Profile:
// the profile's action for each attribute at every depth (private elements
// removed), tags in `keep` (sorted) left as they are, then Patient Identity
// Removed and De-identification Method set. Writes the result.
bool anonymize_dicom(const std::string& input_path, const std::string& output_path,
                     const std::vector<std::uint32_t>& keep, DcmUidMap& uids);



// Pixel values that could not be stored as they are.
struct SampleChanges {
    std::uint64_t rounded = 0;     // not a whole number, rounded half away from zero
    std::uint64_t clamped = 0;     // outside the sample range, set to its nearest end
    std::uint64_t not_finite = 0;  // NA, NaN or infinite, stored as 0
    std::uint64_t total() const { return rounded + clamped + not_finite; }
};

// Writes `count` doubles in R's column-major order, shaped by `dims`
// (rows, cols[, frames, ...]), as a 16-bit Secondary Capture image. `tags`
// may not name an element that describes the pixel data written (Rows,
// Bits Allocated, Transfer Syntax UID, ...); their values must fit their VR.
// When `changes` is given it receives the count of values changed to fit.
bool write_dicom_matrix(const double* pixels, std::size_t count, const std::vector<int>& dims,
                        const std::string& output_path, const std::vector<std::string>& tags,
                        const std::vector<std::string>& values, SampleChanges* changes = nullptr);

// Adds the Type 1 file meta elements a Part 10 file needs when the record
// lacks them: (0002,0001) version 00 01, (0002,0002)/(0002,0003) from the
// dataset's SOP Class/Instance UIDs when those exist, and this library's
// implementation identity. Elements already present are left as they are.
void complete_file_meta(DcmParsedFile& file);

struct ByteSpan {
    const std::uint8_t* data;
    std::size_t size;
};

// Writes the spans in order to a temporary file beside `output_path`, syncs
// it to the storage device and renames it over the output (then syncs the
// folder, where the platform allows). False (and the output untouched, the
// temporary removed) when writing fails part-way; throws "Cannot open output
// path for writing DICOM: <path> (<reason>)" when the output cannot be
// written at all, including outputs that are not regular files (a fifo, a
// device, a folder), which are refused without being opened.
bool write_spans_safely(const std::vector<ByteSpan>& spans, const std::string& output_path);

// Bytes being written unchanged that also lie in a mapped input file: its
// path, the identity of the file that was mapped, and where they start.
struct DcmFileSpan {
    const std::string* path = nullptr;
    DcmFileOrigin origin;
    std::uint64_t offset = 0;
};

// A file written piece by piece and published only when complete: bytes go
// to a temporary file beside the output (same checks and errors as
// write_spans_safely), and commit() syncs it and renames it over the output.
// Destroyed without a successful commit (a failed write, an exception while
// the content was produced), it removes the temporary file and leaves the
// output as it was.
class DcmSafeOutput {
public:
    explicit DcmSafeOutput(const std::string& output_path);
    ~DcmSafeOutput();
    DcmSafeOutput(const DcmSafeOutput&) = delete;
    DcmSafeOutput& operator=(const DcmSafeOutput&) = delete;
    // Appends bytes; false from the first failed write on (the reason is in
    // last_write_failure()).
    bool write(const std::uint8_t* data, std::size_t size);
    // Appends `size` bytes equal to `from`'s bytes at from.offset. Large runs
    // are copied by the kernel, never passing through this process, when the
    // path still names the mapped file; otherwise (or where the systems
    // cannot) they are written from `data`. Short: the source now ends before
    // the run does (it was cut while being read).
    enum class Copy { Done, Failed, Short };
    Copy write_copy(const std::uint8_t* data, std::size_t size, const DcmFileSpan& from);
    bool ok() const { return ok_; }
    // Syncs, closes and renames; false when any write, the sync or the rename failed.
    bool commit();

private:
    std::FILE* file_ = nullptr;
    std::string temp_;
    std::string target_;
    bool ok_ = true;
    bool committed_ = false;
    std::uint64_t written_ = 0;  // bytes written, and handed to the device so far
    std::uint64_t pushed_ = 0;
    bool large_target_ = false;  // the output existed and was large when opened
    static constexpr std::uint64_t kPushBytes = 8u << 20;
    void push();
};

// Receives pixel data as it is produced: native bytes in order, or whole
// fragments (each becomes one item).
class DcmPixelSink {
public:
    virtual void native(const std::uint8_t* data, std::size_t size) = 0;
    virtual void fragment(const std::uint8_t* data, std::size_t size) = 0;
    // The same bytes, known to lie unchanged in a file too: a sink that
    // writes to a file may have the kernel copy them from there.
    virtual void native_in_file(const std::uint8_t* data, std::size_t size, const DcmFileSpan&) { native(data, size); }
    virtual void fragment_in_file(const std::uint8_t* data, std::size_t size, const DcmFileSpan&) { fragment(data, size); }

protected:
    ~DcmPixelSink() = default;
};

// The pixel data a write produces while it writes, so that neither the
// whole output nor all decoded frames are ever held at once. `produce`
// gives exactly `native_size` native bytes (kind Native) or at least one
// fragment (kind Encapsulated).
struct DcmPixelOutput {
    enum class Kind { None, Native, Encapsulated };
    Kind kind = Kind::None;
    std::uint64_t native_size = 0;
    std::function<void(DcmPixelSink&)> produce;
    // When the bytes come from a mapped input: raised if the input was cut
    // while it was read, which turns the write into "Failed reading DICOM
    // file (truncated while being read): <source>".
    const std::atomic<bool>* lost = nullptr;
    std::string source;
};

// Reverses every whole `width`-byte unit of `bytes` in place (a trailing
// partial unit is left as it is): big-endian values to little endian.
void swap_units(std::uint8_t* bytes, std::size_t size, std::size_t width);

// Gives `size` native bytes to `sink`, reversing every whole `width`-byte
// unit when width is above 1 (a trailing partial unit is left as it is)
// through a buffer of a few MB: the bytes in place are never changed.
void write_native_swapped(DcmPixelSink& sink, const std::uint8_t* data, std::uint64_t size, std::size_t width);

// write_dicom_file with the pixel data taken from `pixels` instead of the
// record's pixel_data / fragments.
bool write_dicom_file(const DcmParsedFile& file, const std::string& output_path, const DcmPixelOutput& pixels);

// Waits until the old files that writes replaced are closed (they are
// released on a background thread); for unloading the library.
void finish_background_releases();

// Lets go of an input whose rewrite is done: a large mapped file goes on the
// releasing thread, since after a rewrite in place the mapping holds the
// replaced file's last reference. The input's views are invalid afterwards.
void release_input(DcmPixelFile& input);

// The system's reason for the last failed write_spans_safely call on this
// thread ("No space left on device", ...); empty after a successful one.
const std::string& last_write_failure();

// Parses a file for rewriting: every value's raw bytes kept, the whole file
// walked, and with keep_sequences the item structure recorded (all depths).
// Refuses deflated JPIP syntaxes and incomplete walks; converts to little
// endian. The pixel data is left in place in the input (which stays mapped);
// pixel_output() streams it, swapped to little endian by `swap` bytes where
// the input was big endian.
struct DcmRewriteInput {
    DcmPixelFile input;
    std::size_t swap = 1;
    std::string path;
    DcmPixelOutput pixel_output() const;
    // Where bytes of the mapped input lie in its file.
    DcmFileSpan in_file(const std::uint8_t* at) const;
};
DcmRewriteInput open_for_rewrite(const std::string& input_path, bool keep_sequences);
// The walk a rewrite needs: the whole file, every value's bytes, and with
// keep_sequences every depth with its item structure.
DcmParseOptions rewrite_parse_options(bool keep_sequences);

}  // namespace quandor
