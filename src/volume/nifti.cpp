// NIfTI-1 writing. DICOM's patient coordinates are LPS (x to the patient's
// left, y to the back); NIfTI's are RAS (x to the right, y to the front), so
// both affines get their first two rows negated. The voxel layout is the one
// R holds (row index fastest), so the data is written without reordering.
#include "volume/nifti.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/version.h"
#include "writer/writer.h"

namespace quandor {

namespace {

// NIfTI-1's fixed header size. It is written into sizeof_hdr at byte 0, which a NIfTI-1 header
// must hold as 348.
constexpr std::size_t kHeaderBytes = 348;
// The four extension bytes stay zero, which declares no extensions. The same value goes into
// vox_offset at byte 108, so voxel data begins right after the flag.
constexpr std::size_t kVoxOffset = 352;  // header + 4-byte extension flag

// Little-endian, low byte first. A negative value keeps its two's-complement bits, so -1 becomes
// FF FF.
void put16(std::uint8_t* at, std::int16_t v) {
    const auto u = static_cast<std::uint16_t>(v);
    at[0] = static_cast<std::uint8_t>(u & 0xFF);
    at[1] = static_cast<std::uint8_t>(u >> 8);
}
// Least significant byte first: 0x01020304 is stored as 04 03 02 01.
void put32(std::uint8_t* at, std::uint32_t u) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>((u >> (8 * i)) & 0xFF);
}
// The signed-to-unsigned conversion keeps the bit pattern, so -2 is stored as FE FF FF FF.
void put_i32(std::uint8_t* at, std::int32_t v) { put32(at, static_cast<std::uint32_t>(v)); }
// Narrows to float before writing its IEEE bits little-endian, so digits beyond float precision
// are lost. memcpy reads the bits without aliasing the float through an integer pointer.
void put_f32(std::uint8_t* at, double v) {
    const float f = static_cast<float>(v);
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    put32(at, u);
}

// min and max start at +inf and -inf so the first take sets both. With nothing taken, pick_type
// sees min = +inf and max = -inf, and both int16 tests pass.
struct Range {
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();
    bool integral = true;
    void take(double v) {
        if (v < min) min = v;
        if (v > max) max = v;
        // NaN fails floor(v) == v and so forces float32. An infinity stays "integral" but then
        // fails every integer range test.
        if (integral && !(std::floor(v) == v)) integral = false;
    }
};

// The narrowest integer type holding every value, or float32.
void pick_type(const Range& r, NiftiEncoding& e) {
    // Tried narrowest first, and signed before unsigned. 0..200 gets int16, 0..40000 gets uint16,
    // and -1..40000 gets int32.
    if (r.integral && r.min >= -32768 && r.max <= 32767) {
        e.datatype = kNiftiInt16;
        e.bytes = 2;
    } else if (r.integral && r.min >= 0 && r.max <= 65535) {
        e.datatype = kNiftiUint16;
        e.bytes = 2;
    } else if (r.integral && r.min >= -2147483648.0 && r.max <= 2147483647.0) {
        e.datatype = kNiftiInt32;
        e.bytes = 4;
    } else {
        e.datatype = kNiftiFloat32;
        e.bytes = 4;
    }
}

// Rotation to unit quaternion (b, c, d), a >= 0, for a proper rotation.
void quaternion(const double R[3][3], double& b, double& c, double& d) {
    // a starts as trace + 1. For the identity the trace is 3, so a becomes 0.5 * sqrt(4) = 1 and b
    // = c = d = 0.
    double a = R[0][0] + R[1][1] + R[2][2] + 1.0;
    // Above 0.5 the scalar part is at least 0.5 * sqrt(0.5), about 0.354, so dividing by it is
    // stable. Otherwise the component with the largest diagonal term is taken from a square root
    // instead.
    if (a > 0.5) {
        a = 0.5 * std::sqrt(a);
        b = 0.25 * (R[2][1] - R[1][2]) / a;
        c = 0.25 * (R[0][2] - R[2][0]) / a;
        d = 0.25 * (R[1][0] - R[0][1]) / a;
    } else {
        const double xd = 1.0 + R[0][0] - (R[1][1] + R[2][2]);
        const double yd = 1.0 + R[1][1] - (R[0][0] + R[2][2]);
        const double zd = 1.0 + R[2][2] - (R[0][0] + R[1][1]);
        // A 180-degree turn about x, diag(1,-1,-1), gives trace + 1 = 0 and xd = 4. That yields b
        // = 1 and a = c = d = 0.
        if (xd > 1.0) {
            b = 0.5 * std::sqrt(xd);
            c = 0.25 * (R[0][1] + R[1][0]) / b;
            d = 0.25 * (R[0][2] + R[2][0]) / b;
            a = 0.25 * (R[2][1] - R[1][2]) / b;
        } else if (yd > 1.0) {
            c = 0.5 * std::sqrt(yd);
            b = 0.25 * (R[0][1] + R[1][0]) / c;
            d = 0.25 * (R[1][2] + R[2][1]) / c;
            a = 0.25 * (R[0][2] - R[2][0]) / c;
        } else {
            d = 0.5 * std::sqrt(zd);
            b = 0.25 * (R[0][2] + R[2][0]) / d;
            c = 0.25 * (R[1][2] + R[2][1]) / d;
            a = 0.25 * (R[1][0] - R[0][1]) / d;
        }
        // Only b, c and d are written, and a reader rebuilds a as a non-negative square root. A
        // negative a therefore flips the whole quaternion, which is the same rotation.
        if (a < 0.0) {
            b = -b;
            c = -c;
            d = -d;
        }
    }
}

}  // namespace

