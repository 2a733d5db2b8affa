// The library's tables of concepts: value representations and transfer
// syntaxes. Every reader and writer asks them, so their answers are checked
// against the standard's lists here.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/transfer_syntax.h"
#include "common/vr.h"
#include "dictionary/uid_registry.h"

using namespace quandor;

TEST(VrTable, AnswersByCodeAndOnlyForCodesInIt) {
    const std::set<std::string> standard = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FD", "FL", "IS", "LO", "LT",
                                            "OB", "OD", "OF", "OL", "OV", "OW", "PN", "SH", "SL", "SQ", "SS", "ST",
                                            "SV", "TM", "UC", "UI", "UL", "UN", "UR", "US", "UT", "UV"};
    const std::set<std::string> long_header = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ",
                                               "SV", "UC", "UN", "UR", "UT", "UV"};
    for (const std::string& code : standard) {
        const VrInfo* vr = find_vr(code);
        ASSERT_NE(vr, nullptr) << code;
        EXPECT_EQ(std::string(vr->code), code);
        EXPECT_FALSE(vr->pseudo) << code;
        EXPECT_TRUE(is_known_vr_code(code.c_str())) << code;
        // vr_has_long_length must be true for exactly the codes in long_header, which also checks
        // that it is false for every other standard code.
        EXPECT_EQ(vr_has_long_length(code), long_header.count(code) == 1) << code;
        // Text codes are padded with a space (0x20), except UI, which is padded with zero like
        // every non-text code. A change to one entry's kind or padding fails here.
        EXPECT_EQ(vr->padding, vr->kind == VrKind::Text && code != "UI" ? 0x20 : 0x00) << code;
    }
    // Pseudo codes are known but never written; only ox and xs are read from files.
    for (const char* code : {"xs", "ox", "px", "lt", "up", "na"}) {
        ASSERT_NE(find_vr(code), nullptr) << code;
        EXPECT_TRUE(find_vr(code)->pseudo) << code;
        // All six pseudo codes are in the table, but is_known_vr_code accepts only xs and ox. The
        // other four can be looked up but never pass as a code read from a file.
        EXPECT_EQ(is_known_vr_code(code), std::string(code) == "xs" || std::string(code) == "ox") << code;
    }
    // Lookup is by exact code: a lowercase form of a real code ("us"), wrong lengths and
    // non-letter bytes all give nullptr.
    for (const char* code : {"", "U", "USX", "us", "ZZ", "A@", "\x01\x02", "\xFF\xFF", "z{"}) {
        EXPECT_EQ(find_vr(code), nullptr) << code;
    }
    EXPECT_FALSE(is_known_vr_code("\0\0"));
}

