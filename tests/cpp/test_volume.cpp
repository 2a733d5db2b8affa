// Volumes from slices: frame descriptions found in functional-group records,
// geometry that tolerates rounded header values, NIfTI rotations for every
// kind of orientation, the parallel gzip stream and the thread pool's errors.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dataset/dataset.h"
#include "common/error.h"
#include "volume/nifti.h"
#include "volume/volume.h"

using quandor::DcmElementRecord;
using quandor::DcmError;
using quandor::DcmParsedFile;
using quandor::VolumeFileFacts;
using quandor::VolumePlan;
using quandor::VolumeSlice;

namespace {

struct Rec {
    std::uint16_t group, element;
    std::string value;
    std::int32_t depth;
    std::string path;
};

// The file's path table entry for a path text such as "(5200,9230)/(0020,9113)",
// created on first use.
std::uint32_t path_index_of(DcmParsedFile& f, const std::string& path) {
    std::uint32_t index = 0;
    for (std::size_t at = 0; at < path.size(); at += 12) {
        const auto group = static_cast<std::uint16_t>(std::stoul(path.substr(at + 1, 4), nullptr, 16));
        const auto element = static_cast<std::uint16_t>(std::stoul(path.substr(at + 6, 4), nullptr, 16));
        std::uint32_t found = 0;
        for (std::size_t i = 0; i < f.sequence_nodes.size() && found == 0; ++i) {
            const quandor::DcmPathNode& n = f.sequence_nodes[i];
            if (n.parent == index && n.group == group && n.element == element) found = static_cast<std::uint32_t>(i + 1);
        }
        if (found == 0) {
            f.sequence_nodes.push_back({index, group, element});
            found = static_cast<std::uint32_t>(f.sequence_nodes.size());
        }
        index = found;
    }
    return index;
}

DcmParsedFile records(const std::vector<Rec>& recs) {
    DcmParsedFile f;
    f.path = "multi.dcm";
    for (const Rec& r : recs) {
        DcmElementRecord e;
        e.group = r.group;
        e.element = r.element;
        e.value = r.value;
        e.depth = r.depth;
        e.path_index = path_index_of(f, r.path);
        f.elements.push_back(e);
    }
    return f;
}

const std::string kPerFrame = "(5200,9230)";
const std::string kShared = "(5200,9229)";

// One per-frame item holding only a Plane Position macro.
std::vector<Rec> position_item(const std::string& position) {
    return {{0x0020, 0x9113, "[Sequence]", 1, kPerFrame}, {0x0020, 0x0032, position, 2, kPerFrame + "/(0020,9113)"}};
}

}  // namespace

TEST(VolumeSlices, PerFrameItemsAreToldApartByTheirTagOrder) {
    std::vector<Rec> recs = {{0x0020, 0x000E, "1.2.3", 0, ""},
                             {0x0020, 0x0037, "1\\0\\0\\0\\1\\0", 0, ""},
                             {0x0028, 0x0008, "3", 0, ""},
                             {0x0028, 0x0010, "2", 0, ""},
                             {0x0028, 0x0011, "2", 0, ""},
                             {0x0028, 0x1053, "9", 0, ""},
                             {0x5200, 0x9229, "[Sequence]", 0, ""},
                             {0x0028, 0x9110, "[Sequence]", 1, kShared},
                             {0x0028, 0x0030, "0.5\\0.5", 2, kShared + "/(0028,9110)"},
                             {0x5200, 0x9230, "[Sequence]", 0, ""}};
    // Items of one macro each follow one another with the same tag; the
    // second item also carries its own slope.
    for (const Rec& r : position_item("0\\0\\7")) recs.push_back(r);
    for (const Rec& r : position_item("0\\0\\3")) recs.push_back(r);
    recs.push_back({0x0028, 0x9145, "[Sequence]", 1, kPerFrame});
    recs.push_back({0x0028, 0x1053, "2", 2, kPerFrame + "/(0028,9145)"});
    for (const Rec& r : position_item("0\\0\\5")) recs.push_back(r);
    int frames = 0;
    const std::vector<VolumeSlice> slices = quandor::volume_slices_of(records(recs), 4, frames);
    ASSERT_EQ(frames, 3);
    ASSERT_EQ(slices.size(), 3u);
    const double z[3] = {7, 3, 5};
    const double slope[3] = {9, 2, 9};  // own value, else the top level's
    for (int f = 0; f < 3; ++f) {
        EXPECT_EQ(slices[f].file, 4u);
        EXPECT_EQ(slices[f].frame, f);
        EXPECT_TRUE(slices[f].has_position);
        EXPECT_DOUBLE_EQ(slices[f].position[2], z[f]);
        EXPECT_DOUBLE_EQ(slices[f].slope, slope[f]);
        ASSERT_EQ(slices[f].pixel_spacing.size(), 2u);
        EXPECT_DOUBLE_EQ(slices[f].pixel_spacing[0], 0.5);  // from the shared groups
        EXPECT_TRUE(slices[f].has_orientation);
    }
    EXPECT_TRUE(slices[1].rescale_in_groups);
    EXPECT_FALSE(slices[0].rescale_in_groups);

    // A small file cannot hold two billion frames: refused before any is planned.
    const DcmParsedFile huge = records({{0x0028, 0x0008, "2000000000", 0, ""},
                                        {0x0028, 0x0010, "512", 0, ""},
                                        {0x0028, 0x0011, "512", 0, ""}});
    EXPECT_THROW(quandor::volume_slices_of(huge, 0, frames, 4096), DcmError);

    // Four items for three frames: refused rather than guessed.
    for (const Rec& r : position_item("0\\0\\9")) recs.push_back(r);
    EXPECT_THROW(quandor::volume_slices_of(records(recs), 0, frames), DcmError);
}

