// libec_vaskel.so as Ceph's hosts load it, beside Ceph's own jerasure plugin
// (cauchy_orig), the oracle for every slot of the interface and every byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

#include "erasure_code_vaskel.h"
#include "registry.h"

namespace {

using ceph::bufferlist;
using Chunks = std::map<int, bufferlist>;

// Without status, a refusal is recorded as a test failure with the plugin's reason; with status,
// the caller judges the result itself. The expectation is non-fatal because the function returns a
// value, so callers assert that the returned reference is set before using it.
ceph::ErasureCodeInterfaceRef make(const std::string &profile, int *status = nullptr, std::string *error = nullptr)
{
    ceph::ErasureCodeInterfaceRef code;
    std::string why;
    const int r = vaskel_ceph_host::make_code(VASKEL_CEPH_BUILD_PLUGIN_DIR, vaskel_ceph_host::profile_of(profile),
                                              &code, &why);
    if (status) *status = r;
    if (error) *error = why;
    if (!status) { EXPECT_EQ(r, 0) << profile << ": " << why; }
    return code;
}

bufferlist random_object(size_t size, uint64_t seed)
{
    // A fixed seed gives the same bytes on each run, so a mismatch can be reproduced. Each byte is
    // the low 8 bits of one 64-bit draw.
    std::mt19937_64 rng(seed);
    std::string bytes(size, '\0');
    for (char &c : bytes) c = char(rng());
    bufferlist object;
    object.append(bytes.data(), unsigned(bytes.size()));
    return object;
}

std::string text(const bufferlist &list)
{
    // bufferlist::c_str() joins a list of several pieces into one buffer, so it is called on a
    // copy. The argument keeps its own layout, which the encode layout test inspects after it has
    // compared the bytes through this helper.
    bufferlist copy = list;
    return std::string(copy.c_str(), copy.length());
}

std::set<int> shards(int n)
{
    std::set<int> all;
    for (int i = 0; i < n; ++i) all.insert(i);
    return all;
}

// Asks for the data and coding shards alike and checks the status here, so callers can go straight
// to comparing bytes. The map is keyed by shard number, which under a mapping differs from the
// logical chunk number.
Chunks encode(ceph::ErasureCodeInterface &code, const bufferlist &object)
{
    Chunks encoded;
    EXPECT_EQ(code.encode(shards(int(code.get_chunk_count())), object, &encoded), 0);
    return encoded;
}

Chunks without(const Chunks &chunks, const std::set<int> &lost)
{
    // The survivors' lists are copied while the bytes underneath stay shared with the source, so
    // writing through a returned chunk would reach the original too.
    Chunks left;
    for (const auto &c : chunks)
        if (!lost.count(c.first)) left[c.first] = c.second;
    return left;
}

// Every set of up to `most` shards out of n.
std::vector<std::set<int>> loss_patterns(int n, int most)
{
    std::vector<std::set<int>> patterns;
    // Each bit of mask is one shard. Starting at 1 leaves out the empty loss, and n must stay
    // below 32 for the shift to be defined. For n 6 and most 2 this yields 6 single and 15 double
    // losses, 21 patterns.
    for (uint32_t mask = 1; mask < (1u << n); ++mask) {
        if (__builtin_popcount(mask) > most) continue;
        std::set<int> lost;
        for (int i = 0; i < n; ++i)
            if (mask & (1u << i)) lost.insert(i);
        patterns.push_back(lost);
    }
    return patterns;
}

// Two profiles of one geometry, one for each plugin, so that both are expected to give the same
// sizes and bytes. They differ in the plugin name, the technique and the name of the per-chunk
// alignment key.
struct Twin {
    const char *ours, *theirs;
};

// Each slot of the interface called on Ceph's plugin and on ours through our
// declarations: a slot out of order would call another function and answer
// differently (or crash), a layout out of step would code other bytes.
const Twin kTwins[] = {
    {"plugin=vaskel,k=4,m=2,packetsize=256", "plugin=jerasure,technique=cauchy_orig,k=4,m=2,packetsize=256"},
    {"plugin=vaskel,k=3,m=2,w=16,packetsize=256,vaskel-per-chunk-alignment=true",
     "plugin=jerasure,technique=cauchy_orig,k=3,m=2,w=16,packetsize=256,jerasure-per-chunk-alignment=true"},
    {"plugin=vaskel,k=5,m=3,w=7,packetsize=24", "plugin=jerasure,technique=cauchy_orig,k=5,m=3,w=7,packetsize=24"},
};

#if VASKEL_CEPH_MAJOR >= 20
// Ceph 20's calls in shard containers, made here as a host makes them.
using Ptrs = shard_id_map<ceph::bufferptr>;

// A deep copy into a fresh buffer with 32-byte alignment. Callers zero and overwrite the result,
// which must not reach the chunk it came from. An empty list skips the memcpy.
ceph::bufferptr copy_of(const bufferlist &list)
{
    bufferlist copy = list;
    ceph::bufferptr ptr(ceph::buffer::create_aligned(copy.length(), 32));
    if (copy.length()) std::memcpy(ptr.c_str(), copy.c_str(), copy.length());
    return ptr;
}

shard_id_set set_of(const std::set<int> &shards)
{
    shard_id_set set{};
    for (int shard : shards) set.insert(shard);
    return set;
}

// Encodes through the shard containers: the data chunks in, the coding
// chunks into zeroed buffers of out.
Chunks encode_shards(ceph::ErasureCodeInterface &code, const Chunks &legacy)
{
    // Logical chunks below k go to in and the rest to out, each under the shard number the mapping
    // gives. Confusing the two numberings would put a coding chunk among the inputs as soon as a
    // profile has a mapping.
    const int k = int(code.get_data_chunk_count()), n = int(code.get_chunk_count());
    const std::vector<int> mapping = vaskel_ceph_host::chunk_mapping(code);
    Ptrs in{size_t(n)}, out{size_t(n)};
    for (int i = 0; i < n; ++i) {
        const int shard = mapping.empty() ? i : mapping[size_t(i)];
        ceph::bufferptr ptr = copy_of(legacy.at(shard));
        // The buffer keeps the length of the expected coding chunk but loses its contents, so a
        // later match has to come from encode_chunks and not from the copied answer.
        if (i >= k) ptr.zero();
        EXPECT_TRUE(i < k ? in.put(shard, ptr) : out.put(shard, ptr));
    }
    EXPECT_EQ(code.encode_chunks(in, out), 0);
    Chunks coded;
    // Joins both containers into one map by shard. The data shards are taken back from in, so a
    // coder that altered its input would show up in the caller's comparison as well.
    for (int shard = 0; shard < n; ++shard) {
        const ceph::bufferptr *ptr = in.find(shard) ? in.find(shard) : out.find(shard);
        if (ptr) coded[shard].append(*ptr);
    }
    return coded;
}

// Rebuilds the lost shards into zeroed buffers of out from the others.
Chunks decode_shards(ceph::ErasureCodeInterface &code, const Chunks &legacy, const std::set<int> &lost)
{
    const int n = int(code.get_chunk_count());
    Ptrs in{size_t(n)}, out{size_t(n)};
    for (const auto &chunk : legacy) {
        ceph::bufferptr ptr = copy_of(chunk.second);
        // A lost shard contributes only its length: its bytes are cleared before it goes to out,
        // while the survivors go to in unchanged.
        if (lost.count(chunk.first)) ptr.zero();
        EXPECT_TRUE(lost.count(chunk.first) ? out.put(chunk.first, ptr) : in.put(chunk.first, ptr));
    }
    EXPECT_EQ(code.decode_chunks(set_of(lost), in, out), 0);
    Chunks rebuilt;
    // A shard that out no longer holds is left out of the result, and the caller's at() then
    // throws instead of comparing an empty chunk.
    for (int shard : lost)
        if (out.find(shard)) rebuilt[shard].append(*out.find(shard));
    return rebuilt;
}

// Runs once per Twin and carries nothing but that parameter; each run makes its own pair of codes.
class ShardContainers : public ::testing::TestWithParam<Twin> {};

// Ours and Ceph's jerasure, through the shard-container slots, give the
// chunks of the std ones; and our delta of a rewritten data chunk, applied
// to the old coding chunks, gives those of a full encode of the new data.
TEST_P(ShardContainers, CodeAsTheStdCallsAndCephsOwnPlugin)
{
    auto ours = make(GetParam().ours), theirs = make(GetParam().theirs);
    ASSERT_TRUE(ours && theirs);
    const int k = int(ours->get_data_chunk_count()), n = int(ours->get_chunk_count());
    // Three full stripe widths and 5 bytes more, so that padding is exercised. For k 4, w 8,
    // packetsize 256 the unit is 8192: the object is 98309 bytes, rounds up to 131072 and gives
    // chunks of 32768.
    const bufferlist object = random_object(3 * ours->get_chunk_size(1) * unsigned(k) + 5, 17);
    const Chunks legacy = encode(*ours, object);
    // The two plugins must already agree through the std calls, since legacy is the reference for
    // all that follows. The assertion is fatal because later comparisons would mean nothing
    // otherwise.
    ASSERT_EQ(legacy, encode(*theirs, object));
    for (auto *code : {ours.get(), theirs.get()}) {
        const Chunks coded = encode_shards(*code, legacy);
        for (int shard = 0; shard < n; ++shard)
            EXPECT_EQ(text(coded.at(shard)), text(legacy.at(shard))) << GetParam().ours << " shard " << shard;
        // Up to n - k losses are as many as the code can repair. That is 21 patterns for k 4 m 2,
        // 15 for k 3 m 2 and 92 for k 5 m 3, run on both plugins.
        for (const auto &lost : loss_patterns(n, n - k)) {
            const Chunks rebuilt = decode_shards(*code, legacy, lost);
            for (int shard : lost)
                EXPECT_EQ(text(rebuilt.at(shard)), text(legacy.at(shard))) << "shard " << shard << " rebuilt";
        }
    }

    // Shard 0 lost and wanted.
    std::set<int> others = shards(n);
    // This leaves n - 1 shards to choose from, more than the k needed, so the call has to select.
    // The two overloads must make the same selection, not merely a valid one.
    others.erase(0);
    shard_id_set minimum{};
    mini_flat_map<shard_id_t, std::vector<std::pair<int, int>>> sub_chunks{static_cast<size_t>(n)};
    ASSERT_EQ(ours->minimum_to_decode(set_of({0}), set_of(others), minimum, &sub_chunks), 0);
    std::map<int, std::vector<std::pair<int, int>>> legacy_minimum;
    ASSERT_EQ(ours->minimum_to_decode({0}, others, &legacy_minimum), 0);
    ASSERT_EQ(int(legacy_minimum.size()), k);
    for (int shard = 0; shard < n; ++shard) {
        // The shard set and the sub-chunk map are separate outputs of one call, so both are held
        // against the keys of the std answer, shard by shard.
        EXPECT_EQ(minimum.contains(shard), legacy_minimum.count(shard) == 1) << "shard " << shard;
        EXPECT_EQ(sub_chunks.find(shard) != nullptr, legacy_minimum.count(shard) == 1) << "shard " << shard;
    }

    // The first data chunk rewritten.
    const std::vector<int> mapping = vaskel_ceph_host::chunk_mapping(*ours);
    const int first = mapping.empty() ? 0 : mapping[0];
    bufferlist rewritten;
    const std::string old_object = text(object);
    std::string changed = old_object;
    // The object's leading bytes are logical data chunk 0, so staying below the chunk length
    // rewrites that chunk alone. XOR with a nonzero value really changes each byte it touches,
    // here one in seven.
    for (size_t i = 0; i < legacy.at(first).length() && i < changed.size(); i += 7) changed[i] = char(changed[i] ^ 0x5a);
    rewritten.append(changed.data(), unsigned(changed.size()));
    const Chunks fresh = encode(*ours, rewritten);
    ceph::bufferptr delta;
    // delta starts as a null pointer, so encode_delta has to provide the buffer; the in-place call
    // further down passes one that already exists. Both ways must give the same bytes.
    ours->encode_delta(copy_of(legacy.at(first)), copy_of(fresh.at(first)), &delta);
    // As the contract has it: the deltas and the old coding chunks in, the
    // updated coding chunks out.
    Ptrs deltas{static_cast<size_t>(n)}, parity{static_cast<size_t>(n)};
    ASSERT_TRUE(deltas.put(first, delta));
    // Each old coding chunk goes in under the same shard number as the zeroed buffer that receives
    // its updated version. Only the one rewritten data chunk has a delta, as the others did not
    // change.
    for (int i = k; i < n; ++i) {
        const int shard = mapping.empty() ? i : mapping[size_t(i)];
        ASSERT_TRUE(deltas.put(shard, copy_of(legacy.at(shard))));
        ceph::bufferptr empty = copy_of(legacy.at(shard));
        empty.zero();
        ASSERT_TRUE(parity.put(shard, empty));
    }
    // apply_delta returns no status, so comparing its output with the full encode of the rewritten
    // object is the only evidence that it worked.
    ours->apply_delta(deltas, parity);
    for (int i = k; i < n; ++i) {
        const int shard = mapping.empty() ? i : mapping[size_t(i)];
        bufferlist updated;
        updated.append(*parity.find(shard));
        EXPECT_EQ(text(updated), text(fresh.at(shard))) << "coding shard " << shard << " after the delta";
    }
    // In place: the delta written over the old data.
    ceph::bufferptr in_place = copy_of(legacy.at(first));
    // Source and destination are the same memory here, so each old byte must be read before its
    // place is written.
    ours->encode_delta(in_place, copy_of(fresh.at(first)), &in_place);
    EXPECT_EQ(std::string(in_place.c_str(), in_place.length()), std::string(delta.c_str(), delta.length()));

    // Zeros code to zeros; and a block of w packets of each data chunk codes
    // the same block of the coding chunks (the granularity of a partial
    // write).
    Chunks zeros = legacy;
    for (auto &chunk : zeros) {
        // zeros shares its bytes with legacy at this point. Clearing a deep copy and swapping it
        // in keeps legacy intact for the block comparison below.
        ceph::bufferptr zero = copy_of(chunk.second);
        zero.zero();
        chunk.second.clear();
        chunk.second.append(zero);
    }
    for (const auto &chunk : encode_shards(*ours, zeros))
        EXPECT_EQ(text(chunk.second), std::string(chunk.second.length(), '\0')) << "shard " << chunk.first;
    // The granularity is w * packetsize, 2048 for the first twin, whose chunks of 32768 bytes hold
    // 16 such blocks. At least two are required so that the last block is a real part of the chunk
    // and not the whole of it.
    const unsigned block = unsigned(ours->get_minimum_granularity()), length = legacy.at(0).length();
    ASSERT_EQ(length % block, 0u);
    ASSERT_GE(length / block, 2u);
    Chunks fragment;
    // Takes the same final block from data and coding chunks alike. Encoding the data fragments
    // alone must give the coding fragments, which holds only if no coding byte depends on another
    // block.
    for (const auto &chunk : legacy) fragment[chunk.first].substr_of(chunk.second, length - block, block);
    const Chunks coded = encode_shards(*ours, fragment);
    for (int shard = 0; shard < n; ++shard)
        EXPECT_EQ(text(coded.at(shard)), text(fragment.at(shard))) << "the last block of shard " << shard;
    // Not zero padding, and so not the optimized path: a pool of this
    // plugin does not take it.
    EXPECT_EQ(ours->get_supported_optimizations() & ((1u << 3) | (1u << 6)), 0u);
}

INSTANTIATE_TEST_SUITE_P(Profiles, ShardContainers, ::testing::ValuesIn(kTwins));

// A write of `blocks` granules from granule `first` of some data chunks
// (blocks 0: to the chunk's end), its deltas applied to that range of the
// old coding chunks.
struct DeltaCase {
    int k, m, w, packetsize;
    // Both count granules of w * packetsize bytes, not bytes. With w 8 and packetsize 256, first 1
    // and blocks 1 mean bytes 2048 to 4095 of the chunk.
    unsigned first, blocks;
    std::vector<int> written;  // logical data chunks
};

// The rows vary the number of coding chunks from 1 to 4, use w 7, 8 and 16, and write anything
// from one data chunk to all of them. The ranges begin at the chunk's start or further in, and
// some run to its end.
const DeltaCase kDeltaCases[] = {
    {2, 1, 8, 64, 0, 1, {0}},
    {2, 4, 8, 32, 1, 0, {0, 1}},
    {3, 3, 8, 32, 2, 2, {0, 2}},
    {4, 2, 8, 256, 1, 1, {2}},
    {4, 2, 8, 256, 0, 0, {0, 1, 2, 3}},
    {4, 2, 16, 64, 1, 2, {1, 3}},
    {5, 3, 7, 24, 1, 2, {0, 4}},
    {5, 4, 8, 8, 0, 2, {4}},
    {6, 3, 8, 128, 2, 1, {5}},
    {7, 1, 8, 32, 1, 0, {3, 6}},
    {8, 4, 8, 64, 1, 3, {1, 4, 7}},
    {9, 2, 8, 16, 3, 1, {8}},
    {10, 4, 8, 16, 3, 1, {0, 9}},
    {10, 1, 8, 32, 0, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
};

// Takes one DeltaCase per run; the geometry text is built from it and given to both plugins, so
// their layouts cannot drift apart.
class DeltaWrites : public ::testing::TestWithParam<DeltaCase> {};

// The coding chunks after apply_delta are those of Ceph's jerasure encoding
// the rewritten object, in the written range.
TEST_P(DeltaWrites, GiveTheCodingOfAFullEncode)
{
    const DeltaCase &c = GetParam();
    const std::string geometry = "k=" + std::to_string(c.k) + ",m=" + std::to_string(c.m) +
                                 ",w=" + std::to_string(c.w) + ",packetsize=" + std::to_string(c.packetsize);
    auto ours = make("plugin=vaskel," + geometry), theirs = make("plugin=jerasure,technique=cauchy_orig," + geometry);
    ASSERT_TRUE(ours && theirs);
    const int k = c.k, n = c.k + c.m;
    const unsigned granule = unsigned(ours->get_minimum_granularity());
    ASSERT_EQ(granule, unsigned(c.w * c.packetsize));
    // Sized so that at least one granule follows a range of counted blocks. For k 4, w 8,
    // packetsize 256, first 1, blocks 1: 4 * 3 * 2048 = 24576 bytes round up to 32768, a chunk of
    // 8192 or four granules.
    const unsigned chunk = ours->get_chunk_size(unsigned(k) * (c.first + std::max(c.blocks, 1u) + 1) * granule);
    ASSERT_EQ(chunk % granule, 0u);
    // With blocks 0 the length is what remains of the chunk. For k 2, w 8, packetsize 32, first 1,
    // the chunk is 1024 bytes, the offset 256 and the length 768.
    const unsigned offset = c.first * granule, length = c.blocks ? c.blocks * granule : chunk - offset;
    ASSERT_LE(offset + length, chunk);
    // Exactly k chunks, so there is no padding and byte b of logical chunk i lies at i * chunk + b
    // in the object. The rewrite below depends on that.
    const bufferlist object = random_object(size_t(k) * chunk, 31 + uint64_t(k) * 8 + uint64_t(c.m));
    // The old coding comes from jerasure, as does the expected result, so an error shared by our
    // encode and our delta code could not cancel out.
    const Chunks legacy = encode(*theirs, object);
    ASSERT_EQ(legacy.at(0).length(), chunk);
    const std::vector<int> mapping = vaskel_ceph_host::chunk_mapping(*ours);
    auto shard = [&](int i) { return mapping.empty() ? i : mapping[size_t(i)]; };

    std::string changed = text(object);
    std::mt19937_64 rng(uint64_t(c.first) * 131 + c.blocks);
    for (int i : c.written)
        for (unsigned b = 0; b < length; ++b) changed[size_t(i) * chunk + offset + b] ^= char(rng() | 1);
    bufferlist rewritten;
    rewritten.append(changed.data(), unsigned(changed.size()));
    const Chunks fresh = encode(*theirs, rewritten);
    // Returns a view into a private deep copy, so callers may zero or update it without touching
    // legacy or fresh. The view need not be aligned: with w 7 and packetsize 24 an offset of 168
    // is 8 bytes past a multiple of 32.
    auto range = [&](const bufferlist &list) {
        ceph::bufferptr ptr = copy_of(list);
        return ceph::bufferptr(ptr, offset, length);
    };

    Ptrs in{size_t(n)}, out{size_t(n)};
    // Only the written chunks get an entry in in. Data chunks absent from it count as unchanged,
    // so apply_delta must cope with any subset of them.
    for (int i : c.written) {
        ceph::bufferptr delta;
        ours->encode_delta(range(legacy.at(shard(i))), range(fresh.at(shard(i))), &delta);
        // The delta must span exactly the written range, since the comparisons below read length
        // bytes from each buffer.
        ASSERT_EQ(delta.length(), length);
        ASSERT_TRUE(in.put(shard(i), delta));
    }
    for (int i = k; i < n; ++i) {
        ASSERT_TRUE(in.put(shard(i), range(legacy.at(shard(i)))));
        // range makes a new copy on each call, so clearing this one leaves the old coding just
        // placed in in as it was.
        ceph::bufferptr zeros = range(legacy.at(shard(i)));
        zeros.zero();
        ASSERT_TRUE(out.put(shard(i), zeros));
    }
    ours->apply_delta(in, out);
    for (int i = k; i < n; ++i) {
        const ceph::bufferptr expected = range(fresh.at(shard(i)));
        const ceph::bufferptr *updated = out.find(shard(i));
        ASSERT_NE(updated, nullptr);
        EXPECT_EQ(std::string(updated->c_str(), updated->length()), std::string(expected.c_str(), expected.length()))
            << geometry << " coding shard " << shard(i) << " bytes " << offset << "+" << length;
        // The old coding chunks are read, not written.
        const ceph::bufferptr old = range(legacy.at(shard(i)));
        EXPECT_EQ(std::string(in.find(shard(i))->c_str(), length), std::string(old.c_str(), length));
    }

    // As Ceph's own plugins take it: the deltas alone in, the old coding
    // chunks in out, updated there.
    Ptrs deltas{size_t(n)}, in_place{size_t(n)};
    for (int i : c.written) ASSERT_TRUE(deltas.put(shard(i), *in.find(shard(i))));
    // Fresh copies are needed because apply_delta writes into these. The deltas, which are only
    // read, can be shared with the first call's container.
    for (int i = k; i < n; ++i) ASSERT_TRUE(in_place.put(shard(i), range(legacy.at(shard(i)))));
    // With no coding shard among the inputs, the old coding has to be taken from the output
    // buffers themselves and the deltas added to it, where the first call read it from in.
    ours->apply_delta(deltas, in_place);
    for (int i = k; i < n; ++i) {
        const ceph::bufferptr expected = range(fresh.at(shard(i)));
        EXPECT_EQ(std::string(in_place.find(shard(i))->c_str(), length), std::string(expected.c_str(), length))
            << geometry << " coding shard " << shard(i) << " updated in place";
    }
}

INSTANTIATE_TEST_SUITE_P(Geometries, DeltaWrites, ::testing::ValuesIn(kDeltaCases),
                         [](const ::testing::TestParamInfo<DeltaCase> &info) {
                             // googletest requires unique names made of letters, digits and
                             // underscores. The row k 4, m 2, w 8, packetsize 256, first 1, blocks
                             // 1, chunk 2 becomes k4m2w8p256from1blocks1of_2.
                             const DeltaCase &c = info.param;
                             std::string name = "k" + std::to_string(c.k) + "m" + std::to_string(c.m) + "w" +
                                                std::to_string(c.w) + "p" + std::to_string(c.packetsize) + "from" +
                                                std::to_string(c.first) + "blocks" + std::to_string(c.blocks) + "of";
                             for (int i : c.written) name += "_" + std::to_string(i);
                             return name;
                         });
#endif

// Uses the same twins as the shard-container tests but stays outside the version condition, as the
// calls it makes exist in both forms of the interface.
class CephsOwnPlugin : public ::testing::TestWithParam<Twin> {};

TEST_P(CephsOwnPlugin, AnswersEverySlotAsOurs)
{
    auto ours = make(GetParam().ours), theirs = make(GetParam().theirs);
    ASSERT_TRUE(ours && theirs);
    EXPECT_EQ(ours->get_chunk_count(), theirs->get_chunk_count());
    EXPECT_EQ(ours->get_data_chunk_count(), theirs->get_data_chunk_count());
    EXPECT_EQ(ours->get_coding_chunk_count(), theirs->get_coding_chunk_count());
    EXPECT_EQ(ours->get_sub_chunk_count(), theirs->get_sub_chunk_count());
    EXPECT_EQ(vaskel_ceph_host::chunk_mapping(*ours), vaskel_ceph_host::chunk_mapping(*theirs));
    // Only the geometry keys can be compared: technique and the alignment key are spelled
    // differently by the two plugins.
    for (const char *key : {"k", "m", "w", "packetsize"})
        EXPECT_EQ(ours->get_profile().at(key), theirs->get_profile().at(key)) << key;
    const unsigned k = ours->get_data_chunk_count(), n = ours->get_chunk_count();
    const unsigned unit = ours->get_chunk_size(1);
    // The sizes sit on and around the rounding boundary. With k 4 and unit 8192, an object of
    // 32768 bytes gives chunks of 8192, one byte more gives 16384, and 98299 bytes give 24576.
    for (unsigned size : {k * unit, k * unit + 1, 3 * k * unit - 5, 4096u * k, 1u << 22})
        EXPECT_EQ(ours->get_chunk_size(size), theirs->get_chunk_size(size)) << size << " bytes";

    // k of them there, the wanted 0 not.
    std::set<int> available{int(n) - 1};
    for (int i = 1; i < int(k); ++i) available.insert(i);
    const std::set<int> want{0, 1};
    std::map<int, std::vector<std::pair<int, int>>> our_minimum, their_minimum;
    EXPECT_EQ(ours->minimum_to_decode(want, available, &our_minimum), 0);
    EXPECT_EQ(theirs->minimum_to_decode(want, available, &their_minimum), 0);
    EXPECT_EQ(our_minimum, their_minimum);
    std::set<int> our_cheapest, their_cheapest;
    std::map<int, int> costs;
    // Equal costs give neither plugin a reason to prefer one shard over another.
    for (int i : available) costs[i] = 1;
    EXPECT_EQ(ours->minimum_to_decode_with_cost(want, costs, &our_cheapest), 0);
    EXPECT_EQ(theirs->minimum_to_decode_with_cost(want, costs, &their_cheapest), 0);
    EXPECT_EQ(our_cheapest, their_cheapest);

    const bufferlist object = random_object(3 * k * unit - 5, 7);
    const Chunks our_chunks = encode(*ours, object), their_chunks = encode(*theirs, object);
    ASSERT_EQ(our_chunks.size(), n);
    for (unsigned i = 0; i < n; ++i) EXPECT_EQ(text(our_chunks.at(i)), text(their_chunks.at(i))) << "shard " << i;

    // encode_chunks on prepared chunks, as a host may call it.
    Chunks prepared = our_chunks;
    // Copied lists share their bytes, so this clears the coding chunks of our_chunks as well. That
    // is why the result is compared with their_chunks, and why our_chunks serves only for its
    // length afterwards.
    for (unsigned i = k; i < n; ++i) prepared[i].zero();
    EXPECT_EQ(ours->encode_chunks(shards(n), &prepared), 0);
    EXPECT_EQ(text(prepared.at(n - 1)), text(their_chunks.at(n - 1)));

    // Loses one data and one coding shard, which the m of each twin (2 or 3) allows. Both plugins
    // decode jerasure's chunks, so ours is shown to read data that the other wrote.
    const Chunks left = without(their_chunks, {0, int(n) - 1});
    Chunks our_decoded, their_decoded;
    const int chunk = int(our_chunks.at(0).length());
    EXPECT_EQ(ours->decode(shards(n), left, &our_decoded, chunk), 0);
    EXPECT_EQ(theirs->decode(shards(n), left, &their_decoded, chunk), 0);
    for (unsigned i = 0; i < n; ++i) EXPECT_EQ(text(our_decoded.at(i)), text(their_decoded.at(i))) << "shard " << i;

    bufferlist our_object, their_object;
    EXPECT_EQ(ours->decode_concat(left, &our_object), 0);
    EXPECT_EQ(theirs->decode_concat(left, &their_object), 0);
    EXPECT_EQ(text(our_object), text(their_object));
    // decode_concat returns whole data chunks, padding included: 98304 bytes for an object of
    // 98299 with the first twin. The tail is cut off before comparing with the object.
    EXPECT_EQ(text(our_object).substr(0, object.length()), text(object));
}

INSTANTIATE_TEST_SUITE_P(Profiles, CephsOwnPlugin, ::testing::ValuesIn(kTwins));

// Every pattern of up to m lost shards, with the identity mapping and with
// data in shards 1, 2, 4, 5 (where jerasure's plugin codes the wrong shards).
class EveryLoss : public ::testing::TestWithParam<const char *> {};

TEST_P(EveryLoss, DecodesBackTheShardsAndTheObject)
{
    auto code = make(GetParam());
    ASSERT_TRUE(code);
    const int n = int(code->get_chunk_count()), k = int(code->get_data_chunk_count());
    // Just short of two stripe widths, so that the end is padded. For k 4 and packetsize 64 that
    // is 16284 bytes in chunks of 4096; for k 3, w 4, packetsize 8 it is 92 bytes in chunks of 32.
    const bufferlist object = random_object(code->get_chunk_size(1) * unsigned(k) * 2 - 100, 11);
    const Chunks encoded = encode(*code, object);
    const size_t chunk = encoded.at(0).length();
    std::string padded = text(object);
    // The encode pads with zeros to k whole chunks. Padding the expected text likewise lets each
    // data chunk be checked as a plain slice of the object.
    padded.resize(chunk * size_t(k), '\0');
    for (int i = 0; i < k; ++i) {
        const std::vector<int> mapping = vaskel_ceph_host::chunk_mapping(*code);
        // Data positions come first in the mapping, then coding ones. _DD_DD gives 1, 2, 4, 5, 0,
        // 3, so logical chunk 2 is expected in shard 4.
        const int shard = mapping.empty() ? i : mapping[size_t(i)];
        EXPECT_EQ(text(encoded.at(shard)), padded.substr(size_t(i) * chunk, chunk))
            << "data chunk " << i << " in shard " << shard;
    }
    // The first two profiles have 21 patterns each; k 3 m 3 has 6 + 15 + 20 = 41. Losses of coding
    // shards alone are among them, where decode_concat has nothing to rebuild.
    for (const auto &lost : loss_patterns(n, n - k)) {
        const Chunks left = without(encoded, lost);
        Chunks decoded;
        ASSERT_EQ(code->decode(shards(n), left, &decoded, int(encoded.at(0).length())), 0);
        for (int i = 0; i < n; ++i) ASSERT_EQ(text(decoded.at(i)), text(encoded.at(i))) << "shard " << i;
        bufferlist whole;
        // The object must come back in logical order. Joining the shards by number would give the
        // wrong bytes under the _DD_DD mapping.
        ASSERT_EQ(code->decode_concat(left, &whole), 0);
        ASSERT_EQ(text(whole).substr(0, object.length()), text(object));
    }
}

INSTANTIATE_TEST_SUITE_P(Profiles, EveryLoss,
                         ::testing::Values("plugin=vaskel,k=4,m=2,w=8,packetsize=64",
                                           "plugin=vaskel,k=4,m=2,w=8,packetsize=64,mapping=_DD_DD",
                                           "plugin=vaskel,k=3,m=3,w=4,packetsize=8,vaskel-per-chunk-alignment=true"));

// The object as a host may hand it over: one aligned buffer, a slice at an
// odd address, or many small pieces. The chunks are jerasure's whatever the
// layout, a whole aligned data chunk is the object's own bytes, and every
// chunk the encode makes is a slice of one buffer: chunks allocated one by
// one and freed together let the heap give their pages back, to be faulted
// in afresh by the next call.
TEST(Encode, AnyLayoutOfTheObjectGivesJerasuresChunksFromOneBuffer)
{
    auto ours = make("plugin=vaskel,k=4,m=2,packetsize=64");
    auto theirs = make("plugin=jerasure,technique=cauchy_orig,k=4,m=2,packetsize=64");
    ASSERT_TRUE(ours && theirs);
    // The unit is one stripe width, 8192 bytes. The sizes are then 24576, which fills its chunks
    // exactly, 24476, which leaves the last data chunk partly padded, and 4096, where data chunks
    // 2 and 3 are padding alone.
    const unsigned unit = ours->get_chunk_size(1) * 4;
    for (unsigned size : {3 * unit, 3 * unit - 100, unit / 2}) {
        const bufferlist object = random_object(size, size);
        const std::string bytes = text(object);
        bufferlist aligned;
        aligned.push_back(ceph::bufferptr(ceph::buffer::create_aligned(size, 4096)));
        aligned.begin().copy_in(size, bytes.data());
        bufferlist odd;
        {
            // One byte longer than the object, which is then placed at offset 1. The buffer starts
            // on a 4096-byte boundary, so the object and the data chunks within it start at odd
            // addresses.
            ceph::bufferptr wider(ceph::buffer::create_aligned(size + 1, 4096));
            std::copy(bytes.begin(), bytes.end(), wider.c_str() + 1);
            odd.push_back(ceph::bufferptr(wider, 1, size));
        }
        bufferlist pieces;
        // Appends 1000 bytes at a time, which does not divide the chunk sizes of 6144 and 2048, so
        // chunk boundaries fall inside the appended pieces. min shortens the last one, 476 bytes
        // for the object of 24476.
        for (unsigned at = 0; at < size; at += 1000) pieces.append(bytes.data() + at, std::min(1000u, size - at));
        const Chunks expected = encode(*theirs, object);
        struct Layout {
            const char *name;
            // A reference, so the three lists must outlive the loop over the layouts; they are
            // declared in the enclosing loop body.
            const bufferlist &object;
        };
        for (const Layout &layout : {Layout{"aligned", aligned}, Layout{"odd", odd}, Layout{"pieces", pieces}}) {
            const Chunks chunks = encode(*ours, layout.object);
            ASSERT_EQ(chunks.size(), 6u);
            std::set<const char *> objects;
            // raw_c_str() is the start of the underlying buffer whatever slice points into it, so
            // this set tells whether a chunk shares memory with the object.
            for (const auto &piece : layout.object.buffers()) objects.insert(piece.raw_c_str());
            const char *made = nullptr;
            for (int shard = 0; shard < 6; ++shard) {
                const bufferlist &chunk = chunks.at(shard);
                EXPECT_EQ(text(chunk), text(expected.at(shard))) << layout.name << " " << size << " shard " << shard;
                ASSERT_EQ(chunk.get_num_buffers(), 1u) << layout.name;
                const unsigned chunk_bytes = chunk.length();
                // True for a data chunk that lies completely inside the object. With size 24476
                // and chunks of 6144, shard 3 would end at 24576, so it needs padding and cannot
                // be the object's own bytes.
                const bool whole = shard < 4 && (unsigned(shard) + 1) * chunk_bytes <= size;
                if (layout.name == std::string("aligned") && whole) {
                    // Comparing addresses and not bytes is what shows that nothing was copied; the
                    // contents were checked above.
                    EXPECT_EQ(chunk.front().c_str(), layout.object.front().c_str() + shard * chunk_bytes)
                        << "shard " << shard << " copied, not the object's own bytes";
                }
                if (layout.name == std::string("odd")) {
                    EXPECT_FALSE(objects.count(chunk.front().raw_c_str())) << "shard " << shard << " unaligned";
                }
                // Chunks that share the object's memory are exempt from the one-buffer rule. The
                // rest, coding chunks, padded chunks and copies, must lie in the buffer that the
                // first of them recorded in made.
                if (whole && objects.count(chunk.front().raw_c_str())) continue;
                if (!made) made = chunk.front().raw_c_str();
                EXPECT_EQ(chunk.front().raw_c_str(), made) << layout.name << " " << size << " shard " << shard
                                                           << " in a buffer of its own";
            }
        }
    }
}

// A read of a mapped profile as an OSD makes it: minimum_to_decode names
// shards (not logical chunks) that are there, and decode rebuilds the data
// from exactly those.
TEST(Decode, MappedReadsAskForShardsThatAreThere)
{
    struct Case {
        const char *profile;
        std::set<int> lost;
    };
    // Under _DD_DD logical chunk 0 is shard 1 and shard 0 holds coding, so an answer in logical
    // numbers would name wrong or lost shards. Each row loses at least one data shard, so a read
    // of all the data needs k shards.
    const Case cases[] = {
        {"plugin=vaskel,k=4,m=2,packetsize=64,mapping=_DD_DD", {1}},
        {"plugin=vaskel,k=4,m=2,packetsize=64,mapping=_DD_DD", {1, 4}},
        {"plugin=vaskel,k=4,m=2,packetsize=64,mapping=_DD_DD", {0, 5}},
        {"plugin=vaskel,k=4,m=2,packetsize=64,mapping=DD__DD", {0}},
        {"plugin=vaskel,k=4,m=2,packetsize=64,mapping=__DDDD", {2, 3}},
    };
    for (const Case &c : cases) {
        auto code = make(c.profile);
        ASSERT_TRUE(code);
        const bufferlist object = random_object(5000, 17);
        const Chunks encoded = encode(*code, object);
        const std::vector<int> mapping = vaskel_ceph_host::chunk_mapping(*code);
        // The first k entries of the mapping are the data shards, 1, 2, 4 and 5 for _DD_DD. This
        // relies on each profile in the table having a mapping, since an empty one stands for the
        // identity.
        const std::set<int> data(mapping.begin(), mapping.begin() + 4);
        std::set<int> available;
        for (int shard = 0; shard < 6; ++shard)
            if (!c.lost.count(shard)) available.insert(shard);
        std::map<int, std::vector<std::pair<int, int>>> minimum;
        ASSERT_EQ(code->minimum_to_decode(data, available, &minimum), 0) << c.profile;
        EXPECT_EQ(minimum.size(), 4u) << c.profile;
        Chunks asked;
        for (const auto &m : minimum) {
            EXPECT_TRUE(available.count(m.first)) << c.profile << ": asks for lost shard " << m.first;
            // decode is handed only what minimum_to_decode named, as a host would have read it. A
            // selection that cannot rebuild the data then fails in decode below, even though other
            // shards exist.
            if (available.count(m.first)) asked[m.first] = encoded.at(m.first);
        }
        Chunks decoded;
        ASSERT_EQ(code->decode(data, asked, &decoded, int(encoded.at(0).length())), 0) << c.profile;
        std::string whole;
        // Joins the chunks in mapping order to restore the object. A shard that decode did not
        // return is inserted empty by operator[], and the comparison then fails without an
        // exception.
        for (int i = 0; i < 4; ++i) whole += text(decoded[mapping[size_t(i)]]);
        EXPECT_EQ(whole.substr(0, object.length()), text(object)) << c.profile;
        std::set<int> cheapest;
        std::map<int, int> costs;
        for (int shard : available) costs[shard] = 1;
        // The cost variant has its own output type but the same duty to name only shards that are
        // there, so it is checked apart.
        ASSERT_EQ(code->minimum_to_decode_with_cost(data, costs, &cheapest), 0) << c.profile;
        for (int shard : cheapest) EXPECT_TRUE(available.count(shard)) << c.profile << ": asks for lost " << shard;
    }
}

// A degraded read gives k chunks and wants the data: the data come back, and
// lost coding chunks beyond the first k, which nobody wants, are neither
// rebuilt nor handed back.
TEST(Decode, ReadsRebuildOnlyWhatTheyNeed)
{
    auto code = make("plugin=vaskel,k=4,m=3,w=8,packetsize=64");
    ASSERT_TRUE(code);
    const Chunks encoded = encode(*code, random_object(20000, 13));
    const std::set<int> data{0, 1, 2, 3};
    struct Case {
        // handed_back is the full set of keys expected in decoded: the chunks passed in plus those
        // rebuilt, wanted or not.
        std::set<int> lost, want, handed_back;
    };
    // Losing 1, 5 and 6 leaves 0, 2, 3 and 4, so 1 is rebuilt while 5 and 6 stay out. Losing 0, 1
    // and 4 leaves 2, 3, 5 and 6: coding chunk 4 comes before the last of those four and is handed
    // back although it is not wanted.
    for (const Case &c : {Case{{1, 5, 6}, data, {0, 1, 2, 3, 4}}, Case{{5, 6}, {0, 6}, {0, 1, 2, 3, 4, 6}},
                          Case{{0, 1, 4}, data, {0, 1, 2, 3, 4, 5, 6}}, Case{{2, 6}, {2, 6}, {0, 1, 2, 3, 4, 5, 6}}}) {
        const Chunks left = without(encoded, c.lost);
        Chunks decoded;
        // The chunk size is passed as 0 and the call must still succeed, so the length has to
        // follow from the chunks given.
        ASSERT_EQ(code->decode(c.want, left, &decoded, 0), 0);
        std::set<int> back;
        // The keys are gathered before the comparison below, because operator[] on decoded would
        // insert an absent shard and hide that it was not handed back.
        for (const auto &d : decoded) back.insert(d.first);
        for (int shard : c.want) EXPECT_EQ(text(decoded[shard]), text(encoded.at(shard))) << "shard " << shard;
        EXPECT_EQ(back, c.handed_back);
        // What it rebuilds are slices of one buffer, as an encode's chunks.
        std::set<const char *> buffers;
        for (int shard : c.lost)
            if (decoded.count(shard)) buffers.insert(decoded[shard].front().raw_c_str());
        // Exactly one address means both that something was rebuilt and that the rebuilt chunks
        // share a buffer. Lost chunks that were left out do not count.
        EXPECT_EQ(buffers.size(), 1u);
    }
}

// The message is matched as a substring, so a row can pin the part that names the offending key
// and value without fixing the whole text.
struct Refusal {
    const char *profile;
    const char *message;  // a part of what ss says
};

// Most rows break one rule of the profile. 12 + 6 = 18 chunks exceed the 16 points of w 4; w 7
// with packetsize 8 gives a stripe of 56, not a multiple of 16; k 100, w 32 and packetsize 1048576
// would align to 13421772800 bytes, above the limit of 1073741824. The largest packetsize,
// 2147483640, is the last multiple of 8 an int holds.
const Refusal kRefusals[] = {
    {"plugin=vaskel,m=2", "k must be set"},
    {"plugin=vaskel,k=4", "m must be set"},
    {"plugin=vaskel,k=four,m=2", "k=four is not an integer"},
    {"plugin=vaskel,k=4x,m=2", "k=4x is not an integer"},
    {"plugin=vaskel,k=1,m=2", "k=1 must be 2 to"},
    {"plugin=vaskel,k=4,m=0", "m=0 must be 1 to"},
    {"plugin=vaskel,k=4,m=2,w=33", "w=33 must be 1 to 32"},
    {"plugin=vaskel,k=4,m=2,w=0", "w=0 must be 1 to 32"},
    {"plugin=vaskel,k=4,m=2,packetsize=12", "packetsize=12 must be a multiple of 8"},
    {"plugin=vaskel,k=4,m=2,packetsize=0", "packetsize=0 must be"},
    {"plugin=vaskel,k=12,m=6,w=4", "more than the 16 points of GF(2^4)"},
    {"plugin=vaskel,k=200,m=100,w=16", "more than the 255 chunks"},
    {"plugin=vaskel,k=4,m=2,technique=reed_sol_van", "technique=reed_sol_van is not one of vaskel's"},
    {"plugin=vaskel,k=4,m=2,packetsze=256", "unknown key packetsze"},
    {"plugin=vaskel,k=4,m=2,vaskel-per-chunk-alignment=maybe", "must be true or false"},
    {"plugin=vaskel,k=4,m=2,w=7,packetsize=8,vaskel-per-chunk-alignment=true", "must be a multiple of 16"},
    {"plugin=vaskel,k=4,m=2,mapping=DD_D_", "mapping=DD_D_ must have k + m = 6 positions"},
    {"plugin=vaskel,k=4,m=2,mapping=DDDDD_", "k = 4 of them D"},
    {"plugin=vaskel,k=100,m=4,w=32,packetsize=1048576", "align chunks to"},
    // Numbers are whole decimal strings: what the monitor stores is what is read.
    {"plugin=vaskel,k= 4,m=2", "k= 4 is not an integer"},
    {"plugin=vaskel,k=+4,m=2", "k=+4 is not an integer"},
    {"plugin=vaskel,k=4,m=2,w=\t8", "w=\t8 is not an integer"},
    {"plugin=vaskel,k=4 ,m=2", "k=4  is not an integer"},
    {"plugin=vaskel,k=-4,m=2", "k=-4 is not an integer"},
    {"plugin=vaskel,k=4,m=2,packetsize=0x100", "packetsize=0x100 is not an integer"},
    {"plugin=vaskel,k=4,m=2,packetsize=99999999999999999999", "packetsize=99999999999999999999 must be 1 to 2147483640"},
    {"plugin=vaskel,k=4,m=2,packetsize=2147483648", "packetsize=2147483648 must be 1 to 2147483640"},
    {"plugin=vaskel,k=4,m=2,mapping=_DxDDD", "mapping=_DxDDD has 'x' at position 2: D (data) and _ (coding) only"},
    {"plugin=vaskel,k=4,m=2,mapping=d_DDD_", "has 'd' at position 0"},
};

class Refusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refusals, AreAStatusAndAMessage)
{
    int status = 0;
    std::string error;
    // Passing status keeps make from treating the refusal as a failure. status starts at 0, so a
    // value left unset would not pass for -EINVAL.
    auto code = make(GetParam().profile, &status, &error);
    EXPECT_EQ(status, -EINVAL);
    EXPECT_FALSE(code);
    EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Profiles, Refusals, ::testing::ValuesIn(kRefusals));

TEST(Profile, DefaultsAreWhatTheMonitorStores)
{
    auto code = make("plugin=vaskel,k=4,m=2");
    ASSERT_TRUE(code);
    // The whole profile is compared, so an extra key fails too. crush-device-class and mapping are
    // absent because an empty default is not written back. packetsize is 2048 / 8 = 256.
    const ceph::ErasureCodeProfile expected{
        {"plugin", "vaskel"},      {"k", "4"},
        {"m", "2"},                {"w", "8"},
        {"packetsize", "256"},     {"technique", "cauchy"},
        {"crush-root", "default"}, {"crush-failure-domain", "host"},
        {"vaskel-per-chunk-alignment", "false"}};
    EXPECT_EQ(code->get_profile(), expected);
    EXPECT_EQ(code->get_chunk_size(0), 0u);
    // An object of no bytes is valid: it encodes with status 0 into all six chunks, each empty, in
    // line with the chunk size of 0 above.
    Chunks empty = encode(*code, bufferlist());
    ASSERT_EQ(empty.size(), 6u);
    for (const auto &c : empty) EXPECT_EQ(c.second.length(), 0u);
}

// A profile without packetsize gets stripes of at most 2 KiB (a packetsize
// per-chunk alignment takes too), written into the profile: the profile stored makes the same code again (whatever a later
// default), and one that names a packetsize keeps it.
TEST(Profile, DefaultPacketsizeIsWrittenIntoTheProfile)
{
    struct Case {
        const char *profile;
        const char *packetsize;
    };
    // The default is 2048 / w rounded down to a multiple of 16. For w 7, 292 becomes 288; for w 3,
    // 682 becomes 672, whose stripe of 2016 bytes is a multiple of 16 as per-chunk alignment
    // requires. The last row shows that a given value is kept.
    const Case cases[] = {
        {"plugin=vaskel,k=4,m=2", "256"},          {"plugin=vaskel,k=10,m=4", "256"},
        {"plugin=vaskel,k=4,m=2,w=4", "512"},      {"plugin=vaskel,k=4,m=2,w=16", "128"},
        {"plugin=vaskel,k=4,m=2,w=32", "64"},      {"plugin=vaskel,k=4,m=2,w=7", "288"},
        {"plugin=vaskel,k=2,m=1,w=3,vaskel-per-chunk-alignment=true", "672"},
        {"plugin=vaskel,k=4,m=2,packetsize=2048", "2048"},
    };
    for (const Case &c : cases) {
        auto code = make(c.profile);
        ASSERT_TRUE(code);
        EXPECT_EQ(code->get_profile().at("packetsize"), c.packetsize) << c.profile;
        std::string stored;
        // Writes the profile back as key=value text joined by commas, the form profile_of reads,
        // so it includes the defaults the first parse added.
        for (const auto &entry : code->get_profile()) stored += (stored.empty() ? "" : ",") + entry.first + "=" + entry.second;
        auto again = make(stored);
        ASSERT_TRUE(again);
        // Parsing a completed profile must change nothing; otherwise a stored pool profile would
        // drift each time it is loaded.
        EXPECT_EQ(again->get_profile(), code->get_profile());
        EXPECT_EQ(again->get_chunk_size(1 << 20), code->get_chunk_size(1 << 20)) << stored;
    }
}

TEST(Decode, TooFewOrMismatchedChunksAreAStatus)
{
    auto code = make("plugin=vaskel,k=4,m=2,packetsize=64");
    ASSERT_TRUE(code);
    const Chunks encoded = encode(*code, random_object(5000, 3));
    Chunks decoded;
    // Three shards remain where k is 4. Too few chunks answer -EIO in each of the calls here,
    // while chunks that are enough in number but malformed answer -EINVAL below.
    EXPECT_EQ(code->decode(shards(6), without(encoded, {0, 1, 2}), &decoded, 0), -EIO);
    bufferlist whole;
    EXPECT_EQ(code->decode_concat(without(encoded, {1, 3, 5}), &whole), -EIO);
    std::map<int, std::vector<std::pair<int, int>>> minimum;
    EXPECT_EQ(code->minimum_to_decode({0}, {1, 2, 3}, &minimum), -EIO);
    std::set<int> cheapest;
    EXPECT_EQ(code->minimum_to_decode_with_cost({0}, {{1, 1}, {2, 1}, {5, 1}}, &cheapest), -EIO);
    EXPECT_EQ(code->decode(shards(6), {}, &decoded, 0), -EIO);

    Chunks short_one = without(encoded, {0});
    // Cuts one packet of 64 bytes from shard 2, leaving 1984 of 2048. Five chunks are still there,
    // so only the unequal length can cause the refusal. The cut affects this copy of the list, not
    // encoded.
    short_one[2].splice(0, 64);
    EXPECT_EQ(code->decode(shards(6), short_one, &decoded, 0), -EINVAL);
    Chunks stranger = without(encoded, {0});
    // Shard 9 does not exist in a code of six. Its contents have the right length, so it is the
    // number that must be refused, even though five valid chunks are present.
    stranger[9] = encoded.at(1);
    EXPECT_EQ(code->decode(shards(6), stranger, &decoded, 0), -EINVAL);
}

// One code from many threads at once, as an OSD's threads use it: encodes,
// and decodes of patterns new and old.
TEST(Threads, OneCodeServesManyThreadsAtOnce)
{
    auto code = make("plugin=vaskel,k=6,m=3,packetsize=256");
    ASSERT_TRUE(code);
    const bufferlist object = random_object(200000, 5);
    const Chunks expected = encode(*code, object);
    const auto patterns = loss_patterns(9, 3);
    // One counter per thread, so no two threads write the same element and no lock is needed. The
    // counts are checked on the main thread after the joins.
    std::vector<int> faults(8, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < faults.size(); ++t) {
        // t is captured by value because the loop goes on changing it. The rest is captured by
        // reference and must live until the joins below.
        threads.emplace_back([&, t] {
            // Nine shards with up to three lost give 129 patterns. Thread t takes every 32nd from
            // its own index, five for thread 0 and four for the others, so the threads decode
            // different patterns of one geometry at the same time.
            for (size_t p = t; p < patterns.size(); p += faults.size() * 4) {
                Chunks encoded;
                // Compares only shard 8, the last coding chunk, which depends on the data chunks
                // through the shared encode plan.
                if (code->encode(shards(9), object, &encoded) != 0 || text(encoded.at(8)) != text(expected.at(8)))
                    ++faults[t];
                Chunks decoded;
                const Chunks left = without(expected, patterns[p]);
                if (code->decode(shards(9), left, &decoded, 0) != 0) ++faults[t];
                for (int lost : patterns[p])
                    if (text(decoded[lost]) != text(expected.at(lost))) ++faults[t];
            }
        });
    }
    // Joining comes first so that the counters are final when read and the captured locals outlast
    // the threads that use them.
    for (auto &t : threads) t.join();
    for (size_t t = 0; t < faults.size(); ++t) EXPECT_EQ(faults[t], 0) << "thread " << t;
}

}  // namespace
