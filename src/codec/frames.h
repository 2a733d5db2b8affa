// Frames of encapsulated pixel data: which fragments make up each frame,
// and the frame's size as its stream header declares it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "codec/codec.h"

namespace quandor {

struct DcmFragmentRef {
    const std::uint8_t* data = nullptr;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;  // of its item, counted from the first item after the offset table
};

// Fragments [first, last) of one frame; empty when the frame is missing.
struct DcmFrameRange {
    std::size_t first = 0;
    std::size_t last = 0;
};

// Entries of a Basic Offset Table (32-bit) or of an Extended Offset Table
// (64-bit), little endian. A trailing partial entry is ignored.
std::vector<std::uint64_t> read_offsets(const std::uint8_t* data, std::size_t size, int width);

// Maps fragments to `frames` frames: by the offset table when it has one
// entry per frame that lands on fragments in order; else one fragment per
// frame when the counts agree; else everything for a single frame; else a
// new frame at each fragment that starts a codestream. RLE always takes one
// fragment per frame.
std::vector<DcmFrameRange> locate_frames(const std::vector<DcmFragmentRef>& fragments,
                                         const std::vector<std::uint64_t>& offsets, std::uint64_t frames,
                                         DcmCodec codec);

// A frame's bytes: a view of its fragment, or its fragments joined into
// `scratch`.
struct DcmFrameBytes {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};
DcmFrameBytes join_frame(const std::vector<DcmFragmentRef>& fragments, const DcmFrameRange& range,
                         std::vector<std::uint8_t>& scratch);

// Checks, from the stream header alone, that a frame declares the image the
// file declares (columns, rows, components): run on every frame asked for
// before the output is allocated, so a few bytes of garbage cannot make us
// reserve a declared gigabyte image. Throws DcmCodecError.
void check_stream_header(DcmCodec codec, const std::uint8_t* data, std::size_t size, const DcmFrameLayout& frame_layout);

// Runs fn(frame, worker) for frames 0..count-1 on the core's thread pool, up
// to one thread per core (worker numbers count from 0, below
// worker_count(count)); an exception stops the frames not yet started and
// the lowest failing frame's is rethrown once every thread has ended.
unsigned worker_count(std::uint64_t count);
void for_each_frame(std::uint64_t count, const std::function<void(std::uint64_t, unsigned)>& fn);

}  // namespace quandor
