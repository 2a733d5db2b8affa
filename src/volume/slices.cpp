// From a parsed header to the slices it contributes. A single-frame image is
// one slice described by its top-level elements; a multi-frame image gives
// one slice per frame, described by its per-frame functional groups, then
// the shared ones, then the top level.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "volume/volume.h"

namespace quandor {

namespace {

// Packs group into the high 16 bits and element into the low 16, so keys sort by group then
// element, e.g. (0x0020, 0x0032) becomes 0x00200032; splitting per-frame items depends on this
// ordering.
constexpr std::uint32_t tag_key(std::uint16_t g, std::uint16_t e) { return (std::uint32_t(g) << 16) | e; }

// The elements a slice is described by; their index is the slot in a Scope.
enum Field {
    kPosition,
    kOrientation,
    kPixelSpacing,
    kIntercept,
    kSlope,
    kTemporalId,
    kTemporalIndex,
    kEchoNumbers,
    kEchoTime,
    kEffectiveEchoTime,
    kTriggerTime,
    kTriggerDelay,
    kAcquisitionTime,
    kFrameAcquisitionDateTime,
    kInstanceNumber,
    kSeriesUid,
    kSopUid,
    kImageType,
    kRows,
    kColumns,
    kSamples,
    kNumberOfFrames,
    // Must stay last: it counts the fields above and sizes Scope::value.
    kFieldCount
};

// Returns the Field slot for a packed tag, or -1 for any tag not listed, which Scope::offer then
// ignores.
int field_of(std::uint32_t key) {
    switch (key) {
        case tag_key(0x0020, 0x0032): return kPosition;
        case tag_key(0x0020, 0x0037): return kOrientation;
        case tag_key(0x0028, 0x0030): return kPixelSpacing;
        case tag_key(0x0028, 0x1052): return kIntercept;
        case tag_key(0x0028, 0x1053): return kSlope;
        case tag_key(0x0020, 0x0100): return kTemporalId;
        case tag_key(0x0020, 0x9128): return kTemporalIndex;
        case tag_key(0x0018, 0x0086): return kEchoNumbers;
        case tag_key(0x0018, 0x0081): return kEchoTime;
        case tag_key(0x0018, 0x9082): return kEffectiveEchoTime;
        case tag_key(0x0018, 0x1060): return kTriggerTime;
        case tag_key(0x0020, 0x9153): return kTriggerDelay;
        case tag_key(0x0008, 0x0032): return kAcquisitionTime;
        case tag_key(0x0018, 0x9074): return kFrameAcquisitionDateTime;
        case tag_key(0x0020, 0x0013): return kInstanceNumber;
        case tag_key(0x0020, 0x000E): return kSeriesUid;
        case tag_key(0x0008, 0x0018): return kSopUid;
        case tag_key(0x0008, 0x0008): return kImageType;
        case tag_key(0x0028, 0x0010): return kRows;
        case tag_key(0x0028, 0x0011): return kColumns;
        case tag_key(0x0028, 0x0002): return kSamples;
        case tag_key(0x0028, 0x0008): return kNumberOfFrames;
        default: return -1;
    }
}

// First value of each field within one scope (top level, shared groups, one frame).
struct Scope {
    // Each entry points at the record's value inside file.elements, so the parsed file must
    // outlive every Scope built from it.
    const std::string* value[kFieldCount] = {};
    bool any = false;
    void offer(const DcmElementRecord& rec) {
        const int f = field_of(tag_key(rec.group, rec.element));
        // The first non-empty value of a field wins; later records with the same tag are ignored,
        // and an empty value does not block a later non-empty one.
        if (f >= 0 && value[f] == nullptr && !rec.value.empty()) {
            value[f] = &rec.value;
            any = true;
        }
    }
};

// Numbers from a value text ("1.5\2\-3"); none when any piece is not a number.
std::vector<double> numbers(const std::string& text) {
    // Tracing "1.5\2\-3" gives {1.5, 2, -3}; an empty text fails at once because its single piece
    // is empty.
    std::vector<double> out;
    std::size_t start = 0;
    // Using <= means a trailing backslash leaves one final empty piece, which rejects the whole
    // text.
    while (start <= text.size()) {
        std::size_t cut = text.find('\\', start);
        if (cut == std::string::npos) cut = text.size();
        std::size_t a = start, b = cut;
        while (a < b && text[a] == ' ') ++a;
        while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\0')) --b;
        // std::from_chars does not accept a leading '+', so it is skipped here.
        if (a < b && text[a] == '+') ++a;
        double v = 0;
        const auto r = std::from_chars(text.data() + a, text.data() + b, v);
        // The ptr check requires the whole trimmed piece to be consumed, so "1.5mm" fails;
        // infinities and NaN are rejected too, and any failing piece empties the entire result.
        if (a == b || r.ec != std::errc() || r.ptr != text.data() + b || !std::isfinite(v)) return {};
        out.push_back(v);
        start = cut + 1;
    }
    return out;
}

// Gives only the first value, but only when every piece parses: "2\x" yields nullopt, not 2.
std::optional<double> number(const std::string* text) {
    if (!text) return std::nullopt;
    const std::vector<double> v = numbers(*text);
    if (v.empty()) return std::nullopt;
    return v[0];
}

// "HHMMSS.ffffff" (also "HH:MM:SS") as seconds since midnight.
std::optional<double> time_of_day(const std::string& text) {
    // Gathers up to six digits and skips colons, stopping at the first other character, which
    // leaves i on the '.' of any fraction.
    std::string digits;
    std::size_t i = 0;
    for (; i < text.size() && digits.size() < 6; ++i) {
        if (text[i] >= '0' && text[i] <= '9') digits += text[i];
        else if (text[i] != ':') break;
    }
    // Needs at least hours. Shorter forms are padded, so "1230" reads as 12:30:00.
    if (digits.size() < 2) return std::nullopt;
    while (digits.size() < 6) digits += '0';
    // Tracing "12:30:05.25": digits "123005" give 12*3600 + 30*60 + 5 = 45005, and the fraction
    // below adds 0.25.
    double seconds = std::stoi(digits.substr(0, 2)) * 3600.0 + std::stoi(digits.substr(2, 2)) * 60.0 +
                     std::stoi(digits.substr(4, 2));
    // Each fraction digit adds digit*scale, with scale falling tenfold per digit.
    if (i < text.size() && text[i] == '.') {
        double scale = 0.1;
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, scale /= 10) seconds += (text[i] - '0') * scale;
    }
    return seconds;
}

// Splits on backslashes, trims spaces at both ends and compares each piece exactly, so
// "ORIGINAL\PRIMARY\LOCALIZER " matches "LOCALIZER" but "LOCALIZERX" does not.
bool has_component(const std::string& multi_value, const char* wanted) {
    std::size_t start = 0;
    while (start <= multi_value.size()) {
        std::size_t cut = multi_value.find('\\', start);
        if (cut == std::string::npos) cut = multi_value.size();
        std::string piece = multi_value.substr(start, cut - start);
        while (!piece.empty() && piece.back() == ' ') piece.pop_back();
        while (!piece.empty() && piece.front() == ' ') piece.erase(0, 1);
        if (piece == wanted) return true;
        start = cut + 1;
    }
    return false;
}

// These are the leading components of sequence_path for records nested in the shared and per-frame
// functional group sequences.
const char* const kSharedGroups = "(5200,9229)";
const char* const kPerFrameGroups = "(5200,9230)";

// The prefix must end the path or be followed by '/', so a path whose first component only begins
// with the same characters is not taken.
bool path_is_under(const std::string& path, const char* top) {
    const std::size_t n = std::strlen(top);
    return path.compare(0, n, top) == 0 && (path.size() == n || path[n] == '/');
}

}  // namespace

