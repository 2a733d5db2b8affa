// Indexing many files into one table of chosen elements: each worker thread
// parses a file's header into plain values (text cells, numbers, dates); the
// caller turns the finished table into whatever its host needs.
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

namespace quandor {

// How a column's cells are typed. Numbers and dates only for elements the
// dictionary declares single-valued; everything else stays text.
enum class IndexType : std::uint8_t { Text, Integer, Real, Date };

struct IndexColumn {
    std::string name;  // keyword, or the tag text for elements the dictionary does not know
    std::uint16_t group = 0;
    std::uint16_t element = 0;
    IndexType type = IndexType::Text;
};

// The column for a request: a tag text, a keyword or a name (as the tag value
// reader accepts). False when it names no element.
bool index_column_for(const std::string& request, IndexColumn& column);

// transfer_syntax followed by the patient/study/series/instance/image columns.
std::vector<IndexColumn> default_index_columns();

enum class IndexStatus : std::uint8_t { Pending, Indexed, NotDicom, Failed };

class PackedPartVisitor;

class IndexTable {
public:
    // `files`: regular files as a folder walk listed them (list_files); they
    // are opened without a type check first, and one that is no longer a
    // regular file fails to open.
    IndexTable(std::vector<std::string> files, std::vector<IndexColumn> columns, bool raw_text);
    ~IndexTable();
    IndexTable(IndexTable&&) = default;
    IndexTable& operator=(IndexTable&&) = delete;

    // Reads file i; safe to call from several threads for different i.
    void index_file(std::size_t i);
    // The first file from `from` on that index_file has not finished (size()
    // when all have): files [from, that) may be visited while other threads
    // still read later ones.
    std::size_t read_through(std::size_t from) const;

    std::size_t size() const { return files_.size(); }
    const std::vector<IndexColumn>& columns() const { return columns_; }
    const std::string& file(std::size_t i) const { return files_[i]; }
    IndexStatus status(std::size_t i) const { return status_[i]; }
    double file_size(std::size_t i) const { return sizes_[i]; }
    // The failure text of a Failed file.
    std::string_view message(std::size_t i) const { return row(i).text; }
    // What kind of failure it was (Unspecified: the file's content).
    ErrorKind failure_kind(std::size_t i) const { return row(i).failure_kind; }
    // Whether an indexed file was read to its end; where and why not.
    bool complete(std::size_t i) const { return row(i).stop_reason.empty(); }
    double stop_offset(std::size_t i) const { return row(i).stop_offset; }
    const std::string& stop_reason(std::size_t i) const { return row(i).stop_reason; }

    // Cell accessors; `column` indexes columns(). False when the file lacks
    // the element (or, for typed cells, its value is not a single number or date).
    bool text(std::size_t i, std::size_t column, std::string_view& out) const;
    bool number(std::size_t i, std::size_t column, double& out) const;

    // The whole table as bytes, so that a part indexed in another process
    // (a worker session, a cluster node) travels as one block rather than as
    // thousands of R strings; read_packed_part reads it back.
    std::vector<std::uint8_t> pack() const;
    // Shows the table file by file, as read_packed_part shows a packed part:
    // hosts build their result from either with one visitor.
    void visit(PackedPartVisitor& visitor) const;
    // The same for files [begin, end) only, so that a host can build from
    // the files read so far. `above` carries the last indexed file before
    // `begin` from one call to the next: size() before the first call.
    // Owns nothing while the visitor runs (a host's visitor may leave by a
    // jump that skips destructors).
    void visit(PackedPartVisitor& visitor, std::size_t begin, std::size_t end, std::size_t& above) const;
    // Frees what files [begin, end) hold, once a host has built from them
    // and no later visit compares with them (those before `above`), so that
    // the table and the host's result are not both held in full: their
    // paths then read as empty and their text cells as missing, and once a
    // whole block of files is released, their numbers too. Statuses, sizes
    // and failures stay. Calls follow each other: each begins where the last
    // ended.
    void release(std::size_t begin, std::size_t end);

private:
    struct Row {
        std::string text;                   // text cells back to back; a failure's message
        std::vector<std::uint32_t> bounds;  // begin/end per text column; begin == kMissing when absent
        std::string stop_reason;            // empty when the walk reached the end
        double stop_offset = 0;
        ErrorKind failure_kind = ErrorKind::Unspecified;
    };
    static constexpr std::uint32_t kMissing = 0xFFFFFFFFu;

