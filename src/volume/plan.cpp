// Ordering slices into a volume and working out its geometry. Slices are
// ordered by their position projected on the slice normal, never by file
// name or Instance Number, and the slice spacing comes from those positions:
// Slice Thickness says how thick a slice is, not how far apart slices are.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <unordered_set>

#include "dataset/dataset.h"
#include "volume/volume.h"
#include "common/messages.h"

namespace quandor {

namespace {

// Slices closer than this along the normal share one location.
constexpr double kSameLocationMm = 0.01;
// Direction cosines written with a few digits differ by about this much.
constexpr double kOrientationTolerance = 1e-3;
// Spacing that differs from the median by more than this fraction is uneven.
constexpr double kUnevenFraction = 0.01;

// cross() is the right-handed product, so normal = row × column.
double dot(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
void cross(const double* a, const double* b, double* out) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}
double norm(const double* a) { return std::sqrt(dot(a, a)); }

// Four significant digits: 0.6999999 prints as 0.7 and 1234.56 as 1235.
std::string mm(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.4g", v);
    std::string s = buf;
    for (char& c : s) if (c == ',') c = '.';  // whatever the C locale says
    return s;
}

// Backslash-separated like a DICOM multi-value, for example 1\0\0\0\1\0.
std::string list_text(const double* v, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        if (i) out += '\\';
        out += mm(v[i]);
    }
    return out;
}

// Within one location: time point, echo, trigger delay, acquisition time,
// Instance Number, then input order. A missing key sorts first.
bool earlier_in_time(const VolumeSlice& a, const VolumeSlice& b) {
    auto cmp = [](const std::optional<double>& x, const std::optional<double>& y) {
        // A missing x scores -1, so a slice lacking the key comes earlier.
        if (x.has_value() != y.has_value()) return x.has_value() ? 1 : -1;
        if (!x || *x == *y) return 0;
        return *x < *y ? -1 : 1;
    };
    for (int c : {cmp(a.temporal, b.temporal), cmp(a.echo, b.echo), cmp(a.trigger, b.trigger),
                  cmp(a.acquisition_time, b.acquisition_time)}) {
        if (c) return c < 0;
    }
    if (a.instance.has_value() != b.instance.has_value()) return !a.instance.has_value();
    if (a.instance && *a.instance != *b.instance) return *a.instance < *b.instance;
    if (a.file != b.file) return a.file < b.file;
    return a.frame < b.frame;
}

// std::optional equality treats two missing values as equal. These four keys are the only ones
// that tell a position's images apart.
bool same_time_keys(const VolumeSlice& a, const VolumeSlice& b) {
    return a.temporal == b.temporal && a.echo == b.echo && a.trigger == b.trigger &&
           a.acquisition_time == b.acquisition_time;
}

}  // namespace

