// Dictionary lookups: a tag present in the table, an absent one (private and
// repeating-group tags, as files carry by the thousand), keyword resolution.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dictionary/dictionary.h"
#include "dictionary/query.h"

namespace {

struct Tag {
    std::uint16_t group, element;
};

// Both tag lists are scrambled the same way, so that neither gains from a
// sweep the branch predictor could learn.
std::vector<Tag> scrambled(std::vector<Tag> tags) {
    std::uint32_t x = 2463534242u;
    for (std::size_t i = tags.size(); i > 1; --i) {
        x ^= x << 13; x ^= x >> 17; x ^= x << 5;
        std::swap(tags[i - 1], tags[x % i]);
    }
    return tags;
}

// Every tag of the table.
std::vector<Tag> present_tags() {
    std::vector<Tag> tags;
    for (std::size_t i = 0; i < quandor::dictionary_size; ++i) {
        tags.push_back({quandor::dictionary_table[i].group, quandor::dictionary_table[i].element});
    }
    return scrambled(tags);
}

// Private creators and elements of odd groups, plus group lengths and overlay tags.
std::vector<Tag> absent_tags() {
    std::vector<Tag> tags;
    for (std::uint16_t g = 0x0009; g < 0x0100; g += 2) {
        for (std::uint16_t e = 0x0010; e < 0x0020; ++e) tags.push_back({g, e});
        for (std::uint16_t e = 0x1000; e < 0x1040; e += 3) tags.push_back({g, e});
    }
    for (std::uint16_t g = 0x0008; g < 0x3000; g += 2) tags.push_back({g, 0x0000});
    for (std::uint16_t e = 0x0010; e < 0x4000; e += 0x10) tags.push_back({0x6000, e});
    return scrambled(tags);
}

void run_tag_lookups(benchmark::State& state, const std::vector<Tag>& tags) {
    std::size_t i = 0, found = 0;
    for (auto _ : state) {
        const Tag& t = tags[i];
        const quandor::DcmDictEntry* e = quandor::lookup_dict_tag(t.group, t.element);
        found += (e != nullptr);
        benchmark::DoNotOptimize(e);
        if (++i == tags.size()) i = 0;
    }
    state.counters["found_share"] =
        benchmark::Counter(static_cast<double>(found), benchmark::Counter::kAvgIterations);
}

void BM_LookupTagHit(benchmark::State& state) {
    static const std::vector<Tag> tags = present_tags();
    run_tag_lookups(state, tags);
}
BENCHMARK(BM_LookupTagHit);

void BM_LookupTagMiss(benchmark::State& state) {
    static const std::vector<Tag> tags = absent_tags();
    run_tag_lookups(state, tags);
}
BENCHMARK(BM_LookupTagMiss);

void BM_FormatTag(benchmark::State& state) {
    std::uint16_t g = 0x0008, e = 0;
    for (auto _ : state) {
        std::string s = quandor::format_tag(g, e++);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_FormatTag);

void run_keyword_lookups(benchmark::State& state, const std::vector<std::string>& texts) {
    std::size_t i = 0;
    for (auto _ : state) {
        const quandor::DcmDictEntry* e = quandor::lookup_dict_keyword(texts[i]);
        benchmark::DoNotOptimize(e);
        if (++i == texts.size()) i = 0;
    }
}

// Keywords spread over the table (early, middle and late entries).
void BM_LookupKeyword(benchmark::State& state) {
    static const std::vector<std::string> texts = {"PatientName", "rows", "SOPInstanceUID", "PixelData",
                                                   "RETIRED_ZonalMap", "Transform Label"};
    run_keyword_lookups(state, texts);
}
BENCHMARK(BM_LookupKeyword);

// Text that is neither a tag nor a keyword: a full scan.
void BM_LookupKeywordMiss(benchmark::State& state) {
    static const std::vector<std::string> texts = {"NoSuchKeyword", "Patient Nam"};
    run_keyword_lookups(state, texts);
}
BENCHMARK(BM_LookupKeywordMiss);

void BM_LookupKeywordTagText(benchmark::State& state) {
    static const std::vector<std::string> texts = {"(0010,0010)", "(0009,0010)"};
    run_keyword_lookups(state, texts);
}
BENCHMARK(BM_LookupKeywordTagText);

void BM_QueryDictionaryText(benchmark::State& state) {
    for (auto _ : state) {
        auto rows = quandor::query_dictionary("pixel data");
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_QueryDictionaryText);

}  // namespace
