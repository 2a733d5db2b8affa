// Dictionary table, tag text forms, lookups and the dictionary query.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/uid.h"
#include "dictionary/uid_registry.h"
#include "dictionary/dict_index.h"
#include "dictionary/dictionary.h"
#include "dictionary/query.h"

using quandor::DcmDictEntry;
using quandor::DcmUidEntry;
using quandor::is_valid_uid;
using quandor::kUidTable;
using quandor::kUidTableSize;
using quandor::lookup_uid;
using quandor::dictionary_size;
using quandor::dictionary_table;

namespace {

// The plain rule the index replaces: the first entry with the tag, by scanning.
const DcmDictEntry* scan_for_tag(std::uint16_t group, std::uint16_t element) {
    // Reference lookup for the index tests: a linear pass in table order that returns the
    // lowest-index entry with both halves of the tag equal, or nullptr when nothing matches.
    for (std::size_t i = 0; i < dictionary_size; ++i) {
        if (dictionary_table[i].group == group && dictionary_table[i].element == element) return &dictionary_table[i];
    }
    return nullptr;
}

// Packs the group into the high 16 bits and the element into the low 16 bits, so (0010,0010)
// becomes 0x00100010. Comparing keys then orders tags by group first and element second, which is
// the same order as quandor::dictionary_sorted_tags.
std::uint32_t key_of(const DcmDictEntry& e) { return (std::uint32_t(e.group) << 16) | e.element; }

// The char is cast to unsigned char before std::toupper because a negative char value other than
// EOF is undefined behaviour for the <cctype> functions.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// The width is fixed at 1 + 4 + 1 + 4 + 1 = 11 characters: zero-padded, upper-case hex digits
// inside parentheses with one comma between them.
TEST(FormatTag, PrintsElevenCharactersWithUpperCaseHex) {
    EXPECT_EQ(quandor::format_tag(0x7FE0, 0x0010), "(7FE0,0010)");
    EXPECT_EQ(quandor::format_tag(0, 0), "(0000,0000)");
    EXPECT_EQ(quandor::format_tag(0xFFFE, 0xE0DD), "(FFFE,E0DD)");
    EXPECT_EQ(quandor::format_tag(0x0A0B, 0xC0D0), "(0A0B,C0D0)");
    EXPECT_EQ(quandor::format_tag(0x1234, 0xABCD).size(), 11u);
}

// Taken together, the cases accept text that has exactly eight hex digits anywhere in it, with
// other characters skipped. The first four digits are the group and the last four the element. The
// text must also contain a comma or "(", or be exactly eight characters long. Leading spaces are
// not trimmed, so " 00100010" is rejected.
TEST(ParseTagString, AcceptedAndRejectedForms) {
    struct Case {
        std::string text;
        bool ok;
        std::uint16_t group, element;
    };
    // Several literals are built with an explicit length so that an embedded NUL is kept in the
    // std::string. The parser therefore has to honour the string's size rather than stop at the
    // first zero byte. In "12,345678" the comma sits in an odd place, yet the digits still split
    // 4/4 into 0x1234 and 0x5678.
    const Case cases[] = {
        {"(0010,0010)", true, 0x0010, 0x0010},
        {"0010,0010", true, 0x0010, 0x0010},
        {"00100010", true, 0x0010, 0x0010},
        {"(0010,0010", true, 0x0010, 0x0010},
        {"(00100010)", true, 0x0010, 0x0010},
        {"(0010, 0010)", true, 0x0010, 0x0010},
        {"  (0010,0010)  ", true, 0x0010, 0x0010},
        {"(7fe0,0010)", true, 0x7FE0, 0x0010},
        {"12,345678", true, 0x1234, 0x5678},
        {"(0010,0010)xyz", true, 0x0010, 0x0010},
        {"BeefCafe", true, 0xBEEF, 0xCAFE},
        {"(ffff,ffff)", true, 0xFFFF, 0xFFFF},
        {"", false, 0, 0},
        {"0010 0010", false, 0, 0},       // no comma, no "(", 9 characters
        {"0x0010,0x0010", false, 0, 0},   // 10 digits
        {"(0010,010)", false, 0, 0},      // 7 digits
        {"(0010,00100)", false, 0, 0},    // 9 digits
        {"PatientName", false, 0, 0},     // 4 digits
        {"(0010,", false, 0, 0},
        {"0010001", false, 0, 0},
        {" 00100010", false, 0, 0},       // 8 digits, but 9 characters and no comma or "("
        {std::string("(0010,\0" "0010)", 12), true, 0x0010, 0x0010},  // NUL is just another non-digit
    };
    for (const Case& c : cases) {
        // The outputs are seeded with sentinel values so that a failed parse which writes partial
        // results into them is caught.
        std::uint16_t group = 0x1111, element = 0x2222;
        const bool ok = quandor::parse_tag_string(c.text, group, element);
        // The text is printed between quotes so that leading or trailing spaces are visible in a
        // failure message.
        EXPECT_EQ(ok, c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_EQ(group, c.group) << c.text;
            EXPECT_EQ(element, c.element) << c.text;
        } else {
            // A failed parse leaves both outputs as they were.
            EXPECT_EQ(group, 0x1111) << c.text;
            EXPECT_EQ(element, 0x2222) << c.text;
        }
    }
}

TEST(DictionaryTable, RunsAreSortedAndTheIndexIsAPermutationByTag) {
    // Requiring a large table keeps the run and permutation checks from passing trivially on a
    // table that is empty or cut short.
    ASSERT_GT(dictionary_size, 5000u);
    // Three runs: a new run starts exactly where the tag order drops.
    std::vector<std::size_t> run_starts = {0};
    for (std::size_t i = 1; i < dictionary_size; ++i) {
        // A run starts wherever a key fails to increase strictly, so a repeated tag would also
        // start a new run and break the count of three.
        if (key_of(dictionary_table[i]) <= key_of(dictionary_table[i - 1])) run_starts.push_back(i);
    }
    // The expected layout has exactly three runs. The first run comes first, the second begins at
    // (0000,0001) and the third at (0028,0410).
    ASSERT_EQ(run_starts.size(), 3u);
    EXPECT_EQ(quandor::format_tag(dictionary_table[run_starts[1]].group, dictionary_table[run_starts[1]].element),
              "(0000,0001)");
    EXPECT_EQ(quandor::format_tag(dictionary_table[run_starts[2]].group, dictionary_table[run_starts[2]].element),
              "(0028,0410)");
    // Every entry in the first run lacks the "RETIRED_" keyword prefix, and every entry from the
    // second run onward has it.
    for (std::size_t i = 0; i < dictionary_size; ++i) {
        const bool retired = std::strncmp(dictionary_table[i].keyword, "RETIRED_", 8) == 0;
        EXPECT_EQ(retired, i >= run_starts[1]) << dictionary_table[i].keyword;
    }

    // Each position must be in range and seen only once. With dictionary_size positions and no
    // repeats, every table entry is reached exactly once.
    std::vector<bool> seen(dictionary_size, false);
    for (std::size_t i = 0; i < dictionary_size; ++i) {
        // Because the order is strictly increasing and the index is a permutation, no two entries
        // in the table share a tag. The "first" in scan_for_tag is therefore the only match.
        if (i > 0) ASSERT_LT(quandor::dictionary_sorted_tags[i - 1], quandor::dictionary_sorted_tags[i]) << i;
        const std::size_t pos = quandor::dictionary_sorted_index[i];
        ASSERT_LT(pos, dictionary_size);
        EXPECT_FALSE(seen[pos]) << pos;
        seen[pos] = true;
        EXPECT_EQ(key_of(dictionary_table[pos]), quandor::dictionary_sorted_tags[i]);
    }
}

TEST(DictionaryTable, TextsAreNonEmptyAsciiAndNeverReadAsTags) {
    for (std::size_t i = 0; i < dictionary_size; ++i) {
        const DcmDictEntry& e = dictionary_table[i];
        // Each of the four text fields is checked for being non-null, non-empty and pure 7-bit
        // ASCII.
        for (const char* text : {e.vr, e.keyword, e.name, e.vm}) {
            ASSERT_NE(text, nullptr);
            EXPECT_GT(std::strlen(text), 0u) << i;
            // The byte is cast to unsigned char so that bytes at 0x80 and above compare as large
            // values instead of negative ones.
            for (const char* p = text; *p; ++p) EXPECT_LT(static_cast<unsigned char>(*p), 0x80u) << text;
        }
        // Every VR text is exactly two characters long, including the lower-case ones that appear
        // among the lookup hits below.
        EXPECT_EQ(std::strlen(e.vr), 2u) << e.keyword;
        std::uint16_t g = 0, el = 0;
        // No keyword or name may parse as a tag. The keyword lookup and the query read tag-like
        // text as a tag first, so such an entry could never be found by its text.
        EXPECT_FALSE(quandor::parse_tag_string(e.keyword, g, el)) << e.keyword;
        EXPECT_FALSE(quandor::parse_tag_string(e.name, g, el)) << e.name;
        // Odd groups are excluded, so any tag with an odd group is always a miss. The neighbour
        // probes below rely on this.
        EXPECT_NE(e.group % 2, 1) << e.keyword;  // no private groups
    }
}

TEST(LookupDictTag, FindsEntriesOfAllThreeRuns) {
    const DcmDictEntry* e = quandor::lookup_dict_tag(0x0010, 0x0010);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->keyword, "PatientName");
    EXPECT_STREQ(e->name, "Patient's Name");
    EXPECT_STREQ(e->vr, "PN");
    EXPECT_STREQ(e->vm, "1");