// Takes its inputs by value and moves them into the plan. plan.files and plan.frames_per_file are
// indexed by each slice's file.
VolumePlan plan_volume_from_slices(std::vector<std::string> files, std::vector<int> frames_per_file,
                                   std::vector<VolumeSlice> slices, VolumeFileFacts facts) {
    // Checked first, because everything below reads slices.front().
    if (slices.empty()) throw DcmError(msg::kNoImagesReadVolume);
    VolumePlan plan;
    plan.files = std::move(files);
    plan.frames_per_file = std::move(frames_per_file);
    plan.facts = std::move(facts);

    auto name = [&](const VolumeSlice& s) {
        std::string n = plan.files[s.file];
        // Frames are shown 1-based, only for files with more than one frame.
        if (plan.frames_per_file[s.file] > 1) n += " (frame " + std::to_string(s.frame + 1) + ")";
        return n;
    };
    auto names = [&](const std::vector<const VolumeSlice*>& list) {
        std::string out;
        // At most five names: seven slices give five names and " and 2 more".
        const std::size_t shown = std::min<std::size_t>(list.size(), 5);
        for (std::size_t i = 0; i < shown; ++i) out += (i ? ", " : "") + name(*list[i]);
        if (list.size() > shown) out += " and " + std::to_string(list.size() - shown) + " more";
        return out;
    };

    // Localizers first: they are the usual reason a stack does not fit together.
    std::vector<const VolumeSlice*> localizers;
    for (const VolumeSlice& s : slices) {
        if (s.localizer) localizers.push_back(&s);
    }
    // An input made only of localizers passes; only a mix is refused.
    if (!localizers.empty() && localizers.size() < slices.size()) {
        throw DcmError(msg::kLocalizersMixedIn + names(localizers));
    }

    // Every check below compares against the first slice.
    const VolumeSlice& first = slices.front();
    for (const VolumeSlice& s : slices) {
        if (s.samples != 1) throw DcmError(msg::kColourVolume + name(s));
        if (s.series_uid != first.series_uid) {
            throw DcmError(msg::kFilesBelongDifferentSeries + name(s) + " has Series Instance UID '" +
                           s.series_uid + "', the first file '" + first.series_uid + "'");
        }
        if (s.rows != first.rows || s.columns != first.columns) {
            throw DcmError(msg::kFilesDifferImageSize + name(s) + " is " + std::to_string(s.rows) + " x " +
                           std::to_string(s.columns) + ", the first file " + std::to_string(first.rows) + " x " +
                           std::to_string(first.columns));
        }
        if (s.has_orientation != first.has_orientation || s.has_position != first.has_position) {
            // Blames whichever of the two lacks position or orientation. When s has both, the
            // first slice is the one lacking.
            const VolumeSlice& lacking = (s.has_orientation && s.has_position) ? first : s;
            throw DcmError(msg::kFilesDifferInPlace + name(lacking) +
                           " has no Image Position (Patient) or Image Orientation (Patient)");
        }
        for (int i = 0; i < 6; ++i) {
            if (std::fabs(s.orientation[i] - first.orientation[i]) > kOrientationTolerance) {
                throw DcmError(msg::kFilesDifferImageOrientation + name(s) + " has " +
                               list_text(s.orientation, 6) + ", the first file " + list_text(first.orientation, 6));
            }
        }
        // Both lists must be equally long (both empty is allowed). Values may differ by 1e-4 of
        // the first: 0.5 against 0.5001 differs by 0.0001, above 0.00005, and is refused.
        if (s.pixel_spacing.size() != first.pixel_spacing.size() ||
            (!s.pixel_spacing.empty() &&
             (std::fabs(s.pixel_spacing[0] - first.pixel_spacing[0]) > 1e-4 * std::fabs(first.pixel_spacing[0]) ||
              std::fabs(s.pixel_spacing[1] - first.pixel_spacing[1]) > 1e-4 * std::fabs(first.pixel_spacing[1])))) {
            throw DcmError(msg::kFilesDifferPixelSpacing + name(s) + " has " +
                           (s.pixel_spacing.empty() ? std::string("none") : list_text(s.pixel_spacing.data(), 2)) +
                           ", the first file " +
                           (first.pixel_spacing.empty() ? std::string("none")
                                                        : list_text(first.pixel_spacing.data(), 2)));
        }
    }
    // Checked once after the loop, since every slice matched the first.
    if (first.rows < 1 || first.columns < 1) {
        throw DcmError(msg::kInvalidImageDimensions + name(first));
    }
    plan.rows = first.rows;
    plan.columns = first.columns;

    // Pixel Spacing's first value is the distance between rows, so it becomes spacing[0], the step
    // of the row index.
    if (!first.pixel_spacing.empty() && first.pixel_spacing[0] > 0 && first.pixel_spacing[1] > 0) {
        plan.spacing[0] = first.pixel_spacing[0];
        plan.spacing[1] = first.pixel_spacing[1];
    } else {
        plan.warnings.push_back("The images have no Pixel Spacing: 1 mm between rows and between columns is assumed.");
    }
    // Used only when positions cannot give a spacing, that is, with no positions or a single
    // location. source names the origin for the warning.
    auto nominal_slice_spacing = [&](std::string& source) {
        const auto& f = plan.facts;
        if (f.spacing_between_slices && *f.spacing_between_slices > 0) {
            source = "Spacing Between Slices";
            return *f.spacing_between_slices;
        }
        if (f.slice_thickness && *f.slice_thickness > 0) {
            source = "Slice Thickness";
            return *f.slice_thickness;
        }
        source = "nothing in the files (1 mm assumed)";
        return 1.0;
    };

    // Row and column axes: increasing row index moves along the column
    // direction cosine, increasing column index along the row cosine.
    double row_cosine[3] = {1, 0, 0}, column_cosine[3] = {0, 1, 0}, normal[3] = {0, 0, 1};
    if (first.has_orientation) {
        std::copy(first.orientation, first.orientation + 3, row_cosine);
        std::copy(first.orientation + 3, first.orientation + 6, column_cosine);
        const double nr = norm(row_cosine), nc = norm(column_cosine);
        cross(row_cosine, column_cosine, normal);
        const double nn = norm(normal);
        // Zero-length cosines, or parallel ones whose cross product is tiny, are refused. Row
        // (1,0,0) with column (1,0,0) gives a zero normal.
        if (nr < 1e-6 || nc < 1e-6 || nn < 1e-6 * nr * nc) {
            throw DcmError(msg::kOrientationNotTwoDirections + name(first));
        }
        for (int i = 0; i < 3; ++i) {
            row_cosine[i] /= nr;
            column_cosine[i] /= nc;
            normal[i] /= nn;
        }
    }

    const std::size_t n = slices.size();
    std::vector<std::vector<VolumeSlice>> locations;  // each in time order
    double step[3];
    double slice_spacing = 1.0;

    if (!first.has_position) {
        // Nothing places the slices: keep the order the files give, by
        // Instance Number, and say what was assumed.
        plan.geometry_known = false;
        // Stable, so slices that tie on number, file and frame keep input order.
        std::stable_sort(slices.begin(), slices.end(), [](const VolumeSlice& a, const VolumeSlice& b) {
            // Images without a number first, so the order stays consistent.
            if (a.instance.has_value() != b.instance.has_value()) return !a.instance.has_value();
            if (a.instance && *a.instance != *b.instance) return *a.instance < *b.instance;
            if (a.file != b.file) return a.file < b.file;
            return a.frame < b.frame;
        });
        // Each slice becomes its own location with one image.
        for (VolumeSlice& s : slices) locations.push_back({std::move(s)});
        std::string source;
        slice_spacing = nominal_slice_spacing(source);
        plan.warnings.push_back(
            "The images carry no position of their own in the patient: slices are in Instance Number (frame) "
            "order, " + mm(slice_spacing) + " mm apart as taken from " + source + ".");
        // With no orientation the normal stays (0,0,1).
        for (int i = 0; i < 3; ++i) step[i] = normal[i] * slice_spacing;
        // A file-level position, when there is one, still places the first slice.
        const VolumeSlice& f0 = locations.front().front();
        std::copy(f0.position, f0.position + 3, plan.origin);
    } else {
        if (!first.has_orientation) {
            plan.warnings.push_back(
                "The images have no Image Orientation (Patient): an axial stack (rows along x, columns along y, "
                "slices along z) is assumed.");
        }
        // along holds each slice's signed distance along the normal.
        std::vector<double> along(n);
        std::vector<std::size_t> order(n);
        for (std::size_t i = 0; i < n; ++i) {
            along[i] = dot(slices[i].position, normal);
            order[i] = i;
        }
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return along[a] < along[b]; });
        // Group by location, measured from each group's first slice.
        std::vector<std::vector<std::size_t>> groups;
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t i = order[k];
            // Distances are measured from the group's first slice, not chained. 0, 0.008 and 0.016
            // form {0, 0.008} and {0.016}, since 0.016 is more than 0.01 past 0.
            if (groups.empty() || along[i] - along[groups.back().front()] > kSameLocationMm) groups.push_back({});
            groups.back().push_back(i);
        }
        for (auto& g : groups) {
            std::vector<VolumeSlice> at;
            at.reserve(g.size());
            for (std::size_t i : g) at.push_back(slices[i]);
            std::stable_sort(at.begin(), at.end(), earlier_in_time);
            locations.push_back(std::move(at));
        }

        // The same instance given twice is read once.
        std::size_t repeated_count = 0;
        std::string first_repeated;
        for (auto& at : locations) {
            std::vector<VolumeSlice> kept;
            kept.reserve(at.size());
            std::unordered_set<std::string> uids;
            for (VolumeSlice& s : at) {
                // An empty SOP Instance UID never counts as a repeat. Repeats are looked for only
                // within one location.
                const bool seen = !s.sop_uid.empty() && !uids.insert(s.sop_uid).second;
                if (!seen) {
                    kept.push_back(std::move(s));
                } else if (++repeated_count == 1) {
                    first_repeated = name(s);
                }
            }
            at.swap(kept);
        }
        if (repeated_count > 0) {
            plan.warnings.push_back("The same image was given more than once and is read once: " +
                                    std::to_string(repeated_count) + " repeated image(s) left out, first " + first_repeated + ".");
        }

        // Every location keeps at least its first image, so no location is empty here.
        std::size_t per_location = locations.front().size();
        const bool regular = std::all_of(locations.begin(), locations.end(),
                                         [&](const auto& at) { return at.size() == per_location; });
        if (!regular) {
            // Several images at some positions only: not a time series but
            // duplicates. The first of each (in time order) is kept.
            std::string where;
            std::size_t extra = 0;
            for (std::size_t l = 0; l < locations.size(); ++l) {
                auto& at = locations[l];
                if (at.size() < 2) continue;
                if (where.empty()) {
                    where = mm(dot(at[0].position, normal)) + " mm along the normal (" + name(at[0]) + " and " +
                            name(at[1]) + ")";
                }
                extra += at.size() - 1;
                // Time order was sorted above, so the kept image is the earliest.
                at.resize(1);
            }
            plan.warnings.push_back("Duplicate slice positions: " + std::to_string(extra) +
                                    " image(s) share a position with another, first at " + where +
                                    "; the first image at each position is used.");
            per_location = 1;
        } else if (per_location > 1) {
            bool distinguished = true;
            for (const auto& at : locations) {
                for (std::size_t t = 1; t < at.size(); ++t) {
                    // Only neighbours are compared, which is enough after sorting by these keys.
                    if (same_time_keys(at[t - 1], at[t])) distinguished = false;
                }
            }
            if (!distinguished) {
                plan.warnings.push_back(
                    "Every position holds " + std::to_string(per_location) +
                    " images that no time, echo or trigger value tells apart: read as " +
                    std::to_string(per_location) + " volumes in Instance Number order.");
            }
        }
        plan.volumes = static_cast<int>(per_location);

        const std::size_t L = locations.size();
        const VolumeSlice& p0 = locations.front().front();
        std::copy(p0.position, p0.position + 3, plan.origin);
        if (L >= 2) {
            std::vector<double> gaps(L - 1);
            for (std::size_t l = 0; l + 1 < L; ++l) {
                gaps[l] = dot(locations[l + 1][0].position, normal) - dot(locations[l][0].position, normal);
            }
            std::vector<double> sorted = gaps;
            // nth_element places the upper middle at size/2. For an even count the largest of the
            // lower half is the lower middle: gaps {1,3} give (3 + 1) / 2 = 2.
            std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
            double median = sorted[sorted.size() / 2];
            if (sorted.size() % 2 == 0) {
                median = (median + *std::max_element(sorted.begin(), sorted.begin() + sorted.size() / 2)) / 2;
            }
            slice_spacing = median;
            std::size_t missing_gaps = 0, missing_slices = 0, uneven_gaps = 0;
            std::string missing_where, uneven_where;
            for (std::size_t l = 0; l + 1 < L; ++l) {
                const double g = gaps[l];
                if (std::fabs(g - median) <= kUnevenFraction * median) continue;
                // k is the nearest multiple of the median. With median 2.5, a gap of 7.45 gives k
                // = 3 and |7.45 - 7.5| = 0.05 ≤ 0.075, so 2 slices are missing. A gap of 7.4 (off
                // by 0.1) counts as uneven instead.
                const double k = std::round(g / median);
                const std::string where = "between slice " + std::to_string(l + 1) + " (" + name(locations[l][0]) +
                                          ") and slice " + std::to_string(l + 2) + " (" +
                                          name(locations[l + 1][0]) + "): " + mm(g) + " mm";
                if (k >= 2 && std::fabs(g - k * median) <= kUnevenFraction * median * k) {
                    ++missing_gaps;
                    missing_slices += static_cast<std::size_t>(k) - 1;
                    if (missing_where.empty()) missing_where = where;
                } else {
                    ++uneven_gaps;
                    if (uneven_where.empty()) uneven_where = where;
                }
            }
            if (missing_gaps > 0) {
                plan.warnings.push_back("Missing slices: about " + std::to_string(missing_slices) + " slice(s) in " +
                                        std::to_string(missing_gaps) + " gap(s), first " + missing_where +
                                        " against a median spacing of " + mm(median) +
                                        " mm; the affine assumes even spacing, attribute slice_positions holds the "
                                        "real positions.");
            }
            if (uneven_gaps > 0) {
                plan.warnings.push_back("Uneven slice spacing: " + std::to_string(uneven_gaps) +
                                        " gap(s) differ from the median spacing of " + mm(median) +
                                        " mm by more than 1%, first " + uneven_where +
                                        "; the affine assumes even spacing, attribute slice_positions holds the "
                                        "real positions.");
            }

            // Gantry tilt: the stack advances within the slice plane too.
            double span[3];
            // The first and last locations span the stack. Any part of that span within the slice
            // plane is shift.
            const VolumeSlice& pl = locations.back().front();
            for (int i = 0; i < 3; ++i) span[i] = pl.position[i] - p0.position[i];
            const double through = dot(span, normal);
            double inplane[3];
            for (int i = 0; i < 3; ++i) inplane[i] = span[i] - through * normal[i];
            const double shift = norm(inplane);
            // Tilt must exceed both 0.1% of the depth and 0.01 mm. A depth of 100 mm with 17.6 mm
            // of shift gives about 10 degrees.
            if (shift > std::max(1e-3 * through, kSameLocationMm)) {
                plan.tilt_degrees = std::atan2(shift, through) * 180.0 / M_PI;
                // The span is scaled so each step advances exactly one median spacing along the
                // normal while carrying its share of the shift.
                for (int i = 0; i < 3; ++i) step[i] = span[i] * (median / through);
                plan.warnings.push_back("Gantry tilt of " + mm(plan.tilt_degrees) + " degrees: each slice is shifted " +
                                        mm(shift * median / through) +
                                        " mm within its plane; the affine describes this sheared grid.");
            } else {
                for (int i = 0; i < 3; ++i) step[i] = normal[i] * median;
            }
        } else {
            std::string source;
            // A single location has no gaps to measure, so the nominal spacing is used without a
            // warning.
            slice_spacing = nominal_slice_spacing(source);
            for (int i = 0; i < 3; ++i) step[i] = normal[i] * slice_spacing;
        }
    }

    plan.locations = static_cast<int>(locations.size());
    plan.spacing[2] = slice_spacing;
    plan.slices.clear();
    plan.slices.reserve(static_cast<std::size_t>(plan.locations) * plan.volumes);
    // Volume-major order: all locations of volume 0, then volume 1. This is the order of the
    // stored values and of NIfTI's fourth axis. Three locations in two volumes give L0t0, L1t0,
    // L2t0, L0t1, and so on.
    for (int t = 0; t < plan.volumes; ++t) {
        for (auto& at : locations) plan.slices.push_back(at[static_cast<std::size_t>(t)]);
    }
    for (const VolumeSlice& s : plan.slices) {
        // Exact comparison. The flag is only cleared here, and choose_nifti_encoding relies on it.
        if (s.slope != plan.slices.front().slope || s.intercept != plan.slices.front().intercept) {
            plan.uniform_rescale = false;
        }
    }

    // The row index moves along the column cosine by spacing[0], and the column index along the
    // row cosine by spacing[1]. The affine is column-major, with the origin as its fourth column,
    // all in LPS.
    for (int i = 0; i < 3; ++i) {
        plan.direction[i] = column_cosine[i];
        plan.direction[3 + i] = row_cosine[i];
        plan.direction[6 + i] = normal[i];
        plan.affine[i] = column_cosine[i] * plan.spacing[0];
        plan.affine[4 + i] = row_cosine[i] * plan.spacing[1];
        plan.affine[8 + i] = step[i];
        plan.affine[12 + i] = plan.origin[i];
    }
    // Bottom row 0 0 0 1 completes the homogeneous 4 x 4 matrix.
    plan.affine[3] = plan.affine[7] = plan.affine[11] = 0.0;
    plan.affine[15] = 1.0;
    return plan;
}

}  // namespace quandor
