// The engine calls from several threads at once: each call waits for the one
// before it, so every caller gets Jerasure's bytes, and init and cleanup wait
// for the calls in flight. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support.h"

using namespace vaskel_test;

namespace {

// One geometry for every caller, so that one context serves them all: w 4
// and packetsize 8 make 128 KiB chunks; a chunk and five stripes give a
// full chunk and a short one.
constexpr int kK = 4, kM = 2, kW = 4, kPacket = 8;
constexpr int kSize = (4096 + 5) * kW * kPacket;

const Encoder kEncoders[] = {vaskel_cuda_gm_bitmatrix_encode, vaskel_cuda_sm_bitmatrix_encode,
                             vaskel_cuda_sssm_bitmatrix_encode};
const Decoder kDecoders[] = {vaskel_cuda_gm_bitmatrix_decode, vaskel_cuda_sm_bitmatrix_decode,
                             vaskel_cuda_sssm_bitmatrix_decode};

// What one caller works on: its own devices and Jerasure's coding of them.
struct Caller {
    Devices original;  // k data devices, then their m coding devices
    int wrong = 0;     // calls whose bytes differed from Jerasure's

    Caller(std::vector<int> &bitmatrix, int seed)
    {
        std::mt19937 rng(seed);
        original = encoded_devices(kK, kM, kW, bitmatrix, kSize, kPacket, rng);
    }

    // Encodes with engine e and decodes with engine e + 1, losing a data and
    // a coding device chosen by `round`.
    void run(std::vector<int> &bitmatrix, int e, int round)
    {
        const Devices data(original.begin(), original.begin() + kK);
        Devices coding = encode_with(kEncoders[e % 3], kK, kM, kW, bitmatrix, data, kSize, kPacket);
        for (int i = 0; i < kM; ++i) wrong += coding[i] != original[kK + i];

        Devices given = original;
        int erasures[] = {round % kK, kK + round % kM, -1};
        for (int id : {erasures[0], erasures[1]}) std::fill(given[id].begin(), given[id].end(), char(0x5A));
        GuardedDevices devices(given, kSize);
        char **p = devices.pointers();
        if (kDecoders[(e + 1) % 3](kK, kM, kW, bitmatrix.data(), 0, erasures, p, p + kK, kSize, kPacket) != 0 ||
            devices.contents() != original || !devices.guards_intact())
            ++wrong;
    }
};

class ConcurrentCallers : public ::testing::TestWithParam<int> {};

TEST_P(ConcurrentCallers, EachGetsJerasuresBytes)
{
    const int threads = GetParam(), rounds = 2;
    std::vector<int> bitmatrix = cauchy_bitmatrix(kK, kM, kW);
    std::vector<Caller> callers;
    for (int t = 0; t < threads; ++t) callers.emplace_back(bitmatrix, 100 + t);
    vaskel_cuda_init(kK, kM, kW, kPacket, bitmatrix.data());
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) callers[t].run(bitmatrix, t + r, t + r);
        });
    for (auto &th : pool) th.join();
    vaskel_cuda_cleanup();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(callers[t].wrong, 0) << "caller " << t;
}

INSTANTIATE_TEST_SUITE_P(Threads, ConcurrentCallers, ::testing::Values(2, 8));

// A second init replaces the context; it must wait for the calls using the
// old one, and every call must find a whole context.
TEST(ContextRace, InitReplacingTheContextWaitsForCallsInFlight)
{
    std::vector<int> bitmatrix = cauchy_bitmatrix(kK, kM, kW);
    std::vector<Caller> callers;
    for (int t = 0; t < 3; ++t) callers.emplace_back(bitmatrix, 200 + t);
    vaskel_cuda_init(kK, kM, kW, kPacket, bitmatrix.data());
    std::atomic<int> running{3};
    std::vector<std::thread> pool;
    for (int t = 0; t < 3; ++t)
        pool.emplace_back([&, t] {
            for (int r = 0; r < 2; ++r) callers[t].run(bitmatrix, t + r, r);
            --running;
        });
    int inits = 0;
    while (running.load() > 0) {
        vaskel_cuda_init(kK, kM, kW, kPacket, bitmatrix.data());
        ++inits;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // let the callers in
    }
    for (auto &th : pool) th.join();
    vaskel_cuda_cleanup();
    EXPECT_GT(inits, 0);
    for (int t = 0; t < 3; ++t) EXPECT_EQ(callers[t].wrong, 0) << "caller " << t;
}

// A cleanup made while a decode runs waits for it: the decode ends with the
// right bytes and the process lives on. Run in a child so that a refusal or a
// crash shows as its status.
void decode_while_cleaning_up()
{
    // 12 chunks a device, three chunk groups: the decode takes far longer
    // than the cleaner's pause
    const int size = 12 * 4096 * kW * kPacket;
    std::vector<int> bitmatrix = cauchy_bitmatrix(kK, kM, kW);
    std::mt19937 rng(300);
    const Devices original = encoded_devices(kK, kM, kW, bitmatrix, size, kPacket, rng);
    Devices given = original;
    std::fill(given[1].begin(), given[1].end(), char(0x5A));
    GuardedDevices devices(given, size);
    int erasures[] = {1, -1};
    vaskel_cuda_init(kK, kM, kW, kPacket, bitmatrix.data());
    std::atomic<bool> calling{false};
    std::thread cleaner([&] {
        while (!calling.load()) std::this_thread::yield();
        // long enough for the decode to take the context, far shorter than it
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        vaskel_cuda_cleanup();
    });
    char **p = devices.pointers();
    calling = true;
    const int result = vaskel_cuda_gm_bitmatrix_decode(kK, kM, kW, bitmatrix.data(), 0, erasures, p, p + kK, size,
                                                       kPacket);
    cleaner.join();
    std::exit(result == 0 && devices.contents() == original ? 0 : 2);
}

TEST(ContextRaceDeathTest, CleanupWaitsForTheDecodeInFlight)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(decode_while_cleaning_up(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