NiftiEncoding choose_nifti_encoding(const VolumePlan& plan, const double* stored) {
    NiftiEncoding e;
    const std::uint64_t plane = plan.slice_values();
    const std::size_t n = plan.slices.size();
    const VolumeSlice& first = plan.slices.front();
    // A slope of 0 would read as "no scaling" in NIfTI.
    if (plan.uniform_rescale && first.slope != 0.0) {
        Range r;
        for (std::uint64_t i = 0; i < plane * n; ++i) r.take(stored[i]);
        // Stored values that are not whole fall through to the rescaled pass below.
        if (r.integral) {
            pick_type(r, e);
            e.scl_slope = first.slope;
            e.scl_inter = first.intercept;
            return e;
        }
    }
    Range r;
    // Each slice's own slope and intercept are used. The pick is then made on the real values.
    for (std::size_t k = 0; k < n; ++k) {
        const double* src = stored + k * plane;
        const double slope = plan.slices[k].slope, intercept = plan.slices[k].intercept;
        for (std::uint64_t i = 0; i < plane; ++i) r.take(src[i] * slope + intercept);
    }
    pick_type(r, e);
    // scl_slope and scl_inter keep their defaults of 1 and 0. nifti_bytes sees this flag and
    // rescales every slice itself.
    e.rescale_applied = true;
    return e;
}