    struct Hit {
        std::uint16_t group, element;
        const char* keyword;
        const char* vr;
    };
    // The hits cover all three runs, including the first and last entry of each boundary. The
    // lower-case VR texts are returned exactly as the table stores them.
    const Hit hits[] = {
        {0x0000, 0x0000, "CommandGroupLength", "UL"},
        {0x0002, 0x0010, "TransferSyntaxUID", "UI"},
        {0x7FE0, 0x0010, "PixelData", "px"},
        {0x0028, 0x0106, "SmallestImagePixelValue", "xs"},
        {0x0028, 0x3006, "LUTData", "lt"},
        {0x0004, 0x1200, "OffsetOfTheFirstDirectoryRecordOfTheRootDirectoryEntity", "up"},
        {0xFFFE, 0xE0DD, "SequenceDelimitationItem", "na"},
        {0x0000, 0x0001, "RETIRED_CommandLengthToEnd", "UL"},          // second run
        {0x0028, 0x0400, "RETIRED_TransformLabel", "LO"},
        {0x7FE0, 0x0040, "RETIRED_CoefficientsSDDN", "OW"},
        {0x0028, 0x0410, "RETIRED_RowsForNthOrderCoefficients", "US"},  // third run
        {0x1010, 0x0004, "RETIRED_ZonalMap", "US"},
    };
    for (const Hit& h : hits) {
        const DcmDictEntry* found = quandor::lookup_dict_tag(h.group, h.element);
        ASSERT_NE(found, nullptr) << h.keyword;
        EXPECT_STREQ(found->keyword, h.keyword);
        EXPECT_STREQ(found->vr, h.vr) << h.keyword;
        // Checking group and element as well as the keyword confirms that the entry returned is
        // the one for the queried tag, not merely one with the same keyword.
        EXPECT_EQ(found->group, h.group);
        EXPECT_EQ(found->element, h.element);
    }
}

