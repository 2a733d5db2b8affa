// Export formats: charset decoding, escaping, the XML and JSON documents,
// and extraction of encapsulated documents.
#include <gtest/gtest.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "export/charset.h"
#include "export/export.h"

using namespace quandor;

namespace {

// The depth defaults to 0, which the export code treats as a top-level element.
DcmElementRecord record(std::uint16_t group, std::uint16_t element, const std::string& vr,
                        const std::string& keyword, const std::string& value, std::int32_t depth = 0) {
    DcmElementRecord rec;
    rec.group = group;
    rec.element = element;
    rec.vr = vr;
    rec.keyword = keyword;
    rec.value = value;
    rec.depth = depth;
    return rec;
}

// The Specific Character Set value is resolved to a charset first, and the bytes are then appended
// to an empty string, so the result is exactly the decoded UTF-8.
std::string decode(const std::string& bytes, const std::string& charset_value) {
    std::string out;
    append_decoded_as_utf8(out, bytes, charset_from_specific_character_set(charset_value));
    return out;
}

// Each of these helpers starts from an empty string, so what they return is just the appended
// text.
std::string xml_escaped(const std::string& s) {
    std::string out;
    append_xml_escaped(out, s);
    return out;
}

std::string json_escaped(const std::string& s) {
    std::string out;
    append_json_escaped(out, s);
    return out;
}

std::string json_number(const std::string& s) {
    std::string out;
    append_json_number(out, s);
    return out;
}

// ---- temporary directory for the file-write tests ----

struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp replaces the XXXXXX in this writable array in place and creates a directory with
        // that unique name.
        char tmpl[] = "/tmp/quandor_export_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        // Only plain entries one level deep are removed. rmdir succeeds only once the directory is
        // empty.
        for (const std::string& name : entries()) std::remove((path + "/" + name).c_str());
        rmdir(path.c_str());
    }
    // "." and ".." are skipped, so the count is just the files a test left in the directory.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        if (DIR* d = opendir(path.c_str())) {
            while (dirent* e = readdir(d)) {
                const std::string name = e->d_name;
                if (name != "." && name != "..") names.push_back(name);
            }
            closedir(d);
        }
        return names;
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
};