// Records are sorted into top-level, shared and per-frame scopes in one pass. The frame count is
// then settled, written to frames and checked against file_bytes, and one slice per frame is built
// from the most specific scope holding each field.
std::vector<VolumeSlice> volume_slices_of(const DcmParsedFile& file, std::size_t file_index, int& frames,
                                          std::uint64_t file_bytes) {
    Scope top, shared;
    std::vector<Scope> per_frame;
    bool per_frame_present = false;
    std::uint32_t last_item_key = 0;
    for (const DcmElementRecord& rec : file.elements) {
        if (rec.depth == 0) {
            // Only the presence of the per-frame sequence at top level is noted here; its item
            // count is checked against the frame count after the pass.
            if (rec.group == 0x5200 && rec.element == 0x9230) per_frame_present = true;
            top.offer(rec);
        } else if (path_is_under(file.sequence_path(rec), kSharedGroups)) {
            shared.offer(rec);
        } else if (path_is_under(file.sequence_path(rec), kPerFrameGroups)) {
            // Items are not records: an item's own elements come in ascending
            // tag order, so a tag that does not ascend opens the next item.
            if (rec.depth == 1) {
                // Depth-1 records are an item's direct elements. When the next key is not greater
                // than the previous one, a new frame Scope starts; an equal key also starts one,
                // so items with a single element are still separated.
                const std::uint32_t key = tag_key(rec.group, rec.element);
                if (per_frame.empty() || key <= last_item_key) per_frame.emplace_back();
                last_item_key = key;
            }
            // Deeper records go to the newest frame. Records that come before any depth-1 record
            // have no frame yet and are dropped.
            if (!per_frame.empty()) per_frame.back().offer(rec);
        }
    }

    // The frame count is read from the top level only; functional groups cannot override it.
    const std::optional<double> declared_frames = number(top.value[kNumberOfFrames]);
    // Clamped to [1, INT_MAX] and truncated: "0" gives 1, "3.7" gives 3, 1e12 gives 2147483647,
    // and a missing or unparsable value gives 1.
    frames = declared_frames ? static_cast<int>(std::max(1.0, std::min(*declared_frames, 2147483647.0))) : 1;
    // An empty item creates no Scope, so it also ends up here. Passing this check keeps the
    // per_frame[f] indexing below in range.
    if (per_frame_present && static_cast<int>(per_frame.size()) != frames) {
        throw DcmError("Per-frame functional groups describe " + std::to_string(per_frame.size()) +
                       " frames, but the image has " + std::to_string(frames) + ": " + file.path);
    }

    // Accepts only values from 0 to INT_MAX, truncated, so "-1" or "abc" returns the fallback.
    auto int_of = [](const std::string* text, int fallback) {
        const std::optional<double> v = number(text);
        return v && *v >= 0 && *v <= 2147483647.0 ? static_cast<int>(*v) : fallback;
    };
    VolumeSlice base;
    base.file = file_index;
    // Missing dimensions become 0, and samples default to 1.
    base.rows = int_of(top.value[kRows], 0);
    base.columns = int_of(top.value[kColumns], 0);
    base.samples = int_of(top.value[kSamples], 1);
    if (top.value[kSeriesUid]) base.series_uid = *top.value[kSeriesUid];
    if (top.value[kImageType]) base.localizer = has_component(*top.value[kImageType], "LOCALIZER");
    const std::string sop = top.value[kSopUid] ? *top.value[kSopUid] : std::string();
    // A native frame takes a byte per pixel at least, an encapsulated one an
    // 8-byte item: more frames than that cannot be in the file.
    const std::uint64_t pixels = static_cast<std::uint64_t>(base.rows) * static_cast<std::uint64_t>(base.columns);
    // Equals rows*columns clamped to 1..8: 512x512 gives 8, 2x2 gives 4, and zero rows give 1.
    const std::uint64_t min_frame_bytes = std::max<std::uint64_t>(1, std::min<std::uint64_t>(8, pixels));
    // With file_bytes 1000 and 512x512 frames, at most 125 frames fit, so a count of 200 throws;
    // single-frame images skip this check.
    if (frames > 1 && static_cast<std::uint64_t>(frames) > file_bytes / min_frame_bytes) {
        throw DcmError("Image declares more frames (" + std::to_string(frames) + ") than the file can hold: " +
                       file.path);
    }

    std::vector<VolumeSlice> slices;
    // The reserve is bounded, because the check above limits frames by the file size.
    slices.reserve(static_cast<std::size_t>(frames));
    for (int f = 0; f < frames; ++f) {
        const Scope* own = per_frame_present ? &per_frame[static_cast<std::size_t>(f)] : nullptr;
        // The most specific scope that has the field.
        auto get = [&](int field) -> const std::string* {
            if (own && own->value[field]) return own->value[field];
            if (shared.value[field]) return shared.value[field];
            return top.value[field];
        };
        VolumeSlice s = base;
        s.frame = f;
        const std::vector<double> position = get(kPosition) ? numbers(*get(kPosition)) : std::vector<double>();
        const std::vector<double> orientation = get(kOrientation) ? numbers(*get(kOrientation)) : std::vector<double>();
        // A multi-frame image without positions of its own frames has one
        // position for them all: the frames' places are not known.
        const bool own_position = frames == 1 || (own && own->value[kPosition]) || shared.value[kPosition];
        // With fewer than three numbers, or text that fails to parse, the position is left as in
        // base.
        if (position.size() >= 3) {
            std::copy(position.begin(), position.begin() + 3, s.position);
            s.has_position = own_position;
        }
        if (orientation.size() >= 6) {
            std::copy(orientation.begin(), orientation.begin() + 6, s.orientation);
            s.has_orientation = true;
        }
        // Spacing is normalised to two values: "0.5\0.6\0.7" becomes {0.5, 0.6}, "0.5" becomes
        // {0.5, 0.5}, and unparsable text becomes empty.
        if (get(kPixelSpacing)) s.pixel_spacing = numbers(*get(kPixelSpacing));
        if (s.pixel_spacing.size() > 2) s.pixel_spacing.resize(2);
        if (s.pixel_spacing.size() == 1) s.pixel_spacing.push_back(s.pixel_spacing[0]);
        // Slope and intercept change only when they parse; otherwise the values copied from base
        // stay.
        if (const auto v = number(get(kSlope))) s.slope = *v;
        if (const auto v = number(get(kIntercept))) s.intercept = *v;
        // This is true if either value comes from a frame or shared scope, even when the other
        // comes from top level.
        s.rescale_in_groups = (own && (own->value[kSlope] || own->value[kIntercept])) ||
                              shared.value[kSlope] || shared.value[kIntercept];
        // Each of these lookups falls back along a fixed chain of tags, and each chain uses the
        // same scope order through get.
        s.temporal = number(get(kTemporalIndex));
        if (!s.temporal) s.temporal = number(get(kTemporalId));
        s.echo = number(get(kEffectiveEchoTime));
        if (!s.echo) s.echo = number(get(kEchoTime));
        if (!s.echo) s.echo = number(get(kEchoNumbers));
        s.trigger = number(get(kTriggerDelay));
        if (!s.trigger) s.trigger = number(get(kTriggerTime));
        // The first eight characters are skipped and the rest is read as a time of day. A value of
        // eight characters or fewer falls back to AcquisitionTime, but a longer one that fails to
        // parse leaves acquisition_time empty.
        if (const std::string* dt = get(kFrameAcquisitionDateTime); dt && dt->size() > 8) {
            s.acquisition_time = time_of_day(dt->substr(8));
        } else if (const std::string* t = get(kAcquisitionTime)) {
            s.acquisition_time = time_of_day(*t);
        }
        // Only values inside the int range are kept, with fractions truncated; any other value
        // leaves instance as in base.
        if (const auto v = number(get(kInstanceNumber)); v && std::fabs(*v) < 2147483647.0) {
            s.instance = static_cast<int>(*v);
        }
        // A 1-based frame suffix keeps the ids distinct per frame: SOP "X" gives "X#1", "X#2", and
        // so on, while a single-frame image keeps its plain id.
        s.sop_uid = frames > 1 ? sop + "#" + std::to_string(f + 1) : sop;
        slices.push_back(std::move(s));
    }
    return slices;
}