TEST(LookupDictTag, MissesTagsOutsideTheTable) {
    // Matching is exact on both halves of the tag. (0028,0420) misses even though (0028,0410) is
    // in the third run, and the repeating-group and group-length tags shown here are not in the
    // table.
    const std::uint16_t misses[][2] = {
        {0x0008, 0x0000},  // group length
        {0x0009, 0x0010},  // private
        {0x6000, 0x0010},  // repeating overlay group
        {0x5000, 0x0005},  // repeating curve group
        {0x0020, 0x3100},  // repeating source image IDs
        {0x0028, 0x0420},  // another instance of a third-run element
        {0xFFFF, 0xFFFF},
        {0x0001, 0x0000},
    };
    for (const auto& m : misses) {
        EXPECT_EQ(quandor::lookup_dict_tag(m[0], m[1]), nullptr) << quandor::format_tag(m[0], m[1]);
    }
}

TEST(LookupDictTag, FindsEveryEntryAndAgreesWithAScanElsewhere) {
    for (std::size_t i = 0; i < dictionary_size; ++i) {
        const DcmDictEntry& e = dictionary_table[i];
        // Comparing pointers, not contents, ensures that the index returns the table's own entry.
        ASSERT_EQ(quandor::lookup_dict_tag(e.group, e.element), &e) << quandor::format_tag(e.group, e.element);
    }
    // Neighbours of every entry (mostly absent) and a spread of other tags.
    std::vector<std::uint32_t> probes;
    // For each entry, three neighbours are probed. k - 1 wraps back to element FFFF of the
    // previous group when the element is zero. k ^ 0x00010000 flips the low bit of the group,
    // which gives an odd group and so always a miss.
    for (std::size_t i = 0; i < dictionary_size; ++i) {
        const std::uint32_t k = key_of(dictionary_table[i]);
        probes.push_back(k - 1);
        probes.push_back(k + 1);
        probes.push_back(k ^ 0x00010000u);
    }
    // The fixed seed makes the pseudo-random probe set identical on every run. The unsigned
    // multiply-add wraps modulo 2^32.
    std::uint32_t x = 12345;
    for (int i = 0; i < 4096; ++i) {
        x = x * 1664525u + 1013904223u;
        probes.push_back(x);
    }
    probes.push_back(0x00000000u);
    probes.push_back(0xFFFFFFFFu);
    std::size_t absent = 0;
    for (std::uint32_t k : probes) {
        // The probe is split back into its 16-bit halves the same way key_of packs them.
        const auto g = static_cast<std::uint16_t>(k >> 16), el = static_cast<std::uint16_t>(k);
        const DcmDictEntry* expected = scan_for_tag(g, el);
        if (!expected) ++absent;
        ASSERT_EQ(quandor::lookup_dict_tag(g, el), expected) << quandor::format_tag(g, el);
    }
    // More than half of the probes must be absent, so the comparison exercises the miss path and
    // not only hits.
    EXPECT_GT(absent, probes.size() / 2);  // the sample really exercises misses
}