// Fields go at the NIfTI-1 offsets: sizeof_hdr 0, dim 40, datatype 70, bitpix 72, pixdim 76,
// vox_offset 108, scl 112/116, xyzt_units 123, descrip 148, qform/sform codes 252/254, quaternion
// 256, qoffset 268, srow 280, magic 344. Everything else stays zero.
std::vector<std::uint8_t> nifti_header(const VolumePlan& plan, const NiftiEncoding& encoding) {
    std::vector<std::uint8_t> h(kVoxOffset, 0);
    std::uint8_t* p = h.data();
    put_i32(p + 0, static_cast<std::int32_t>(kHeaderBytes));
    p[38] = 'r';  // regular
    // dim_info keeps the slice dimension in bits 4-5; 3 names the third axis.
    p[39] = 3 << 4;  // slices along the third axis
    const bool four_d = plan.volumes > 1;
    // Must come before the int16 casts below, which would otherwise wrap a dimension such as
    // 40000.
    if (plan.rows > 32767 || plan.columns > 32767 || plan.locations > 32767 || plan.volumes > 32767) {
        throw DcmError("The volume is too large for a NIfTI-1 file: each dimension holds at most 32767");
    }
    // dim[0] counts the axes in use. Rows come first because the row index varies fastest. A 512 x
    // 512 x 100 single volume gives {3,512,512,100,1,1,1,1}.
    const std::int16_t dim[8] = {static_cast<std::int16_t>(four_d ? 4 : 3), static_cast<std::int16_t>(plan.rows),
                                 static_cast<std::int16_t>(plan.columns), static_cast<std::int16_t>(plan.locations),
                                 static_cast<std::int16_t>(plan.volumes), 1, 1, 1};
    for (int i = 0; i < 8; ++i) put16(p + 40 + 2 * i, dim[i]);
    put16(p + 70, encoding.datatype);
    put16(p + 72, static_cast<std::int16_t>(encoding.bytes * 8));

    // Rotation in RAS from the direction cosines; a left-handed grid flips
    // its third column and says so in qfac.
    double R[3][3];
    // Column j of R is axis j of plan.direction (3*j + i indexes its components), in DICOM LPS.
    // Rows 0 and 1 are negated into RAS.
    for (int i = 0; i < 3; ++i) {
        const double sign = i < 2 ? -1.0 : 1.0;
        for (int j = 0; j < 3; ++j) R[i][j] = sign * plan.direction[3 * j + i];
    }
    // Direction cosines stored with few digits are not quite orthogonal.
    auto column_norm = [&](int j) { return std::sqrt(R[0][j] * R[0][j] + R[1][j] * R[1][j] + R[2][j] * R[2][j]); };
    // Gram-Schmidt in axis order. Column 0 keeps its direction, and each later column loses its
    // projections on the earlier ones before it is normalised.
    for (int j = 0; j < 3; ++j) {
        if (j > 0) {
            for (int k = 0; k < j; ++k) {
                const double proj = R[0][j] * R[0][k] + R[1][j] * R[1][k] + R[2][j] * R[2][k];
                for (int i = 0; i < 3; ++i) R[i][j] -= proj * R[i][k];
            }
        }
        const double len = column_norm(j);
        for (int i = 0; i < 3; ++i) R[i][j] /= len;
    }
    const double det = R[0][0] * (R[1][1] * R[2][2] - R[1][2] * R[2][1]) -
                       R[0][1] * (R[1][0] * R[2][2] - R[1][2] * R[2][0]) +
                       R[0][2] * (R[1][0] * R[2][1] - R[1][1] * R[2][0]);
    double qfac = 1.0;
    // A quaternion holds only proper rotations. For the default axes, R's columns are (0,-1,0),
    // (-1,0,0) and (0,0,1), so det is -1. qfac then becomes -1 and the third column becomes
    // (0,0,-1), which the quaternion turns into b ≈ 0.7071, c ≈ -0.7071, d = 0.
    if (det < 0) {
        qfac = -1.0;
        for (int i = 0; i < 3; ++i) R[i][2] = -R[i][2];
    }
    double qb = 0, qc = 0, qd = 0;
    quaternion(R, qb, qc, qd);

    // Repetition Time in milliseconds becomes seconds, so 2000 becomes 2.0. When it is missing or
    // not positive, 1 s is used. It is written only for 4D files.
    const double tr_seconds =
        plan.facts.repetition_time && *plan.facts.repetition_time > 0 ? *plan.facts.repetition_time / 1000.0 : 1.0;
    // pixdim[0] carries qfac. Then come the spacing between rows, between columns and between
    // slices.
    const double pixdim[8] = {qfac, plan.spacing[0], plan.spacing[1], plan.spacing[2], four_d ? tr_seconds : 0.0,
                              0.0, 0.0, 0.0};
    for (int i = 0; i < 8; ++i) put_f32(p + 76 + 4 * i, pixdim[i]);
    put_f32(p + 108, static_cast<double>(kVoxOffset));
    put_f32(p + 112, encoding.scl_slope);
    put_f32(p + 116, encoding.scl_inter);
    // NIfTI unit codes 2 (mm) and 8 (s) share one byte of xyzt_units.
    p[123] = 2 | 8;  // millimetres, seconds
    const std::string descrip = std::string("quandor ") + kLibraryVersion;
    // descrip is an 80-byte field. Copying at most 79 bytes leaves the zero-filled last byte as
    // its terminator.
    std::memcpy(p + 148, descrip.data(), std::min<std::size_t>(descrip.size(), 79));

    // Scanner coordinates when the files place the slices; a tilted stack's
    // sheared grid has no quaternion form, so only the sform carries it.
    const std::int16_t sform_code = plan.geometry_known ? 1 : 0;
    // Code 1 means scanner coordinates. Without positions both codes are 0.
    const std::int16_t qform_code = plan.geometry_known && plan.tilt_degrees == 0.0 ? 1 : 0;
    put16(p + 252, qform_code);
    put16(p + 254, sform_code);
    put_f32(p + 256, qb);
    put_f32(p + 260, qc);
    put_f32(p + 264, qd);
    // qoffset is the first voxel's position, with x and y negated from LPS to RAS.
    put_f32(p + 268, -plan.origin[0]);
    put_f32(p + 272, -plan.origin[1]);
    put_f32(p + 276, plan.origin[2]);
    // plan.affine is column-major (affine[4*col + row]). Each srow row is negated for x and y, so
    // srow_x ends with minus the origin's x.
    for (int row = 0; row < 3; ++row) {
        const double sign = row < 2 ? -1.0 : 1.0;
        for (int col = 0; col < 4; ++col) put_f32(p + 280 + 16 * row + 4 * col, sign * plan.affine[4 * col + row]);
    }
    // "n+1" marks a single file with the voxels after the header.
    std::memcpy(p + 344, "n+1\0", 4);
    return h;
}