namespace {

VolumeSlice axial(std::size_t file, double x, double y, double z) {
    VolumeSlice s;
    s.file = file;
    s.rows = 4;
    s.columns = 5;
    s.has_position = s.has_orientation = true;
    s.position[0] = x;
    s.position[1] = y;
    s.position[2] = z;
    const double o[6] = {1, 0, 0, 0, 1, 0};
    std::copy(o, o + 6, s.orientation);
    s.pixel_spacing = {0.75, 0.75};
    s.series_uid = "1.2";
    s.sop_uid = "1.2." + std::to_string(file);
    return s;
}

VolumePlan plan_of(std::vector<VolumeSlice> slices) {
    std::vector<std::string> files;
    for (std::size_t i = 0; i < slices.size(); ++i) files.push_back("f" + std::to_string(i));
    return quandor::plan_volume_from_slices(files, std::vector<int>(slices.size(), 1), std::move(slices),
                                            VolumeFileFacts());
}

}  // namespace

TEST(VolumePlan, RoundedPositionsAreNeitherUnevenNorTilted) {
    // Positions written with three decimals, as scanners do: 0.6667 mm apart
    // on the normal, in-plane noise of half a micrometre.
    std::vector<VolumeSlice> slices;
    for (int k = 0; k < 60; ++k) {
        const double z = std::round(k * 2.0 / 3.0 * 1000.0) / 1000.0;
        slices.push_back(axial(static_cast<std::size_t>(59 - k), -120.25 + (k % 2) * 0.0005, 80.5, z));
    }
    const VolumePlan plan = plan_of(slices);
    EXPECT_TRUE(plan.warnings.empty()) << plan.warnings.front();
    EXPECT_EQ(plan.tilt_degrees, 0.0);
    EXPECT_EQ(plan.locations, 60);
    EXPECT_NEAR(plan.spacing[2], 2.0 / 3.0, 1e-3);
    EXPECT_EQ(plan.slices.front().file, 59u);  // lowest z first
    EXPECT_DOUBLE_EQ(plan.affine[8 + 2], plan.spacing[2]);
}

TEST(VolumePlan, EqualImagesPerPositionWithoutTimeKeysAreReadButReported) {
    std::vector<VolumeSlice> slices;
    for (int t = 0; t < 2; ++t) {
        for (int k = 0; k < 3; ++k) {
            VolumeSlice s = axial(static_cast<std::size_t>(3 * t + k), 0, 0, 2.0 * k);
            s.instance = 10 * t + k;
            slices.push_back(s);
        }
    }
    VolumePlan plan = plan_of(slices);
    EXPECT_EQ(plan.locations, 3);
    EXPECT_EQ(plan.volumes, 2);
    ASSERT_EQ(plan.warnings.size(), 1u);
    EXPECT_NE(plan.warnings[0].find("no time, echo or trigger value"), std::string::npos);
    EXPECT_EQ(plan.slices[3].file, 3u);  // second volume starts with the later instance

    // With echo times the same stack is an ordinary 4-D series.
    for (VolumeSlice& s : slices) s.echo = s.file < 3 ? 90.0 : 15.0;
    plan = plan_of(slices);
    EXPECT_TRUE(plan.warnings.empty());
    EXPECT_EQ(plan.slices[0].file, 3u);  // the shorter echo first
}