TEST(LookupDictKeyword, ResolvesTagTextKeywordsAndNames) {
    struct Case {
        std::string text;
        const char* keyword;  // nullptr: none
    };
    // Matching is on the whole keyword or the whole name, ignoring case. Partial text ("Row"),
    // trailing spaces and embedded NULs all miss. "TransformLabel" misses because the keyword
    // stored for that entry carries the "RETIRED_" prefix.
    const Case cases[] = {
        {"(0028,0010)", "Rows"},
        {"(0009,0010)", nullptr},  // reads as a tag: no keyword matching
        {"rows", "Rows"},
        {"ROWS", "Rows"},
        {"Row", nullptr},
        {"Rows ", nullptr},
        {"Transform Label", "RETIRED_TransformLabel"},
        {"TransformLabel", nullptr},
        {"RETIRED_TransformLabel", "RETIRED_TransformLabel"},
        {"patientname", "PatientName"},
        {"PATIENTNAME", "PatientName"},
        {"Patient's Name", "PatientName"},
        {"patient's name", "PatientName"},
        {"RETIRED_Compositing Method", "RETIRED_CompositingMethod"},
        {"Exposure in uAs", "ExposureInuAs"},
        {"", nullptr},
        {std::string("Rows\0", 5), nullptr},
    };
    for (const Case& c : cases) {
        const DcmDictEntry* e = quandor::lookup_dict_keyword(c.text);
        if (c.keyword == nullptr) {
            EXPECT_EQ(e, nullptr) << '"' << c.text << '"';
        } else {
            ASSERT_NE(e, nullptr) << c.text;
            EXPECT_STREQ(e->keyword, c.keyword) << c.text;
        }
    }
}

TEST(LookupDictKeyword, EveryKeywordAndNameFindsItsEntryInAnyCase) {
    // Each assertion compares against &e. This also proves that no earlier entry has a keyword or
    // name equal to this entry's keyword or name, ignoring case, since that earlier entry would be
    // returned instead.
    for (std::size_t i = 0; i < dictionary_size; ++i) {
        const DcmDictEntry& e = dictionary_table[i];
        ASSERT_EQ(quandor::lookup_dict_keyword(e.keyword), &e) << e.keyword;
        ASSERT_EQ(quandor::lookup_dict_keyword(upper(e.keyword)), &e) << e.keyword;
        ASSERT_EQ(quandor::lookup_dict_keyword(e.name), &e) << e.name;
        ASSERT_EQ(quandor::lookup_dict_keyword(lower(e.name)), &e) << e.name;
    }
}

