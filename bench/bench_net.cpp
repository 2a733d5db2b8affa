// Loopback C-ECHO: a whole verification (socket start-up, connect, three
// exchanges, release, close) against the in-process test server, and the
// PDU builders on their own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "net/echo.h"
#include "net/pdu.h"

namespace {

// Wall time per round trip, plus the client's own elapsed_ms (which leaves
// out the listener set-up and the thread start) as median and maximum.
void BM_LoopbackEchoRoundTrip(benchmark::State& state) {
    std::vector<double> elapsed;
    elapsed.reserve(1 << 16);
    for (auto _ : state) {
        quandor::DcmEchoLoopbackResult r = quandor::dicom_echo_loopback_test("ECHO-SCP", "QUANDOR");
        if (!r.bound || !r.echo.success) {
            state.SkipWithError("loopback echo failed");
            break;
        }
        if (elapsed.size() < elapsed.capacity()) elapsed.push_back(r.echo.elapsed_ms);
    }
    if (!elapsed.empty()) {
        std::sort(elapsed.begin(), elapsed.end());
        state.counters["elapsed_ms_median"] = elapsed[elapsed.size() / 2];
        state.counters["elapsed_ms_max"] = elapsed.back();
    }
}
BENCHMARK(BM_LoopbackEchoRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BuildEchoPdus(benchmark::State& state) {
    for (auto _ : state) {
        quandor::DcmBytes rq = quandor::build_associate_rq("ANY-SCP", "QUANDOR", quandor::verification_sop_class_uid);
        quandor::DcmBytes pdata = quandor::build_echo_pdata();
        benchmark::DoNotOptimize(rq.data());
        benchmark::DoNotOptimize(pdata.data());
    }
}
BENCHMARK(BM_BuildEchoPdus);

}  // namespace
