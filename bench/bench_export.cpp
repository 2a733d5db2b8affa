// Export texts: a header of many short elements, a long Latin-1 text that
// must be decoded, a long UTF-8 text that is copied as stored; and the SR
// listing of a deeply itemised record list.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "charset/charset.h"
#include "export/export.h"
#include "sr/sr.h"

namespace {

// Builds one element record; every record gets the same keyword, and depth 0 means top level.
quandor::DcmElementRecord record(std::uint16_t group, std::uint16_t element, const char* vr, std::string value,
                                 std::int32_t depth = 0) {
    quandor::DcmElementRecord rec;
    rec.group = group;
    rec.element = element;
    rec.vr = vr;
    rec.keyword = "SomeKeyword";
    rec.value = std::move(value);
    rec.depth = depth;
    return rec;
}

// 2000 top-level elements as an ordinary header has them, plus as many nested.
quandor::DcmParsedFile many_elements() {
    quandor::DcmParsedFile file;
    file.elements.push_back(record(0x0008, 0x0005, "CS", "ISO_IR 100"));
    // Each pass adds one top-level record chosen by i % 4 and one UI record nested at depth 1,
    // giving 4001 records counting the character set; i also serves as the element number, so i=5
    // gives (0018,0005) DS.
    for (std::uint16_t i = 0; i < 2000; ++i) {
        switch (i % 4) {
            case 0: file.elements.push_back(record(0x0010, i, "PN", "Doe^John")); break;
            // A backslash separates the values of a multi-valued element.
            case 1: file.elements.push_back(record(0x0018, i, "DS", "0.5\\0.5\\1.25")); break;
            case 2: file.elements.push_back(record(0x0028, i, "US", "512\\512\\16")); break;
            // The FD text mixes a negative exponent and NaN, so number output meets more than
            // plain decimals.
            default: file.elements.push_back(record(0x0040, i, "FD", "1.5\\-2.25e-07\\NaN")); break;
        }
        file.elements.push_back(record(0x0008, i, "UI", "1.2.840.10008.5.1.4.1.1.2", 1));
    }
    return file;
}

quandor::DcmParsedFile long_text(bool latin1) {
    quandor::DcmParsedFile file;
    // (0008,0005) set to ISO_IR 100 means Latin-1 and ISO_IR 192 means UTF-8; this decides whether
    // the text has to be decoded.
    file.elements.push_back(record(0x0008, 0x0005, "CS", latin1 ? "ISO_IR 100" : "ISO_IR 192"));
    // The same word in both encodings: the a-umlaut is the single byte E4 in Latin-1 and the two
    // bytes C3 A4 in UTF-8, and the ampersand and angle brackets are characters XML output must
    // escape.
    const std::string word = latin1 ? "Befund unauff\xE4llig & <normal>. " : "Befund unauff\xC3\xA4llig & <normal>. ";
    std::string text;
    // The buffer is reserved up front so that building about 4 MiB does not reallocate again and
    // again.
    text.reserve(4 << 20);
    while (text.size() < (4u << 20)) text += word;
    file.elements.push_back(record(0x0040, 0xA160, "UT", std::move(text)));
    return file;
}

void BM_XmlManyElements(benchmark::State& state) {
    const quandor::DcmParsedFile file = many_elements();
    for (auto _ : state) benchmark::DoNotOptimize(quandor::dicom_xml_text(file));
}
BENCHMARK(BM_XmlManyElements);

void BM_JsonManyElements(benchmark::State& state) {
    const quandor::DcmParsedFile file = many_elements();
    for (auto _ : state) benchmark::DoNotOptimize(quandor::dicom_json_text(file));
}
BENCHMARK(BM_JsonManyElements);

void BM_XmlLongText(benchmark::State& state) {
    const quandor::DcmParsedFile file = long_text(state.range(0) != 0);
    for (auto _ : state) benchmark::DoNotOptimize(quandor::dicom_xml_text(file));
    // Throughput counts the stored bytes of the UT value in elements[1], not the size of the text
    // produced.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(file.elements[1].value.size()));
}
BENCHMARK(BM_XmlLongText)->Arg(0)->Arg(1)->ArgNames({"latin1"});

void BM_JsonLongText(benchmark::State& state) {
    const quandor::DcmParsedFile file = long_text(state.range(0) != 0);
    for (auto _ : state) benchmark::DoNotOptimize(quandor::dicom_json_text(file));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(file.elements[1].value.size()));
}
BENCHMARK(BM_JsonLongText)->Arg(0)->Arg(1)->ArgNames({"latin1"});

void BM_SrSelect(benchmark::State& state) {
    const quandor::DcmParsedFile file = many_elements();
    // Runs select_sr_records over the same 4001 records as the header benchmarks.
    for (auto _ : state) benchmark::DoNotOptimize(quandor::select_sr_records(file));
}
BENCHMARK(BM_SrSelect);

}  // namespace