TEST(VrTable, WidthsNumbersAndCharacterSets) {
    const struct {
        const char* code;
        std::size_t width;
        bool number_text;
    } cases[] = {{"US", 2, true}, {"SS", 2, true}, {"UL", 4, true}, {"SL", 4, true}, {"FL", 4, true},
                 {"FD", 8, true}, {"SV", 8, false}, {"UV", 8, false}, {"OW", 2, false}, {"OL", 4, false},
                 {"OF", 4, false}, {"OD", 8, false}, {"OV", 8, false}, {"AT", 2, false}, {"OB", 0, false},
                 {"UN", 0, false}, {"SQ", 0, false}, {"LO", 0, false}, {"xs", 2, false}, {"up", 4, false},
                 {"ox", 2, false}, {"na", 0, false}, {"??", 0, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(vr_swap_width(c.code), c.width) << c.code;
        EXPECT_EQ(vr_is_number_text(c.code), c.number_text) << c.code;
    }
    std::set<std::string> with_set;
    // OB is a non-text control. AE, CS, UI and UR are text codes that must not report a character
    // set.
    for (const char* code : {"AE", "CS", "LO", "LT", "PN", "SH", "ST", "UC", "UI", "UR", "UT", "OB"}) {
        if (vr_uses_character_set(code)) with_set.insert(code);
    }
    EXPECT_EQ(with_set, (std::set<std::string>{"LO", "LT", "PN", "SH", "ST", "UC", "UT"}));
    EXPECT_EQ(find_vr("LT")->max_length, 10240u);
    EXPECT_FALSE(find_vr("LT")->multi_valued);
    EXPECT_TRUE(find_vr("SH")->counts_characters);
    EXPECT_FALSE(find_vr("CS")->counts_characters);
    EXPECT_EQ(find_vr("UT")->max_length, 0u);
}

TEST(TransferSyntaxes, RegistryIsSortedCompleteAndNamedAsTheUidTable) {
    std::size_t in_uid_table = 0;
    // Counts the UID table's transfer-syntax rows. The registry must have exactly as many entries,
    // so a syntax added to one table and not the other fails.
    for (std::size_t i = 0; i < kUidTableSize; ++i) {
        if (std::string(kUidTable[i].type) == "Transfer Syntax") ++in_uid_table;
    }
    EXPECT_EQ(kTransferSyntaxCount, in_uid_table);
    for (std::size_t i = 0; i < kTransferSyntaxCount; ++i) {
        const TransferSyntax& ts = kTransferSyntaxes[i];
        // UIDs must be in strictly increasing string order, which also rules out duplicates.
        if (i > 0) EXPECT_LT(std::string(kTransferSyntaxes[i - 1].uid), std::string(ts.uid));
        // Lookup must return the registry's own entry (pointer equality), not an equal copy.
        EXPECT_EQ(find_transfer_syntax(ts.uid), &ts);
        EXPECT_EQ(transfer_syntax_name(ts.uid), ts.name);
        // Only encapsulated syntaxes name a codec; the others read natively.
        if (!ts.encapsulated) EXPECT_EQ(ts.codec, DcmCodec::Native) << ts.uid;
    }
    // A prefix of a real UID, a trailing space and the empty string all miss: only exact matches
    // are found.
    EXPECT_EQ(find_transfer_syntax("1.2.840.10008.1.2.4"), nullptr);
    EXPECT_EQ(find_transfer_syntax("1.2.840.10008.1.2.1 "), nullptr);
    EXPECT_EQ(find_transfer_syntax(""), nullptr);
}

TEST(TransferSyntaxes, OneAnswerToEachQuestion) {
    std::set<std::string> deflated, big, implicit, kept;
    for (std::size_t i = 0; i < kTransferSyntaxCount; ++i) {
        const std::string uid = kTransferSyntaxes[i].uid;
        // Three syntaxes count as deflated, not just the deflated explicit little endian one. The
        // other two are also the only ones that cannot be rewritten.
        if (is_deflated_syntax(uid)) deflated.insert(uid);
        if (kTransferSyntaxes[i].big_endian) big.insert(uid);
        if (!kTransferSyntaxes[i].explicit_vr) implicit.insert(uid);
        if (syntax_cannot_be_rewritten(uid)) kept.insert(uid);
    }
    EXPECT_EQ(deflated, (std::set<std::string>{ts::DeflatedExplicitVRLittleEndian, "1.2.840.10008.1.2.4.95",
                                               "1.2.840.10008.1.2.4.205"}));
    EXPECT_EQ(kept, (std::set<std::string>{"1.2.840.10008.1.2.4.95", "1.2.840.10008.1.2.4.205"}));
    EXPECT_EQ(big, std::set<std::string>{"1.2.840.10008.1.2.2"});
    // Two syntaxes are implicit VR: the plain implicit little endian one and "1.2.840.10008.1.20".
    EXPECT_EQ(implicit, (std::set<std::string>{"1.2.840.10008.1.2", "1.2.840.10008.1.20"}));

    // The second argument says whether the pixel data is encapsulated. With true, only syntaxes
    // that name a codec get one.
    EXPECT_EQ(codec_for_syntax(ts::RLELossless, true), DcmCodec::Rle);
    EXPECT_EQ(codec_for_syntax("1.2.840.10008.1.2.4.57", true), DcmCodec::JpegLossless);
    EXPECT_EQ(codec_for_syntax(ts::HTJ2K, true), DcmCodec::Jpeg2000);
    EXPECT_EQ(codec_for_syntax("1.2.840.10008.1.2.4.52", true), DcmCodec::Unsupported);
    // Without fragments, the same UID reads natively, so the unsupported answer applies only to
    // encapsulated data.
    EXPECT_EQ(codec_for_syntax("1.2.840.10008.1.2.4.52", false), DcmCodec::Native);
    // Fragments under a syntax that names no compression: nothing decodes them.
    EXPECT_EQ(codec_for_syntax(ts::ExplicitVRLittleEndian, true), DcmCodec::Unsupported);
    EXPECT_EQ(codec_for_syntax("9.9", true), DcmCodec::Unsupported);
    // A known UID is described as the UID followed by its name in parentheses. An unknown UID
    // comes back unchanged.
    EXPECT_EQ(describe_transfer_syntax(ts::RLELossless), "1.2.840.10008.1.2.5 (RLE Lossless)");
    EXPECT_EQ(describe_transfer_syntax("9.9"), "9.9");
}