TEST(NiftiHeader, QuaternionGivesBackEveryOrientation) {
    // Direction columns (row axis, column axis, slice axis) in LPS, including
    // left-handed grids and half-turns, where the quaternion's scalar part is 0.
    const std::vector<std::vector<double>> cases = {
        {0, 1, 0, 1, 0, 0, 0, 0, 1},     // axial, as read: rows down y, columns along x
        {0, 0, -1, 0, 1, 0, -1, 0, 0},   // sagittal
        {0, 0, -1, 1, 0, 0, 0, 1, 0},    // coronal
        {1, 0, 0, 0, 1, 0, 0, 0, 1},     // identity in LPS: a half-turn in RAS
        {0, 1, 0, 1, 0, 0, 0, 0, -1},    // axial, slices towards the feet
        {-0.48, 0.36, 0.8, 0.6, 0.8, 0, 0.64, -0.48, 0.6},  // oblique
    };
    for (const auto& c : cases) {
        VolumePlan plan;
        plan.rows = 2;
        plan.columns = 3;
        plan.locations = 4;
        plan.spacing[0] = 0.5;
        plan.spacing[1] = 0.75;
        plan.spacing[2] = 2.0;
        std::copy(c.begin(), c.end(), plan.direction);
        for (int j = 0; j < 3; ++j) {
            for (int i = 0; i < 3; ++i) plan.affine[4 * j + i] = c[3 * j + i] * plan.spacing[j];
        }
        plan.affine[12] = 10;
        plan.affine[13] = -20;
        plan.affine[14] = 30;
        plan.origin[0] = 10;
        plan.origin[1] = -20;
        plan.origin[2] = 30;
        const std::vector<std::uint8_t> h = quandor::nifti_header(plan, quandor::NiftiEncoding());
        auto f32 = [&](std::size_t at) {
            float v;
            std::memcpy(&v, h.data() + at, 4);
            return static_cast<double>(v);
        };
        const double qfac = f32(76), b = f32(256), c2 = f32(260), d = f32(264);
        const double a = std::sqrt(std::max(0.0, 1.0 - b * b - c2 * c2 - d * d));
        const double R[3][3] = {{a * a + b * b - c2 * c2 - d * d, 2 * (b * c2 - a * d), 2 * (b * d + a * c2)},
                                {2 * (b * c2 + a * d), a * a + c2 * c2 - b * b - d * d, 2 * (c2 * d - a * b)},
                                {2 * (b * d - a * c2), 2 * (c2 * d + a * b), a * a + d * d - c2 * c2 - b * b}};
        for (int i = 0; i < 3; ++i) {
            const double sign = i < 2 ? -1.0 : 1.0;  // LPS to RAS
            for (int j = 0; j < 3; ++j) {
                const double expected = sign * plan.affine[4 * j + i];
                // Float storage of b, c, d leaves a (recomputed from them) near a
                // half-turn only good to ~1e-4; the sform is exact.
                const double q = R[i][j] * (j == 2 ? qfac : 1.0) * plan.spacing[j];
                EXPECT_NEAR(q, expected, 1e-3) << "direction " << c[0] << "," << c[1] << "," << c[2] << " at " << i
                                               << "," << j;
                EXPECT_NEAR(f32(280 + 16 * i + 4 * j), expected, 1e-6);
            }
        }
        EXPECT_NEAR(f32(268), -10, 1e-6);
        EXPECT_NEAR(f32(272), 20, 1e-6);
        EXPECT_NEAR(f32(276), 30, 1e-6);
    }
}

TEST(Gzip, ParallelBlocksMakeOneValidStream) {
    // Several blocks, the last one partial, and data that compresses unevenly.
    std::vector<std::uint8_t> data(3 * (1u << 20) + 12345);
    std::uint32_t x = 12345;
    for (std::size_t i = 0; i < data.size(); ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = i % 3 == 0 ? static_cast<std::uint8_t>(x >> 24) : static_cast<std::uint8_t>(i / 4096);
    }
    for (unsigned threads : {1u, 3u}) {
        const std::vector<std::uint8_t> gz = quandor::gzip_parallel(data.data(), data.size(), 6, threads);
        z_stream zs{};
        ASSERT_EQ(inflateInit2(&zs, 16 + 15), Z_OK);  // gzip wrapper: checks CRC and length
        std::vector<std::uint8_t> back(data.size() + 16);
        zs.next_in = const_cast<Bytef*>(gz.data());
        zs.avail_in = static_cast<uInt>(gz.size());
        zs.next_out = back.data();
        zs.avail_out = static_cast<uInt>(back.size());
        const int rc = inflate(&zs, Z_FINISH);
        const std::size_t produced = zs.total_out;
        const std::size_t unread = zs.avail_in;
        inflateEnd(&zs);
        EXPECT_EQ(rc, Z_STREAM_END);
        EXPECT_EQ(unread, 0u);  // one member, nothing after it
        ASSERT_EQ(produced, data.size());
        back.resize(produced);
        EXPECT_TRUE(back == data);
    }
    const std::vector<std::uint8_t> empty = quandor::gzip_parallel(nullptr, 0, 6, 2);
    EXPECT_EQ(empty.size(), 20u);  // header, an empty final block, trailer
}