namespace {

// How a sidecar field is written.
enum class Kind { kText, kNumber, kMillisecondsToSeconds, kList, kClockTime };

// Ties an output key to the tag it is read from and the conversion its value gets.
struct SidecarField {
    const char* key;
    std::uint16_t group;
    std::uint16_t element;
    Kind kind;
};

// Names and units as the neuroimaging (BIDS) sidecars use them: times in seconds.
const SidecarField kSidecarFields[] = {
    {"Modality", 0x0008, 0x0060, Kind::kText},
    {"Manufacturer", 0x0008, 0x0070, Kind::kText},
    {"ManufacturersModelName", 0x0008, 0x1090, Kind::kText},
    {"SoftwareVersions", 0x0018, 0x1020, Kind::kText},
    {"MagneticFieldStrength", 0x0018, 0x0087, Kind::kNumber},
    {"ImagingFrequency", 0x0018, 0x0084, Kind::kNumber},
    {"BodyPartExamined", 0x0018, 0x0015, Kind::kText},
    {"SeriesDescription", 0x0008, 0x103E, Kind::kText},
    {"ProtocolName", 0x0018, 0x1030, Kind::kText},
    {"SeriesNumber", 0x0020, 0x0011, Kind::kNumber},
    {"ScanningSequence", 0x0018, 0x0020, Kind::kText},
    {"SequenceVariant", 0x0018, 0x0021, Kind::kText},
    {"ScanOptions", 0x0018, 0x0022, Kind::kText},
    {"SequenceName", 0x0018, 0x0024, Kind::kText},
    {"ImageType", 0x0008, 0x0008, Kind::kList},
    {"AcquisitionTime", 0x0008, 0x0032, Kind::kClockTime},
    {"AcquisitionNumber", 0x0020, 0x0012, Kind::kNumber},
    {"ConvolutionKernel", 0x0018, 0x1210, Kind::kText},
    {"SliceThickness", 0x0018, 0x0050, Kind::kNumber},
    {"SpacingBetweenSlices", 0x0018, 0x0088, Kind::kNumber},
    {"EchoNumber", 0x0018, 0x0086, Kind::kNumber},
    {"EchoTime", 0x0018, 0x0081, Kind::kMillisecondsToSeconds},
    {"EchoTime", 0x0018, 0x9082, Kind::kMillisecondsToSeconds},  // multi-frame MR
    {"RepetitionTime", 0x0018, 0x0080, Kind::kMillisecondsToSeconds},
    {"InversionTime", 0x0018, 0x0082, Kind::kMillisecondsToSeconds},
    {"FlipAngle", 0x0018, 0x1314, Kind::kNumber},
    {"PixelBandwidth", 0x0018, 0x0095, Kind::kNumber},
};

// Strips spaces and NUL padding from both ends; an all-padding value becomes empty.
std::string trim(const std::string& s) {
    std::size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\0')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\0')) --b;
    return s.substr(a, b - a);
}

}  // namespace

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    static const char hex[] = "0123456789abcdef";
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