TEST(QueryDictionary, ModesAndOrder) {
    // An empty query returns every entry, in table order.
    const auto all = quandor::query_dictionary("");
    ASSERT_EQ(all.size(), dictionary_size);
    for (std::size_t i = 0; i < dictionary_size; ++i) ASSERT_EQ(all[i], &dictionary_table[i]);

    // All four tag spellings resolve to the single PatientName entry.
    for (const char* q : {"(0010,0010)", "0010,0010", "00100010", "(0010,0010"}) {
        const auto hit = quandor::query_dictionary(q);
        ASSERT_EQ(hit.size(), 1u) << q;
        EXPECT_STREQ(hit[0]->keyword, "PatientName");
    }
    // A query that reads as a tag returns only that tag's entry, or nothing. It does not fall back
    // to text matching.
    EXPECT_TRUE(quandor::query_dictionary("(0009,0010)").empty());
    EXPECT_TRUE(quandor::query_dictionary("6000,0010").empty());

    // A substring match that ignores case, with results in table order: "patientname" is found
    // inside both "PatientName" and "OtherPatientNames".
    const auto pn = quandor::query_dictionary("patientname");
    ASSERT_EQ(pn.size(), 2u);
    EXPECT_STREQ(pn[0]->keyword, "PatientName");
    EXPECT_STREQ(pn[1]->keyword, "OtherPatientNames");

    // Through the tag text in lower case; both cases of the query match.
    const auto g7fe0 = quandor::query_dictionary("7fe0");
    EXPECT_EQ(g7fe0, quandor::query_dictionary("7FE0"));
    EXPECT_EQ(g7fe0.size(), 10u);
    for (const DcmDictEntry* e : g7fe0) EXPECT_TRUE(e->group == 0x7FE0 || e->element == 0x7FE0) << e->keyword;

    EXPECT_EQ(quandor::query_dictionary("pixel data"), quandor::query_dictionary("PixelData"));

    // Every match in table order, and matching exactly the entries with the substring.
    std::size_t with_space = 0;
    // This counts the names that contain a space. The " " query must return exactly that many
    // entries.
    for (std::size_t i = 0; i < dictionary_size; ++i) with_space += std::strchr(dictionary_table[i].name, ' ') != nullptr;
    const auto spaced = quandor::query_dictionary(" ");
    EXPECT_EQ(spaced.size(), with_space);
    // The results are pointers into one array, so their ordering is index ordering. is_sorted
    // therefore checks that the results come back in table order.
    EXPECT_TRUE(std::is_sorted(spaced.begin(), spaced.end()));

    EXPECT_TRUE(quandor::query_dictionary("no such text anywhere").empty());
    // A query with an embedded NUL matches nothing, even though its prefix "Rows" would.
    EXPECT_TRUE(quandor::query_dictionary(std::string("Rows\0", 5)).empty());
    // A query longer than any text must not read past the texts' ends.
    EXPECT_TRUE(quandor::query_dictionary(std::string(200, 'a')).empty());
}