    std::vector<std::string> files_;
    std::vector<IndexColumn> columns_;
    bool raw_text_;
    std::vector<std::size_t> slot_;  // per column: its text slot or its number slot
    std::vector<std::size_t> text_columns_, number_columns_;  // per slot: its column
    std::size_t text_count_ = 0;
    std::size_t number_count_ = 0;
    std::vector<std::pair<std::uint32_t, std::size_t>> by_tag_;  // (group << 16 | element) -> column, sorted
    std::vector<std::uint32_t> wanted_;  // the tags the parser keeps records for, sorted
    std::vector<IndexStatus> status_;
    std::vector<double> sizes_;
    // Set (release) when index_file(i) has finished with file i's row.
    std::unique_ptr<std::atomic<bool>[]> read_;

    // Rows and numbers live in blocks of kBlockRows files, made when a file
    // of the block is first read and freed by release() once built from:
    // memory follows the files being read and built, not all files.
    static constexpr std::size_t kBlockRows = 1024;
    struct Block {
        Row rows[kBlockRows];
        std::vector<double> numbers;        // row-major: numbers[r * number_count_ + slot]
        std::vector<std::uint8_t> present;  // same shape
    };
    std::unique_ptr<std::atomic<Block*>[]> blocks_;  // null: not made yet, or freed
    std::size_t block_count() const { return (files_.size() + kBlockRows - 1) / kBlockRows; }
    Block& block_to_write(std::size_t i);  // makes file i's block if needed (any thread)
    const Block* block(std::size_t i) const { return blocks_[i / kBlockRows].load(std::memory_order_acquire); }
    // File i's row; an empty row when its block is gone or was never made.
    const Row& row(std::size_t i) const;
};

// What a packed part holds, file by file, for a host that builds its own
// columns straight from the bytes: no intermediate table, and a cell equal
// to the one above it (the same column of the previous indexed file in the
// part) arrives as Same, so its value need not be made again.
enum class PackedCell : std::uint8_t { Missing, Same, Value };

class PackedPartVisitor {
public:
    // A file that was not DICOM, or (with a stop at the first failure) never read.
    virtual void other(std::string_view path, IndexStatus status, double size) = 0;
    virtual void failed(std::string_view path, double size, ErrorKind kind, std::string_view message) = 0;
    // An indexed file; its cells follow: every text column, then every
    // number column, each group in column order (`column` indexes columns()).
    virtual void indexed(std::string_view path, double size, std::string_view stop_reason, double stop_offset) = 0;
    virtual void text(std::size_t column, PackedCell cell, std::string_view value) = 0;
    virtual void number(std::size_t column, PackedCell cell, double value) = 0;

protected:
    ~PackedPartVisitor() = default;
};

// Reads a part packed by IndexTable::pack with these columns and text mode,
// in file order. Bytes that are not such a part (cut, or from another
// version) raise "Not an index part made by this version of quandor",
// possibly after the visitor has seen some files (a host building from a
// part drops what it built then). A Same cell always follows a cell of that
// column that had a value.
void read_packed_part(const std::uint8_t* data, std::size_t size, const std::vector<IndexColumn>& columns,
                      bool raw_text, PackedPartVisitor& visitor);

// The same as a reader that keeps its working state between parts, so that
// read() owns nothing while the visitor runs (a host's visitor may leave by
// a jump that skips destructors). Each read() starts afresh.
class PackedPartReader {
public:
    PackedPartReader(const std::vector<IndexColumn>& columns, bool raw_text);
    void read(const std::uint8_t* data, std::size_t size, PackedPartVisitor& visitor);
    // How many files a part says it holds (its header checked, not the rest).
    std::uint64_t files(const std::uint8_t* data, std::size_t size) const;

private:
    const std::vector<IndexColumn>& columns_;
    bool raw_text_;
    std::vector<std::size_t> text_columns_, number_columns_;
    // Whether each column's cell in the previous indexed file had a value,
    // and for text, that value (empty when it had none).
    std::vector<std::uint8_t> text_above_, number_above_;
    std::vector<std::string> text_value_;
    std::string path_;
};

// A list of paths as one block for another process (each path stored as what
// differs from the one before), and back. unpack_paths raises the same error
// as read_packed_part on bytes that are not such a block.
std::vector<std::uint8_t> pack_paths(const std::vector<std::string>& paths);
std::vector<std::uint8_t> pack_paths(const std::string* paths, std::size_t count);
std::vector<std::string> unpack_paths(const std::uint8_t* data, std::size_t size);

// Days since 1970-01-01 of a DA value ("YYYYMMDD", or the old "YYYY.MM.DD");
// false for anything else, including impossible dates.
bool parse_da_days(std::string_view text, double& days);

}  // namespace quandor
