// libFuzzer target: packed index parts and path blocks, the bytes a worker
// session or cluster node sends back. The fuzzer writes what follows a
// valid header (the default columns, or a path block's magic and version),
// so it explores rows rather than headers. Besides memory errors it traps when
//  - a part is accepted but shows another number of files than its header
//    says, or a Same cell in a column whose cell above had no value (a set
//    bit over a missing cell must read as missing);
//  - a reader reused for a second read shows anything different;
//  - an accepted path block's paths, packed again, do not read back the same.
// Input: byte 0 bit 0 reads the part with stored text (raw_text), bit 1
// reads a path block instead; the rest follows the header.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "fuzz_support.h"
#include "index/index.h"

namespace {

using fuzz_support::check;
using namespace quandor;

// Everything a read shows, in order, to compare two reads.
class Recorder final : public PackedPartVisitor {
public:
    explicit Recorder(std::size_t columns) : had_value_(columns, false) {}
    std::string log;
    std::size_t files = 0;
    void other(std::string_view path, IndexStatus status, double size) override {
        file('o', path, static_cast<int>(status), size);
    }
    void failed(std::string_view path, double size, ErrorKind kind, std::string_view message) override {
        file('f', path, static_cast<int>(kind), size);
        log.append(message);
    }
    void indexed(std::string_view path, double size, std::string_view stop_reason, double stop_offset) override {
        file('i', path, 0, size);
        log.append(stop_reason);
        number_bits(stop_offset);
    }
    void text(std::size_t column, PackedCell cell, std::string_view value) override {
        cell_seen(column, cell);
        log += static_cast<char>(cell);
        if (cell == PackedCell::Value) log.append(value).push_back('\0');
    }
    void number(std::size_t column, PackedCell cell, double value) override {
        cell_seen(column, cell);
        log += static_cast<char>(cell);
        if (cell == PackedCell::Value) number_bits(value);
    }

private:
    std::vector<bool> had_value_;
    void file(char kind, std::string_view path, int code, double size) {
        ++files;
        log += kind;
        log.append(path).push_back('\0');
        log += static_cast<char>(code);
        number_bits(size);
    }
    void number_bits(double v) { log.append(reinterpret_cast<const char*>(&v), sizeof v); }
    void cell_seen(std::size_t column, PackedCell cell) {
        check(column < had_value_.size());
        if (cell == PackedCell::Same) check(had_value_[column]);
        had_value_[column] = cell != PackedCell::Missing && (cell == PackedCell::Value || had_value_[column]);
    }
};

std::vector<std::uint8_t> header_of(const std::vector<std::uint8_t>& empty) {
    // An empty block ends with its count, one byte (0); the rest is the header.
    return std::vector<std::uint8_t>(empty.begin(), empty.end() - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool raw_text = (data[0] & 1) != 0;
    const bool paths = (data[0] & 2) != 0;
    static const std::vector<IndexColumn> columns = default_index_columns();
    static const std::vector<std::uint8_t> part_header[2] = {
        header_of(IndexTable({}, columns, false).pack()), header_of(IndexTable({}, columns, true).pack())};
    static const std::vector<std::uint8_t> paths_header = header_of(pack_paths(std::vector<std::string>{}));

    std::vector<std::uint8_t> bytes = paths ? paths_header : part_header[raw_text ? 1 : 0];
    bytes.insert(bytes.end(), data + 1, data + size);

    if (paths) {
        std::vector<std::string> list;
        try {
            list = unpack_paths(bytes.data(), bytes.size());
        } catch (const DcmError&) {
            return 0;
        }
        const std::vector<std::uint8_t> again = pack_paths(list);
        check(unpack_paths(again.data(), again.size()) == list);
        return 0;
    }

    PackedPartReader reader(columns, raw_text);
    Recorder first(columns.size()), second(columns.size());
    try {
        reader.read(bytes.data(), bytes.size(), first);
    } catch (const DcmError&) {
        return 0;
    }
    check(first.files == reader.files(bytes.data(), bytes.size()));
    reader.read(bytes.data(), bytes.size(), second);
    check(first.log == second.log);
    return 0;
}
