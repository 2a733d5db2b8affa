#include "common/uid.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <thread>

#ifndef _WIN32
#include <pthread.h>
#include <unistd.h>
#endif

namespace quandor {

namespace {

std::uint64_t current_process() {
#ifdef _WIN32
    return 0;  // no fork on this platform
#else
    return static_cast<std::uint64_t>(::getpid());
#endif
}

// One generator for the process, behind a lock so that threads never share a
// draw. It is seeded again in every forked child: a child starts with a copy
// of its parent's state, and two children (parallel::mclapply workers) would
// otherwise draw the very same UIDs.
struct UidGenerator {
    std::mutex lock;
    std::mt19937_64 engine;
    std::uint64_t seeded_in = 0;  // process id at seeding; 0 = not yet seeded
    bool seeded = false;

    // The wall clock alone is not enough: forked children can start within
    // the same clock tick. The process id separates them, and the system's
    // entropy source covers the rest.
    void seed() {
        const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
        const std::uint64_t pid = current_process();
        const std::uint64_t thread = std::hash<std::thread::id>()(std::this_thread::get_id());
        std::random_device device;
        std::seed_seq words{static_cast<std::uint32_t>(ns), static_cast<std::uint32_t>(static_cast<std::uint64_t>(ns) >> 32),
                            static_cast<std::uint32_t>(pid), static_cast<std::uint32_t>(thread),
                            device(), device(), device(), device()};
        engine.seed(words);
        seeded_in = pid;
        seeded = true;
    }
};

UidGenerator& generator_state() {
    static UidGenerator state;
#ifndef _WIN32
    // A fork while another thread holds the lock would leave the child's
    // copy locked for ever: the lock is taken around fork and released on
    // both sides, and the child reseeds on its next draw (pid check below).
    static std::once_flag registered;
    std::call_once(registered, [] {
        pthread_atfork([] { state.lock.lock(); }, [] { state.lock.unlock(); }, [] { state.lock.unlock(); });
    });
#endif
    return state;
}

}  // namespace

bool is_valid_uid(std::string_view uid) {
    if (uid.empty() || uid.size() > 64) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t stop = uid.find('.', start);
        if (stop == std::string_view::npos) stop = uid.size();
        const std::string_view part = uid.substr(start, stop - start);
        if (part.empty() || (part.size() > 1 && part[0] == '0')) return false;
        for (char c : part)
            if (c < '0' || c > '9') return false;
        if (stop == uid.size()) return true;
        start = stop + 1;
    }
}

std::string generate_dicom_uid(const std::string& prefix) {
    UidGenerator& g = generator_state();
    std::uint64_t n1 = 0;
    std::uint64_t n2 = 0;
    {
        std::lock_guard<std::mutex> hold(g.lock);
        if (!g.seeded || g.seeded_in != current_process()) g.seed();
        // The offsets keep both components free of a leading zero.
        n1 = g.engine() % 9000000000000000000ULL + 100000000000000000ULL;
        n2 = g.engine() % 900000000000ULL + 10000000000ULL;
    }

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