// The keyword index must give what a scan of the table (keyword, then name,
// entry by entry, case-insensitive whole text) gives.
TEST(LookupDictKeyword, IndexAgreesWithATableScan) {
    // This lambda shadows the namespace-level lower. It folds only A–Z and ignores the locale, so
    // the reference does not depend on the C library's case tables.
    auto lower = [](std::string s) {
        for (char& c : s) if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return s;
    };
    // The lowered texts are built once, so each scan is a plain string comparison per entry.
    std::vector<std::string> keywords, names;
    for (std::size_t i = 0; i < dictionary_size; ++i) {
        keywords.push_back(lower(dictionary_table[i].keyword));
        names.push_back(lower(dictionary_table[i].name));
    }
    // Within each entry the keyword and the name are tested together before moving on. An entry
    // whose name matches therefore beats any later entry whose keyword matches.
    auto scan = [&](const std::string& text) -> const DcmDictEntry* {
        const std::string l = lower(text);
        for (std::size_t i = 0; i < dictionary_size; ++i) {
            if (keywords[i] == l || names[i] == l) return &dictionary_table[i];
        }
        return nullptr;
    };
    std::vector<std::string> probes;
    // Every seventh entry gives four probes: its exact keyword, its lowered name, its keyword with
    // an "x" appended, and the first half of its name.
    for (std::size_t i = 0; i < dictionary_size; i += 7) {
        const DcmDictEntry& e = dictionary_table[i];
        probes.push_back(e.keyword);
        probes.push_back(lower(e.name));
        probes.push_back(std::string(e.keyword) + "x");
        probes.push_back(std::string(e.name).substr(0, std::strlen(e.name) / 2));
    }
    probes.insert(probes.end(), {"a", "zzzz", "~", "Item", "ITEM", "patient", "Rows ", std::string("Rows\0", 5)});
    for (const std::string& p : probes) {
        std::uint16_t g, el;
        // Probes that parse as tags are skipped, because the lookup treats them as tags rather
        // than as keywords.
        if (quandor::parse_tag_string(p, g, el)) continue;
        // Text containing a NUL is expected to miss whatever the scan would report.
        const DcmDictEntry* expected = p.find('\0') != std::string::npos ? nullptr : scan(p);
        ASSERT_EQ(quandor::lookup_dict_keyword(p), expected) << p;
    }
}

// ---------------------------------------------------------------- UID registry

TEST(UidRegistry, SortedUniqueAndEveryEntryFound) {
    ASSERT_GT(kUidTableSize, 400u);
    for (std::size_t i = 0; i < kUidTableSize; ++i) {
        const DcmUidEntry& e = kUidTable[i];
        // string_view comparison is byte-wise. A strictly increasing order means the UIDs are
        // sorted and no UID is listed twice.
        if (i > 0) EXPECT_LT(std::string_view(kUidTable[i - 1].uid), std::string_view(e.uid)) << e.uid;
        EXPECT_TRUE(is_valid_uid(e.uid)) << e.uid;
        EXPECT_NE(std::string_view(e.name), "") << e.uid;
        // lookup_uid must return the table's own entry for each listed UID.
        EXPECT_EQ(lookup_uid(e.uid), &e) << e.uid;
    }
}

TEST(UidRegistry, KnownAndUnknownUids) {
    struct Case {
        const char* uid;
        const char* name;  // nullptr: not listed
        const char* type;
        bool retired;
    };
    // Only a whole-string match counts: a prefix of listed UIDs misses, and trailing padding is
    // not stripped.
    const Case cases[] = {
        {"1.2.840.10008.1.2.4.51", "JPEG Extended (Process 2 and 4)", "Transfer Syntax", false},
        {"1.2.840.10008.1.2.2", "Explicit VR Big Endian", "Transfer Syntax", true},
        {"1.2.840.10008.5.1.4.1.1.7", "Secondary Capture Image Storage", "SOP Class", false},
        {"1.2.840.10008.1.1", "Verification SOP Class", "SOP Class", false},
        {"1.2.840.10008.1.2.4", nullptr, nullptr, false},    // a prefix of listed UIDs
        {"1.2.840.10008.1.2.1 ", nullptr, nullptr, false},   // padding is the caller's to remove
        {"1.2.840.10008.5.1.4.1.1.40", nullptr, nullptr, false},  // unnamed placeholder, left out
        {"", nullptr, nullptr, false},
    };
    for (const Case& c : cases) {
        const DcmUidEntry* e = lookup_uid(c.uid);
        if (c.name == nullptr) {
            EXPECT_EQ(e, nullptr) << c.uid;
            continue;
        }
        ASSERT_NE(e, nullptr) << c.uid;
        EXPECT_STREQ(e->name, c.name);
        EXPECT_STREQ(e->type, c.type);
        EXPECT_EQ(e->retired, c.retired) << c.uid;
    }
}