// Each slice is converted on its own task into its own byte range. Truncating casts are exact
// because choose_nifti_encoding picked integer types only for whole values within range.
std::vector<std::uint8_t> nifti_bytes(const VolumePlan& plan, const double* stored, const NiftiEncoding& encoding,
                                      unsigned threads) {
    const std::uint64_t plane = plan.slice_values();
    const std::size_t n = plan.slices.size();
    std::vector<std::uint8_t> out = nifti_header(plan, encoding);
    // The header bytes are kept and the voxel area is zero-filled. A 512 x 512 x 100 int16 volume
    // gives 352 + 52,428,800 bytes.
    out.resize(kVoxOffset + static_cast<std::size_t>(plane * n) * static_cast<std::size_t>(encoding.bytes));
    std::uint8_t* const data = out.data() + kVoxOffset;
    run_parallel(n, static_cast<int>(threads), [&](std::size_t k) {
        const double* src = stored + k * plane;
        std::uint8_t* dst = data + k * plane * static_cast<std::uint64_t>(encoding.bytes);
        // Without rescale_applied, the stored values are written as they are, and readers apply
        // scl_slope and scl_inter.
        const double slope = encoding.rescale_applied ? plan.slices[k].slope : 1.0;
        const double intercept = encoding.rescale_applied ? plan.slices[k].intercept : 0.0;
        switch (encoding.datatype) {
            case kNiftiInt16:
            case kNiftiUint16:
                for (std::uint64_t i = 0; i < plane; ++i) {
                    const double v = src[i] * slope + intercept;
                    // int16 goes through a signed cast so that negative values keep their
                    // two's-complement bits: -1024 gives 0xFC00, written 00 FC.
                    const auto u = encoding.datatype == kNiftiInt16
                                       ? static_cast<std::uint16_t>(static_cast<std::int16_t>(v))
                                       : static_cast<std::uint16_t>(v);
                    dst[2 * i] = static_cast<std::uint8_t>(u & 0xFF);
                    dst[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
                }
                break;
            case kNiftiInt32:
                for (std::uint64_t i = 0; i < plane; ++i) {
                    put_i32(dst + 4 * i, static_cast<std::int32_t>(src[i] * slope + intercept));
                }
                break;
            default:
                for (std::uint64_t i = 0; i < plane; ++i) put_f32(dst + 4 * i, src[i] * slope + intercept);
                break;
        }
    });
    return out;
}

std::vector<std::uint8_t> gzip_parallel(const std::uint8_t* data, std::size_t size, int level, unsigned threads) {
    // Blocks are deflated independently and joined with sync flushes into one
    // stream, so any gzip reader sees a single ordinary member.
    constexpr std::size_t kBlock = 1u << 20;
    // Blocks are 1 MiB. Empty input still gets one block, which Z_FINISH closes with an empty
    // final deflate block.
    const std::size_t blocks = std::max<std::size_t>(1, (size + kBlock - 1) / kBlock);
    std::vector<std::vector<std::uint8_t>> parts(blocks);
    std::vector<uLong> crcs(blocks);
    run_parallel(blocks, static_cast<int>(threads), [&](std::size_t b) {
        const std::size_t start = b * kBlock;
        const std::size_t len = std::min(kBlock, size - start);
        z_stream zs;
        std::memset(&zs, 0, sizeof zs);
        // windowBits -15 produces raw deflate with no zlib wrapper, because the gzip header and
        // trailer are written by hand below.
        if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            throw DcmError("Cannot start gzip compression");
        }
        std::vector<std::uint8_t>& part = parts[b];
        part.resize(deflateBound(&zs, static_cast<uLong>(len)) + 16);
        zs.next_in = const_cast<Bytef*>(data + start);
        zs.avail_in = static_cast<uInt>(len);
        zs.next_out = part.data();
        zs.avail_out = static_cast<uInt>(part.size());
        const bool last = b + 1 == blocks;
        const int rc = deflate(&zs, last ? Z_FINISH : Z_SYNC_FLUSH);
        // A sync flush is complete only when output space remains (avail_out > 0). Otherwise zlib
        // may still hold unflushed bytes. The last block must report Z_STREAM_END.
        const bool ok = last ? rc == Z_STREAM_END : (rc == Z_OK && zs.avail_in == 0 && zs.avail_out > 0);
        part.resize(zs.total_out);
        deflateEnd(&zs);
        if (!ok) throw DcmError("gzip compression failed");
        // The CRC is taken over the uncompressed block, seeded with zlib's initial value.
        crcs[b] = crc32(crc32(0L, Z_NULL, 0), data + start, static_cast<uInt>(len));
    });
    uLong crc = crcs[0];
    std::size_t total = 18;
    for (std::size_t b = 0; b < blocks; ++b) {
        total += parts[b].size();
        // crc32_combine needs the second block's length, and the last block may be shorter. For
        // 2.5 MiB the lengths are 1, 1 and 0.5 MiB.
        if (b > 0) crc = crc32_combine(crc, crcs[b], static_cast<z_off_t>(std::min(kBlock, size - b * kBlock)));
    }
    std::vector<std::uint8_t> out(total);
    // gzip magic, deflate method, no flags, zero time, OS 0xff (unknown); 18 = these 10 bytes plus
    // the 8-byte trailer.
    const std::uint8_t header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};
    std::memcpy(out.data(), header, 10);
    std::size_t at = 10;
    for (auto& part : parts) {
        if (!part.empty()) std::memcpy(out.data() + at, part.data(), part.size());
        at += part.size();
        // Each part is freed once copied, so the compressed data is not held twice.
        std::vector<std::uint8_t>().swap(part);
    }
    put32(out.data() + at, static_cast<std::uint32_t>(crc));
    // gzip's ISIZE holds the input length modulo 2^32.
    put32(out.data() + at + 4, static_cast<std::uint32_t>(size & 0xFFFFFFFFu));
    return out;
}