// std::to_chars writes the shortest text that reads back as the same double, e.g. 0.0025 becomes
// "0.0025".
std::string json_number(double v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

VolumeFileFacts volume_facts_of(const DcmParsedFile& file) {
    // A value at the top level wins; else the first one nested anywhere
    // (multi-frame images keep most of them in functional groups).
    auto find = [&](std::uint16_t g, std::uint16_t e) -> const std::string* {
        // A top-level match returns at once, even if a nested match came earlier in record order;
        // otherwise the first nested match is used.
        const std::string* nested = nullptr;
        for (const DcmElementRecord& rec : file.elements) {
            if (rec.group != g || rec.element != e || rec.value.empty()) continue;
            if (rec.depth == 0) return &rec.value;
            if (!nested) nested = &rec.value;
        }
        return nested;
    };
    // Unlike the int_of in volume_slices_of, this one accepts negative values, still truncating
    // and rejecting anything outside the int range.
    auto int_of = [&](std::uint16_t g, std::uint16_t e, int fallback) {
        const std::optional<double> v = number(find(g, e));
        return v && std::fabs(*v) < 2147483647.0 ? static_cast<int>(*v) : fallback;
    };
    VolumeFileFacts facts;
    facts.bits_allocated = int_of(0x0028, 0x0100, 16);
    // Bits stored defaults to bits allocated, which itself defaults to 16.
    facts.bits_stored = int_of(0x0028, 0x0101, facts.bits_allocated);
    facts.pixel_representation = int_of(0x0028, 0x0103, 0);
    if (const std::string* v = find(0x0028, 0x0004)) facts.photometric = trim(*v);
    if (const std::string* v = find(0x0008, 0x0060)) facts.modality = trim(*v);
    facts.window_center = number(find(0x0028, 0x1050));
    facts.window_width = number(find(0x0028, 0x1051));
    facts.slice_thickness = number(find(0x0018, 0x0050));
    facts.spacing_between_slices = number(find(0x0018, 0x0088));
    facts.repetition_time = number(find(0x0018, 0x0080));

    // The first table row whose key yields a value wins. EchoTime comes from (0018,0081) when
    // present and numeric, and from (0018,9082) otherwise.
    for (const SidecarField& field : kSidecarFields) {
        // A linear scan over the entries already added, which is enough for a table of this size.
        const bool taken = std::any_of(facts.acquisition.begin(), facts.acquisition.end(),
                                       [&](const auto& kv) { return kv.first == field.key; });
        if (taken) continue;
        const std::string* text = find(field.group, field.element);
        if (!text) continue;
        std::string json;
        switch (field.kind) {
            case Kind::kText: json = json_string(trim(*text)); break;
            case Kind::kNumber:
            case Kind::kMillisecondsToSeconds: {
                const std::optional<double> v = number(text);
                // This continue applies to the for loop, so an unparsable number adds no entry and
                // leaves the key free for a later row.
                if (!v) continue;
                // Times are written in seconds, so an echo time of "2.5" ms becomes 0.0025.
                json = json_number(field.kind == Kind::kNumber ? *v : *v / 1000.0);
                break;
            }
            // "ORIGINAL\PRIMARY" becomes ["ORIGINAL", "PRIMARY"]; a trailing backslash adds a
            // final "" element.
            case Kind::kList: {
                json = "[";
                std::size_t start = 0;
                while (start <= text->size()) {
                    std::size_t cut = text->find('\\', start);
                    if (cut == std::string::npos) cut = text->size();
                    // A size above 1 means something follows "[", so every piece except the first
                    // gets a separator.
                    if (json.size() > 1) json += ", ";
                    json += json_string(trim(text->substr(start, cut - start)));
                    start = cut + 1;
                }
                json += "]";
                break;
            }
            // 45005.25 seconds is written as "12:30:05.250000".
            case Kind::kClockTime: {
                const std::optional<double> t = time_of_day(*text);
                if (!t) continue;
                const int whole = static_cast<int>(*t);
                char buf[32];
                std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%06d", whole / 3600, whole / 60 % 60, whole % 60,
                              static_cast<int>(std::lround((*t - whole) * 1e6)) % 1000000);
                json = json_string(buf);
                break;
            }
        }
        // The value is stored as JSON text, already quoted or encoded, with its key.
        facts.acquisition.emplace_back(field.key, json);
    }
    return facts;
}

}  // namespace quandor