TEST(UidRegistry, UidValidity) {
    // A single "0" is valid, and a UID may have many components.
    for (const char* good : {"0", "1.2.840.10008.1.2", "2.25.0.1", "1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18.19.20.21.22"}) {
        EXPECT_TRUE(is_valid_uid(good)) << good;
    }
    // too_long is "1." plus 63 digits, 65 characters in all. Its 64-character prefix is accepted
    // below, which places the limit at 64.
    const std::string too_long = "1." + std::string(63, '2');
    // The rejected forms are: an empty UID, an empty component, a leading or trailing dot, a
    // leading zero in a multi-digit component ("02", "00"), non-digit characters, and trailing
    // space.
    for (const std::string& bad : {std::string(""), std::string("1..2"), std::string(".1"), std::string("1."),
                                   std::string("1.02"), std::string("00"), std::string("1.2a"), std::string("1.2 "),
                                   std::string("not a uid"), too_long}) {
        EXPECT_FALSE(is_valid_uid(bad)) << bad;
    }
    EXPECT_TRUE(is_valid_uid(too_long.substr(0, 64)));
}

namespace {

quandor::DcmElementRecord query_record(std::uint16_t group, std::uint16_t element, const char* keyword,
                                       const char* value, std::int32_t depth) {
    quandor::DcmElementRecord rec;
    rec.group = group;
    rec.element = element;
    rec.keyword = keyword;
    // Each record gets the name "Name of <keyword>" so that the test can also query by name. An
    // empty keyword gives an empty name.
    rec.name = keyword[0] ? std::string("Name of ") + keyword : std::string();
    rec.value = value;
    rec.depth = depth;
    return rec;
}

}  // namespace

// Which element answers a tag-value request: the file's own element over a
// nested copy whatever their order, nested ones only when there is no own,
// the first of several at one level, and any spelling of the tag.
TEST(TagValueQuery, TopLevelWinsThenFirstInFileOrder) {
    quandor::DcmParsedFile file;
    // A referenced series (nested, first in the file) and the file's own UID.
    file.elements.push_back(query_record(0x0008, 0x1115, "ReferencedSeriesSequence", "", 0));
    file.elements.push_back(query_record(0x0020, 0x000E, "SeriesInstanceUID", "1.2.3.nested", 1));
    file.elements.push_back(query_record(0x0020, 0x000E, "SeriesInstanceUID", "1.2.3.own", 0));
    // This second top-level copy comes after the first, so the first top-level copy answers.
    file.elements.push_back(query_record(0x0020, 0x000E, "SeriesInstanceUID", "1.2.3.repeated", 0));
    // Only nested: two copies at different depths; the first in the file answers.
    file.elements.push_back(query_record(0x0028, 0x0030, "PixelSpacing", "0.5\\0.5", 2));
    file.elements.push_back(query_record(0x0028, 0x0030, "PixelSpacing", "0.7\\0.7", 1));
    // A private element named by the file only.
    file.elements.push_back(query_record(0x0009, 0x1001, "", "private", 0));
    file.elements.back().name = "Private Creator Data";

    const struct {
        const char* query;
        const char* value;  // nullptr: no element answers
    } cases[] = {
        {"SeriesInstanceUID", "1.2.3.own"},  {"(0020,000E)", "1.2.3.own"},  {"0020000E", "1.2.3.own"},
        {"(0020,000e)", "1.2.3.own"},        {"PixelSpacing", "0.5\\0.5"},  {"Private Creator Data", "private"},
        {"Name of SeriesInstanceUID", "1.2.3.own"},
        {"StudyInstanceUID", nullptr},       {"", nullptr},                 {"NoSuchKeyword", nullptr},
        {"(0009,1002)", nullptr},
    };
    for (const auto& c : cases) {
        const quandor::DcmElementRecord* rec = quandor::find_tag_value_record(file, c.query);
        if (c.value == nullptr) {
            EXPECT_EQ(rec, nullptr) << c.query;
        } else {
            ASSERT_NE(rec, nullptr) << c.query;
            EXPECT_EQ(rec->value, c.value) << c.query;
        }
    }
    // An empty file returns nullptr rather than failing.
    EXPECT_EQ(quandor::find_tag_value_record(quandor::DcmParsedFile(), "SeriesInstanceUID"), nullptr);
}
