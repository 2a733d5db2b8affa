#include "dictionary/uid.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>

namespace quandor {

namespace {

// std::mt19937_64 is MT19937-64 with the published parameters, and its
// single-value constructor is the published seeding, so the sequence for a
// given seed is the reference one.
std::mt19937_64& uid_generator() {
    static std::once_flag seeded;
    static std::mt19937_64 generator;
    std::call_once(seeded, [] {
        const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
        generator.seed(static_cast<std::uint64_t>(ns));
    });
    return generator;
}

}  // namespace

std::string generate_dicom_uid(const std::string& prefix) {
    std::mt19937_64& generator = uid_generator();
    // The offsets keep both components free of a leading zero.
    const std::uint64_t n1 = generator() % 9000000000000000000ULL + 100000000000000000ULL;
    const std::uint64_t n2 = generator() % 900000000000ULL + 10000000000ULL;

    std::string uid;
    uid.reserve(prefix.size() + 34);
    uid += prefix;
    uid += '.';
    uid += std::to_string(n1);
    uid += '.';
    uid += std::to_string(n2);
    if (uid.size() > 64) {
        uid.resize(64);
        if (uid.back() == '.') uid.pop_back();
    }
    return uid;
}

}  // namespace quandor
