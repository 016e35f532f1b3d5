// Planning's cost, apart from coding: a new erasure pattern's decode plan, a
// wide geometry's encode plan, and plans of random patterns through the
// shared cache. Small enough to run under callgrind (no peer, no threads).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "support.h"
#include "vaskel.h"
#include "cpu_engine/plan.h"

namespace engine = vaskel::cpu_engine;

namespace {

// Every pattern of `lost` devices of k + m, each ended by -1.
std::vector<std::vector<int>> patterns_of(int k, int m, int lost)
{
    std::vector<std::vector<int>> all;
    for (unsigned set = 0; set < (1u << (k + m)); ++set) {
        if (__builtin_popcount(set) != lost) continue;
        std::vector<int> ids;
        for (int id = 0; id < k + m; ++id)
            if (set & (1u << id)) ids.push_back(id);
        ids.push_back(-1);
        all.push_back(ids);
    }
    return all;
}

// A decode plan of a pattern not planned before, each pattern of the lost
// count in turn, never from the cache and with no code generated: what a
// new pattern's first call pays before it codes.
void plan_new_pattern(benchmark::State &state, int k, int m, int w, int lost)
{
    const std::vector<int> bitmatrix = vaskel_test::cauchy_bitmatrix(k, m, w);
    const auto patterns = patterns_of(k, m, lost);
    size_t next = 0;
    for (auto _ : state) {
        engine::PlanPtr plan;
        if (engine::make_decode_plan(&plan, k, m, w, bitmatrix.data(), patterns[next].data(), 256) != VASKEL_OK)
            state.SkipWithError("a pattern could not be planned");
        benchmark::DoNotOptimize(plan);
        next = (next + 1) % patterns.size();
    }
    state.SetLabel(std::to_string(patterns.size()) + " patterns");
}

// An encode plan's program alone (its code is another cost: cpu_plan_encode
// in vaskel_bench).
void plan_encode_program(benchmark::State &state, int k, int m, int w)
{
    const std::vector<int> bitmatrix = vaskel_test::cauchy_bitmatrix(k, m, w);
    const std::vector<uint8_t> bits = engine::bits_of(bitmatrix.data(), bitmatrix.size());
    size_t xors = 0;
    for (auto _ : state) xors = engine::make_program(bits, m * w, k * w, true).xors();
    state.counters["xors"] = double(xors);
    state.counters["plain_xors"] = double(engine::plain_xors(bits, m * w, k * w));
}

// Random patterns of 1 to m lost through the process's cache, as a storage
// server decodes: every pattern planned once (before the timed loop), then
// found by its key. Counters: what the cache holds, and the mean bytes of a
// plan without and with its generated code (what the budget must hold).
void plan_cache(benchmark::State &state, int k, int m, int w)
{
    const std::vector<int> bitmatrix = vaskel_test::cauchy_bitmatrix(k, m, w);
    std::vector<std::vector<int>> patterns;
    for (int lost = 1; lost <= m; ++lost)
        for (auto &p : patterns_of(k, m, lost)) patterns.push_back(p);
    size_t plain = 0, coded = 0, with_code = 0;
    for (const auto &p : patterns) {
        engine::PlanPtr plan;
        if (engine::cached_decode_plan(&plan, k, m, w, bitmatrix.data(), p.data(), 256) != VASKEL_OK) {
            state.SkipWithError("a pattern could not be planned");
            return;
        }
        plain += engine::plan_bytes(*plan);
        engine::PlanPtr own;
        engine::make_decode_plan(&own, k, m, w, bitmatrix.data(), p.data(), 256);
        if (engine::generate_for(*own, true)) coded += engine::plan_bytes(*own), ++with_code;
    }
    std::mt19937 rng(1);
    for (auto _ : state) {
        engine::PlanPtr plan;
        engine::cached_decode_plan(&plan, k, m, w, bitmatrix.data(), patterns[rng() % patterns.size()].data(), 256);
        benchmark::DoNotOptimize(plan);
    }
    const engine::CacheCounts counts = engine::plan_cache_counts();
    state.counters["plans"] = double(counts.plans);
    state.counters["cache_MiB"] = double(counts.bytes) / (1 << 20);
    state.counters["plan_KiB"] = double(plain) / double(patterns.size()) / 1024;
    if (with_code > 0) state.counters["coded_plan_KiB"] = double(coded) / double(with_code) / 1024;
    state.SetLabel(std::to_string(patterns.size()) + " patterns");
}

}  // namespace

BENCHMARK_CAPTURE(plan_cache, k10_m4_w8, 10, 4, 8)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(plan_new_pattern, k10_m4_w8_lost4, 10, 4, 8, 4)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(plan_new_pattern, k10_m4_w8_lost1, 10, 4, 8, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(plan_new_pattern, k12_m4_w8_lost4, 12, 4, 8, 4)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(plan_encode_program, k10_m4_w8, 10, 4, 8)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(plan_encode_program, k300_m4_w9, 300, 4, 9)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