// The whole file is built in memory first, then compressed at level 6 if asked. *chosen is filled
// before anything can fail.
bool write_nifti(const VolumePlan& plan, const double* stored, const std::string& output, bool gzip,
                 unsigned threads, NiftiEncoding* chosen) {
    const NiftiEncoding encoding = choose_nifti_encoding(plan, stored);
    if (chosen) *chosen = encoding;
    std::vector<std::uint8_t> bytes = nifti_bytes(plan, stored, encoding, threads);
    if (gzip) {
        std::vector<std::uint8_t> packed = gzip_parallel(bytes.data(), bytes.size(), 6, threads);
        bytes.swap(packed);
    }
    // Only errors from writing are rewrapped as Write errors naming the output. Encoding and
    // compression errors pass unchanged.
    try {
        return write_spans_safely({ByteSpan{bytes.data(), bytes.size()}}, output);
    } catch (const DcmError&) {
        throw DcmError("Cannot open output path for writing NIfTI: " + output, ErrorKind::Write);
    }
}

// Each acquisition value is already JSON text. The orientation is the first slice's, left in
// DICOM's LPS.
std::string nifti_sidecar_json(const VolumePlan& plan) {
    std::string out = "{\n";
    auto add = [&](const std::string& key, const std::string& json) {
        // out starts as "{\n" (2 characters), so a separator is added only after the first entry.
        if (out.size() > 2) out += ",\n";
        out += "  " + json_string(key) + ": " + json;
    };
    for (const auto& kv : plan.facts.acquisition) add(kv.first, kv.second);
    // Reads plan.slices.front(), so the plan must hold slices.
    if (plan.geometry_known || plan.slices.front().has_orientation) {
        std::string orientation = "[";
        for (int i = 0; i < 6; ++i) {
            if (i) orientation += ", ";
            orientation += json_number(plan.slices.front().orientation[i]);
        }
        add("ImageOrientationPatientDICOM", orientation + "]");
    }
    add("ConversionSoftware", json_string("quandor"));
    add("ConversionSoftwareVersion", json_string(kLibraryVersion));
    return out + "\n}\n";
}

bool write_nifti_sidecar(const VolumePlan& plan, const std::string& output) {
    const std::string json = nifti_sidecar_json(plan);
    try {
        return write_spans_safely({ByteSpan{reinterpret_cast<const std::uint8_t*>(json.data()), json.size()}}, output);
    } catch (const DcmError&) {
        throw DcmError("Cannot open output path for writing JSON: " + output, ErrorKind::Write);
    }
}

}  // namespace quandor