void write_text(const std::string& path, const std::string& content) {
    // Binary mode keeps the bytes exactly as given, with no newline translation.
    std::ofstream(path, std::ios::binary) << content;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The whole file is read as raw bytes. A file that cannot be opened yields an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// ---------------------------------------------------------------- charsets

TEST(ExportCharset, DecodesEachHandledRepertoireThroughItsOwnTable) {
    struct Case {
        const char* charset;
        std::string bytes;
        std::string utf8;
    } cases[] = {
        {"ISO_IR 100", "M\xFC" "ller^J\xE9r\xF4me", "M\u00FCller^J\u00E9r\u00F4me"},
        {"ISO_IR 101", "\xA3\xF3" "d\xBC", "\u0141\u00F3d\u017A"},            // Łódź
        {"ISO_IR 109", "\xA6\xB6", "\u0124\u0125"},                           // Ĥĥ
        {"ISO_IR 110", "\xA2\xBD", "\u0138\u014A"},                           // ĸŊ
        {"ISO_IR 144", "\xB8\xD2\xD0\xDD", "\u0418\u0432\u0430\u043D"},       // Иван
        {"ISO_IR 127", "\xC7\xE4", "\u0627\u0644"},                           // ال
        {"ISO_IR 126", "\xC1\xE8\xDE\xED\xE1", "\u0391\u03B8\u03AE\u03BD\u03B1"},  // Αθήνα
        {"ISO_IR 138", "\xF9\xEC\xE5\xED", "\u05E9\u05DC\u05D5\u05DD"},       // שלום
        {"ISO_IR 148", "\xDD\xFD\xF0", "\u0130\u0131\u011F"},                 // İığ
        {"ISO_IR 203", "\xA4\xBC", "\u20AC\u0152"},                           // €Œ
        {"ISO 2022 IR 100", "\xE9", "\u00E9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode(c.bytes, c.charset), c.utf8) << c.charset;
    }
}

TEST(ExportCharset, UnnamedOrUnhandledRepertoiresFallBackToLatin1) {
    for (const char* value : {"", "ISO_IR 6", "ISO_IR 192", "GB18030", "ISO 2022 IR 87", "ISO_IR 1000"}) {
        // An empty value, ISO_IR 6, ISO_IR 192, GB18030, ISO 2022 IR 87 and an unknown name all
        // fall back to reading each byte as its Latin-1 code point, so 0xE9 becomes U+00E9.
        EXPECT_EQ(decode("\xE9\xA4", value), "\u00E9\u00A4") << value;
    }
    // Multi-valued: the first value naming a handled part decides.
    EXPECT_EQ(decode("\xA4", "ISO 2022 IR 6\\ISO 2022 IR 203"), "\u20AC");
    // An empty first value is skipped like an unhandled one. The next value, IR 144, then maps
    // 0xA4 to U+0404.
    EXPECT_EQ(decode("\xA4", "\\ISO 2022 IR 144"), "\u0404");
}

TEST(ExportCharset, BytesBelowA0AreTheirOwnCodePointsAndGapsBecomeReplacementCharacters) {
    // Even under Cyrillic, bytes 0x7F to 0x9F keep their own code points. 0x80 becomes U+0080,
    // which takes the two UTF-8 bytes C2 80.
    EXPECT_EQ(decode("A\x7F\x80\x9F", "ISO_IR 144"), "A\x7F\u0080\u009F");
    // A byte with no assignment in the selected table becomes U+FFFD rather than being dropped.
    EXPECT_EQ(decode("\xA1", "ISO_IR 127"), "\uFFFD");  // unassigned in 8859-6
    EXPECT_EQ(decode("\xFF", "ISO_IR 138"), "\uFFFD");  // unassigned in 8859-8
}

TEST(ExportCharset, Utf8Validation) {
    struct Case {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ASCII", true},
        {"\xC3\xA9", true},                  // é
        {"\xE2\x82\xAC", true},              // €
        {"\xF0\x9F\x98\x80", true},          // U+1F600
        {"\xF4\x8F\xBF\xBF", true},          // U+10FFFF
        {"\xE9", false},                     // Latin-1 é
        {"\xC3", false},                     // truncated
        {"\xE2\x82", false},                 // truncated
        {"\xC0\xAF", false},                 // overlong
        {"\xE0\x80\xAF", false},             // overlong
        {"\xF0\x80\x80\xAF", false},         // overlong
        {"\xED\xA0\x80", false},             // surrogate
        {"\xF4\x90\x80\x80", false},         // above U+10FFFF
        {"\xF8\x88\x80\x80\x80", false},     // five-byte form
        {"\xBF", false},                     // lone continuation
        {"\xC3\x28", false},                 // bad continuation
    };
    for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(ExportCharset, ValidUtf8IsCopiedAsStoredWhateverTheDeclaredRepertoire) {
    std::string scratch;
    const std::string utf8 = "J\xC3\xA9r\xC3\xB4me";
    const DcmCharset greek = charset_from_specific_character_set("ISO_IR 126");
    // Valid UTF-8 is returned as a view of the input itself, so the input string must outlive the
    // view.
    const std::string_view kept = as_utf8(utf8, greek, scratch);
    EXPECT_EQ(kept, utf8);
    EXPECT_EQ(kept.data(), utf8.data());  // no copy made
    // A lone 0xE1 is not valid UTF-8, so it is decoded through the Greek table and becomes U+03B1.
    EXPECT_EQ(as_utf8("\xE1", greek, scratch), "\u03B1");
}

TEST(ExportCharset, FileCharsetComesFromTheTopLevelElementOnly) {
    DcmParsedFile file;
    file.elements.push_back(record(0x0008, 0x0005, "CS", "SpecificCharacterSet", "ISO_IR 144", 1));
    // A nested SpecificCharacterSet is ignored, and the upper table stays null as it does with no
    // element at all. The top-level element added next does set it.
    EXPECT_EQ(charset_of_file(file).upper, nullptr);
    file.elements.push_back(record(0x0008, 0x0005, "CS", "SpecificCharacterSet", "ISO_IR 144"));
    EXPECT_NE(charset_of_file(file).upper, nullptr);
}

// ---------------------------------------------------------------- escaping

TEST(ExportEscaping, XmlTable) {
    // All five XML special characters are written as their predefined entities.
    EXPECT_EQ(xml_escaped("A&B<C>\"'"), "A&amp;B&lt;C&gt;&quot;&apos;");
    EXPECT_EQ(xml_escaped("a\tb\nc"), "a\tb\nc");
    // The explicit length 9 keeps the embedded NUL. CR, NUL and the other control characters
    // except tab and newline are dropped rather than escaped.
    EXPECT_EQ(xml_escaped(std::string("a\rb\x01" "c\x1F" "d\0e", 9)), "abcde");
    // DEL, multi-byte UTF-8 and the backslash pass through unchanged.
    EXPECT_EQ(xml_escaped("\x7F\xC3\xA9\\"), "\x7F\xC3\xA9\\");
    // Valid UTF-8 yet not XML characters.
    EXPECT_EQ(xml_escaped("a\xEF\xBF\xBE" "b\xEF\xBF\xBF" "c\xEF\xBF\xBD"), "abc\xEF\xBF\xBD");
}

TEST(ExportEscaping, JsonTable) {
    // In JSON, the quote and the backslash each gain a backslash.
    EXPECT_EQ(json_escaped("say \"hi\"\\now"), "say \\\"hi\\\"\\\\now");
    EXPECT_EQ(json_escaped("a\tb\nc\rd"), "a\\tb\\nc\\rd");
    EXPECT_EQ(json_escaped(std::string("a\x01\x1F\0b", 5)), "ab");
    EXPECT_EQ(json_escaped("\x7F\xC3\xA9/'<"), "\x7F\xC3\xA9/'<");
}

// The text is read as a number and written back out. Traced through the cases: "-2.50" loses its
// trailing zero, and "1e+10" is spelled out as 10000000000, while 1e21 keeps its exponent. "12abc"
// keeps only its numeric prefix. NaN and the infinities become quoted strings, and "1e999"
// overflows to "Infinity".
TEST(ExportEscaping, JsonNumbers) {
    struct Case {
        const char* piece;
        const char* json;
    } cases[] = {
        {"512", "512"},       {"0.5", "0.5"},          {"1234567", "1234567"}, {"0.0001", "0.0001"},
        {"0.00001", "0.00001"}, {"-2.50", "-2.5"},     {"4000000001", "4000000001"}, {"  7", "7"},
        {"862399669", "862399669"}, {"-2147483648", "-2147483648"}, {"862399761.111079", "862399761.111079"},
        {"1234.56789012", "1234.56789012"}, {"1e+10", "10000000000"}, {"1e21", "1e+21"}, {"1e-07", "1e-07"},
        {"12abc", "12"},      {"NaN", "\"NaN\""},      {"Inf", "\"Infinity\""},    {"-Inf", "\"-Infinity\""},
        {"1e999", "\"Infinity\""}, {"-1e999", "\"-Infinity\""},
    };
    for (const Case& c : cases) EXPECT_EQ(json_number(c.piece), c.json) << c.piece;
    // Text with no leading number raises a DcmError whose message is "stod". ADD_FAILURE records
    // the case where nothing is thrown.
    for (const char* bad : {"", "abc", " ", "-"}) {
        try {
            json_number(bad);
            ADD_FAILURE() << "no error for '" << bad << "'";
        } catch (const DcmError& e) {
            EXPECT_STREQ(e.what(), "stod");
        }
    }
}

TEST(ExportEscaping, JsonNumbersReadTheDecimalPointWhateverTheLocale) {
    // Value texts always use "."; a session whose LC_NUMERIC uses a comma
    // must not turn 0.5 into 0.
    const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
    // The saved name is copied into a std::string because a later setlocale call may overwrite the
    // buffer that setlocale returns.
    const char* comma_locale = nullptr;
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "fr_FR.utf8", "nl_NL.UTF-8",
                             "it_IT.UTF-8", "es_ES.UTF-8", "ru_RU.UTF-8"}) {
        // This picks the first installed locale whose decimal point is a comma, since installed
        // locales differ between machines.
        if (std::setlocale(LC_NUMERIC, name) != nullptr && std::localeconv()->decimal_point[0] == ',') {
            comma_locale = name;
            break;
        }
    }
    // LC_NUMERIC is restored before skipping, so a skip does not leave the comma locale active for
    // later tests.
    if (comma_locale == nullptr) {
        std::setlocale(LC_NUMERIC, saved.c_str());
        GTEST_SKIP() << "no locale with a decimal comma installed";
    }
    struct Case {
        const char* piece;
        const char* json;
    } cases[] = {{"0.5", "0.5"}, {"1.23457e+06", "1234570"}, {"862399761.111079", "862399761.111079"}, {"-2.5", "-2.5"}, {"512", "512"},
                 {"1,5", "1"}, {"NaN", "\"NaN\""}};
    for (const Case& c : cases) EXPECT_EQ(json_number(c.piece), c.json) << c.piece << " in " << comma_locale;
    std::setlocale(LC_NUMERIC, saved.c_str());
}

// ---------------------------------------------------------------- documents

namespace {

DcmParsedFile sample_file() {
    DcmParsedFile file;
    // The records cover a group-length element, a multi-valued CS with an empty value, a sequence
    // with a nested child, Latin-1 text, an empty value, DS and US numbers, a private OB, CRLF
    // text and pixel data.
    file.elements = {
        record(0x0002, 0x0000, "UL", "FileMetaInformationGroupLength", "58"),
        record(0x0002, 0x0010, "UI", "TransferSyntaxUID", "1.2.840.10008.1.2.1"),
        record(0x0008, 0x0005, "CS", "SpecificCharacterSet", "ISO_IR 100"),
        record(0x0008, 0x0008, "CS", "ImageType", "ORIGINAL\\\\AXIAL\\"),
        record(0x0008, 0x1140, "SQ", "ReferencedImageSequence", "[Sequence]"),
        record(0x0008, 0x1155, "UI", "ReferencedSOPInstanceUID", "1.2.3", 1),
        record(0x0010, 0x0010, "PN", "PatientName", "M\xFCller^A&B<C>"),
        record(0x0010, 0x0020, "LO", "PatientID", ""),
        record(0x0018, 0x0050, "DS", "SliceThickness", "1.5"),
        record(0x0028, 0x0010, "US", "Rows", "512"),
        record(0x0029, 0x1010, "OB", "PrivateTag", "x\"y"),
        record(0x0040, 0xA160, "UT", "TextValue", "line1\r\nline2"),
        record(0x7FE0, 0x0010, "OW", "PixelData", "[Pixel Data]"),
    };
    return file;
}

}  // namespace

TEST(ExportDocuments, XmlByteForByte) {
    // The expected output shows the rules. Pixel data and the depth-1 child are left out. A
    // sequence and an empty value give an attribute with no Value. "ORIGINAL\\AXIAL\" gives three
    // values: the inner empty value is kept and the trailing one is dropped. The CR of CRLF
    // disappears.
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<NativeDicomModel xml:space=\"preserve\">\n"
        "  <DicomAttribute tag=\"00020000\" vr=\"UL\" keyword=\"FileMetaInformationGroupLength\">\n"
        "    <Value number=\"1\">58</Value>\n"
        "  </DicomAttribute>\n"
        "  <DicomAttribute tag=\"00020010\" vr=\"UI\" keyword=\"TransferSyntaxUID\">\n"
        "    <Value number=\"1\">1.2.840.10008.1.2.1</Value>\n"
        "  </DicomAttribute>\n"
        "  <DicomAttribute tag=\"00080005\" vr=\"CS\" keyword=\"SpecificCharacterSet\">\n"
        "    <Value number=\"1\">ISO_IR 100</Value>\n"
        "  </DicomAttribute>\n"
        "  <DicomAttribute tag=\"00080008\" vr=\"CS\" keyword=\"ImageType\">\n"
        "    <Value number=\"1\">ORIGINAL</Value>\n"
        "    <Value number=\"2\"></Value>\n"
        "    <Value number=\"3\">AXIAL</Value>\n"
        "  </DicomAttribute>\n"
        "  <DicomAttribute tag=\"00081140\" vr=\"SQ\" keyword=\"ReferencedImageSequence\">\n"
        "  </DicomAttribute>\n"
        "  <DicomAttribute tag=\"00100010\" vr=\"PN\" keyword=\"PatientName\">\n"
        "    <Value number=\"1\">M\xC3\xBCller^A&amp;B&lt;C&gt;</Value>\n"
        "  </DicomAttribute>\n"
        "  <DicomAttribute tag=\"00100020\" vr=\"LO\" keyword=\"PatientID\">\n"
        "  </DicomAttribute>\n"
        "  <DicomAttribute tag=\"00180050\" vr=\"DS\" keyword=\"SliceThickness\">\n"
        "    <Value number=\"1\">1.5</Value>\n"
        "  </DicomAttribute>\n"
        "  <DicomAttribute tag=\"00280010\" vr=\"US\" keyword=\"Rows\">\n"
        "    <Value number=\"1\">512</Value>\n"
        "  </DicomAttribute>\n"
        "  <DicomAttribute tag=\"00291010\" vr=\"OB\" keyword=\"PrivateTag\">\n"
        "    <Value number=\"1\">x&quot;y</Value>\n"
        "  </DicomAttribute>\n"
        "  <DicomAttribute tag=\"0040A160\" vr=\"UT\" keyword=\"TextValue\">\n"
        "    <Value number=\"1\">line1\nline2</Value>\n"
        "  </DicomAttribute>\n"
        "</NativeDicomModel>\n";
    EXPECT_EQ(dicom_xml_text(sample_file()), expected);
}

TEST(ExportDocuments, JsonByteForByte) {
    // Unlike the XML, the JSON leaves out the (0002,0000) group length. US becomes a bare number
    // while DS stays a string. CRLF is escaped. "<" and "&" pass through, and the last member has
    // no trailing comma.
    const std::string expected =
        "{\n"
        "  \"00020010\": {\n    \"vr\": \"UI\",\n    \"Value\": [\"1.2.840.10008.1.2.1\"]\n  },\n"
        "  \"00080005\": {\n    \"vr\": \"CS\",\n    \"Value\": [\"ISO_IR 100\"]\n  },\n"
        "  \"00080008\": {\n    \"vr\": \"CS\",\n    \"Value\": [\"ORIGINAL\", \"\", \"AXIAL\"]\n  },\n"
        "  \"00081140\": {\n    \"vr\": \"SQ\"\n  },\n"
        "  \"00100010\": {\n    \"vr\": \"PN\",\n    \"Value\": [\"M\xC3\xBCller^A&B<C>\"]\n  },\n"
        "  \"00100020\": {\n    \"vr\": \"LO\"\n  },\n"
        "  \"00180050\": {\n    \"vr\": \"DS\",\n    \"Value\": [\"1.5\"]\n  },\n"
        "  \"00280010\": {\n    \"vr\": \"US\",\n    \"Value\": [512]\n  },\n"
        "  \"00291010\": {\n    \"vr\": \"OB\",\n    \"Value\": [\"x\\\"y\"]\n  },\n"
        "  \"0040A160\": {\n    \"vr\": \"UT\",\n    \"Value\": [\"line1\\r\\nline2\"]\n  }\n"
        "}\n";
    EXPECT_EQ(dicom_json_text(sample_file()), expected);
}

TEST(ExportDocuments, EmptyFilesGiveTheFixedSkeletons) {
    DcmParsedFile file;
    EXPECT_EQ(dicom_xml_text(file),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<NativeDicomModel xml:space=\"preserve\">\n"
              "</NativeDicomModel>\n");
    // With no members, the braces enclose a single empty line.
    EXPECT_EQ(dicom_json_text(file), "{\n\n}\n");
    // Only skipped records: still the skeleton, no stray comma.
    file.elements = {record(0x0008, 0x0000, "UL", "GenericGroupLength", "10"),
                     record(0x0010, 0x0010, "PN", "PatientName", "X", 1)};
    // A group-length element and a nested element are both skipped, so the output is the bare
    // skeleton with no stray comma.
    EXPECT_EQ(dicom_json_text(file), "{\n\n}\n");
}

TEST(ExportDocuments, NonFiniteFloatsAndBadNumbersInJson) {
    DcmParsedFile file;
    file.elements = {record(0x0018, 0x9087, "FD", "DiffusionBValue", "NaN\\Inf\\-Inf\\1.5")};
    // Each piece of an FD value is converted on its own. Non-finite pieces become quoted names,
    // while 1.5 stays a number.
    EXPECT_EQ(dicom_json_text(file),
              "{\n  \"00189087\": {\n    \"vr\": \"FD\",\n"
              "    \"Value\": [\"NaN\", \"Infinity\", \"-Infinity\", 1.5]\n  }\n}\n");
    // "1\\2" splits into "1", "" and "2". The empty piece cannot be read as a number, so the
    // DcmError propagates out of dicom_json_text.
    file.elements = {record(0x0028, 0x0010, "US", "Rows", "1\\\\2")};
    EXPECT_THROW(dicom_json_text(file), DcmError);
}

TEST(ExportDocuments, WholeValuesAreDecodedBeforeSplitting) {
    DcmParsedFile file;
    // The whole Cyrillic value is decoded first and then split at the backslash, which gives the
    // two values "Ив" and "а".
    file.elements = {record(0x0008, 0x0005, "CS", "SpecificCharacterSet", "ISO_IR 144"),
                     record(0x0010, 0x0010, "PN", "PatientName", "\xB8\xD2\\\xD0"),
                     // Already UTF-8 although the file says Cyrillic: kept.
                     record(0x0010, 0x1001, "PN", "OtherPatientNames", "\xC3\xA9")};
    const std::string json = dicom_json_text(file);
    EXPECT_NE(json.find("[\"\u0418\u0432\", \"\u0430\"]"), std::string::npos) << json;
    EXPECT_NE(json.find("[\"\u00E9\"]"), std::string::npos) << json;
    EXPECT_TRUE(is_valid_utf8(json));
    EXPECT_TRUE(is_valid_utf8(dicom_xml_text(file)));
}

TEST(ExportDocuments, EveryByteValueGivesValidUtf8) {
    std::string all;
    // Every byte value from 1 to 255 goes into one value, NUL excluded. The ISO_IR 192 case shows
    // that invalid UTF-8 bytes are still turned into valid output.
    for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
    for (const char* cs : {"", "ISO_IR 100", "ISO_IR 127", "ISO_IR 138", "ISO_IR 192"}) {
        DcmParsedFile file;
        file.elements = {record(0x0008, 0x0005, "CS", "SpecificCharacterSet", cs),
                         record(0x0010, 0x0010, "PN", "PatientName", all)};
        EXPECT_TRUE(is_valid_utf8(dicom_xml_text(file))) << cs;
        EXPECT_TRUE(is_valid_utf8(dicom_json_text(file))) << cs;
    }
}

// ---------------------------------------------------------------- document extraction

namespace {

void put16(std::string& out, std::uint16_t v) {
    // The low byte is written first, which is the little-endian order the test buffers use.
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}
// Explicit VR little endian element; OB and SQ take the long header.
std::string element(std::uint16_t group, std::uint16_t elem, const std::string& vr, const std::string& value) {
    std::string out;
    put16(out, group);
    put16(out, elem);
    out += vr;
    // OB and SQ use two reserved zero bytes followed by a 32-bit length. Every other VR uses a
    // 16-bit length right after the VR.
    if (vr == "OB" || vr == "SQ") {
        put16(out, 0);
        put32(out, static_cast<std::uint32_t>(value.size()));
    } else {
        put16(out, static_cast<std::uint16_t>(value.size()));
    }
    return out + value;
}
// The item uses tag (FFFE,E000) with an explicit 32-bit length.
std::string item(const std::string& content) {
    std::string out;
    put16(out, 0xFFFE);
    put16(out, 0xE000);
    put32(out, static_cast<std::uint32_t>(content.size()));
    return out + content;
}
std::string dicom_with(const std::string& dataset) {
    // The buffer starts with a 128-byte zero preamble and "DICM", so the elements begin at offset
    // 132. The transfer syntax UID is padded with a NUL to an even length of 20.
    return std::string(128, '\0') + "DICM" + element(0x0002, 0x0010, "UI", std::string("1.2.840.10008.1.2.1\0", 20)) +
           dataset;
}

std::string error_of(const std::string& input, const std::string& output) {
    try {
        // A false return and a success both produce an empty string. Only a thrown DcmError yields
        // a message.
        extract_encapsulated_document(input, output);
    } catch (const DcmError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(ExportDocumentExtraction, TrailingZeroBytesAreDroppedAndTheRestKept) {
    TempDir dir;
    const std::string out = dir.file("doc.pdf");
    struct Case {
        std::string stored;
        std::string extracted;
    } cases[] = {
        {std::string("%PDF-1.4 odd!\0", 14), "%PDF-1.4 odd!"},  // odd length, one pad byte
        {std::string("%PDF\0\0\0\0", 8), "%PDF"},                    // all trailing zeros go
        {std::string("\0\0\0\0", 4), ""},                            // nothing but zeros: empty file
        {std::string("A\0B\0", 4), std::string("A\0B", 3)},          // inner zeros stay
    };
    for (const Case& c : cases) {
        const std::string in = dir.file("in.dcm");
        // in.dcm and the output are reused in each round, so each extraction overwrites the
        // previous result.
        write_text(in, dicom_with(element(0x0042, 0x0011, "OB", c.stored)));
        EXPECT_TRUE(extract_encapsulated_document(in, out));
        EXPECT_EQ(read_text(out), c.extracted) << testing::PrintToString(c.stored);
    }
    // Only in.dcm and doc.pdf may remain.
    EXPECT_EQ(dir.entries().size(), 2u);  // no temporary files left behind
}

TEST(ExportDocumentExtraction, FindsTheFirstDocumentWithBytesAtAnyDepth) {
    TempDir dir;
    const std::string in = dir.file("in.dcm");
    const std::string out = dir.file("doc.pdf");
    // The search is in file order, depth first. The document nested inside the sequence item comes
    // before the top-level one and wins. (0043,0011) is a different tag and is never considered.
    write_text(in, dicom_with(element(0x0040, 0xA730, "SQ", item(element(0x0042, 0x0011, "OB", "nested"))) +
                              element(0x0042, 0x0011, "OB", "top") +
                              element(0x0043, 0x0011, "OB", "xx")));
    EXPECT_TRUE(extract_encapsulated_document(in, out));
    EXPECT_EQ(read_text(out), "nested");
}

TEST(ExportDocumentExtraction, MissingOrEmptyDocumentIsAnErrorAndCreatesNothing) {
    TempDir dir;
    const std::string out = dir.file("doc.pdf");
    // An element that is present but empty counts as missing.
    for (const std::string& dataset : {element(0x0010, 0x0010, "PN", "Doe^John"), element(0x0042, 0x0011, "OB", "")}) {
        const std::string in = dir.file("in.dcm");
        write_text(in, dicom_with(dataset));
        EXPECT_EQ(error_of(in, out), "No Encapsulated Document (0042,0011) found in DICOM file: " + in);
        // access returning -1 for F_OK shows that no output file was created.
        EXPECT_EQ(access(out.c_str(), F_OK), -1);
    }
}

TEST(ExportDocumentExtraction, UnwritableOutputIsAnErrorNamingIt) {
    TempDir dir;
    const std::string in = dir.file("in.dcm");
    write_text(in, dicom_with(element(0x0042, 0x0011, "OB", "%PDF")));
    const std::string out = dir.file("missing/doc.pdf");
    // The message ends with the system's error text for the missing directory.
    EXPECT_EQ(error_of(in, out), "Cannot open output PDF file for writing: " + out + " (No such file or directory)");
}

TEST(ExportDocumentExtraction, AFailedWriteLeavesTheOldOutputWhole) {
    TempDir dir;
    const std::string in = dir.file("in.dcm");
    write_text(in, dicom_with(element(0x0042, 0x0011, "OB", std::string(100000, 'x'))));
    const std::string out = dir.file("doc.pdf");
    write_text(out, "the good old document");

    // A file size limit makes the write fail part-way, as a full disk would.
    rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    // Writing past 4096 bytes fails partway through the 100000-byte document.
    small.rlim_cur = 4096;
    // SIGXFSZ is ignored so that going over the limit makes the write fail with an error instead
    // of ending the process.
    void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool result = extract_encapsulated_document(in, out);
    // The limit and the signal handler are restored before any assertion on the result, so later
    // tests run with the old settings.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_FALSE(result);
    // The output keeps its old contents after the failure, and the entry count below shows that
    // nothing else was left behind.
    EXPECT_EQ(read_text(out), "the good old document");
    EXPECT_EQ(dir.entries().size(), 2u);  // the temporary file is gone
}

// ---------------------------------------------------------------- damaged input

TEST(ExportDocuments, DamagedBuffersExportAsValidUtf8WithTheListedElements) {
    // The base buffer holds a charset, Latin-1 text, an 8-byte FD value, a sequence with a
    // non-UTF-8 nested UT, and an OB whose bytes include EF BF BE and a NUL.
    std::string base = dicom_with(
        element(0x0008, 0x0005, "CS", "ISO_IR 100") + element(0x0010, 0x0010, "PN", "M\xFCller^A&B ") +
        element(0x0018, 0x9087, "FD", std::string("\0\0\0\0\0\0\xF8\x7F", 8)) +
        element(0x0040, 0xA730, "SQ", item(element(0x0040, 0xA160, "UT", "nested\xE9"))) +
        element(0x0042, 0x0011, "OB", "%PDF-1.4\n\xEF\xBF\xBE\0"));
    std::uint32_t x = 12345u;
    // xorshift32 with a fixed seed makes every run damage the buffers in exactly the same way.
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    int exported = 0;
    for (int round = 0; round < 2000; ++round) {
        std::string bytes = base;
        // Every third round truncates the buffer to between 133 and size - 1 bytes. The 132-byte
        // preamble and "DICM" stay whole, and at least one further byte remains.
        if (round % 3 == 0) bytes.resize(133 + next() % (bytes.size() - 133));
        // Between 1 and 6 bytes at offset 132 or later are overwritten, so only the data after the
        // magic is damaged.
        for (std::uint32_t k = 1 + next() % 6; k > 0; --k) bytes[132 + next() % (bytes.size() - 132)] = static_cast<char>(next());
        DcmParseOptions options;
        options.stop_at_pixel_data = true;
        DcmParsedFile file;
        try {
            file = parse_dicom_buffer(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), "fuzz", options);
        } catch (const DcmError&) {
            // Buffers that the parser rejects are skipped. Only parsed files are checked.
            continue;
        }
        std::size_t listed = 0;
        for (const DcmElementRecord& rec : file.elements) {
            // The XML writes one DicomAttribute for each top-level record except pixel data, so
            // that is the count expected.
            if (rec.depth == 0 && !(rec.group == 0x7FE0 && rec.element == 0x0010)) ++listed;
        }
        const std::string xml = dicom_xml_text(file);
        ASSERT_TRUE(is_valid_utf8(xml)) << round;
        std::size_t attributes = 0;
        // Each search resumes one character past the previous match, so every opening tag is
        // counted once.
        for (std::size_t at = xml.find("<DicomAttribute "); at != std::string::npos; at = xml.find("<DicomAttribute ", at + 1)) ++attributes;
        EXPECT_EQ(attributes, listed) << round;
        std::string json;
        try {
            json = dicom_json_text(file);
        } catch (const DcmError& e) {
            // Parsed input must always export to JSON. A throw is reported for this round, which
            // is then skipped.
            ADD_FAILURE() << "round " << round << ": " << e.what();
            continue;
        }
        ASSERT_TRUE(is_valid_utf8(json)) << round;
        ++exported;
    }
    // More than half of the 2000 rounds must parse and export fully, so that the checks are not
    // exercised only on a few cases.
    EXPECT_GT(exported, 1000);
}
