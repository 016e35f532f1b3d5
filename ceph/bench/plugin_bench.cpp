// Times Ceph erasure-code plugins, loaded as Ceph's registry loads them:
// encode, decode with fixed or random erasures, and the first decode of a
// pattern never seen (the planning a new pattern costs), on the calling
// thread, profiles side by side in one run. Every encode and decode is
// checked outside the time measured: each chunk's CRC32C against the first
// encode's, whose data chunks are checked byte for byte against the object.
// Each row says the minor page faults a call took: fresh pages faulted in
// per call are what a plugin's allocation costs in a heap other codes
// share. --mixed also runs all the profiles' calls in turn in one loop, as
// an OSD serving pools of several plugins does, beside each one's figure
// alone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "registry.h"

namespace {

using Clock = std::chrono::steady_clock;
using ceph::bufferlist;
using Chunks = std::map<int, bufferlist>;

// An object size of 0 stands for the stripe width an OSD codes per call:
// k * get_chunk_size(k * 4096), 4096 being osd_pool_erasure_code_stripe_unit.
constexpr size_t kStripeWidth = 0;
constexpr unsigned kStripeUnit = 4096;
constexpr unsigned kOverwrite = 4096;

struct Options {
    std::vector<std::string> dirs;
    std::vector<std::string> profiles;
    std::vector<std::string> workloads{"encode", "decode"};
    std::vector<size_t> sizes{size_t(1) << 20};
    double seconds = 0.5;
    int repeat = 3;
    int erased = -1;        // -1: m
    bool random = true;     // random erasures, else the first shards
    bool read = false;      // decode as a degraded read: the data, from the chunks the code asks for
    bool mixed = false;     // also every profile's calls in turn in one loop
    bool cold = false;      // the caches emptied before every call
    size_t patterns = 200;  // for the plan workload
};

void usage(FILE *to)
{
    std::fprintf(to,
                 "usage: vaskel_ceph_bench [options] PROFILE...\n"
                 "  PROFILE            plugin=NAME,k=K,m=M,... (as for ceph osd erasure-code-profile set)\n"
                 "  --dir=DIR          where plugins are looked for (repeatable; default: this build's, which links Ceph's own)\n"
                 "  --workload=W[,W]   encode, decode, plan (default encode,decode); on Ceph 20, delta and\n"
                 "                     reencode: a 4096-byte overwrite of the first data chunk's start, the\n"
                 "                     coding chunks updated by encode_delta and apply_delta, or by encode_chunks\n"
                 "                     of the whole stripe (MB/s of bytes overwritten)\n"
                 "  --size=BYTES[,..]  object sizes, each a run of its own (default 1048576); 'stripe' for the\n"
                 "                     stripe width an OSD codes per call, k * get_chunk_size(k * 4096)\n"
                 "  --seconds=S        time per measurement (default 0.5)\n"
                 "  --repeat=N         measurements per figure, the median shown (default 3)\n"
                 "  --erased=N         shards lost in a decode (default m)\n"
                 "  --fixed            lose the first N shards every time instead of N random ones\n"
                 "  --read             decode as a degraded read does: want the data, give the chunks\n"
                 "                     minimum_to_decode asks for (default: rebuild every lost chunk from all others)\n"
                 "  --mixed            then run every profile's calls in turn in one loop, each row beside its\n"
                 "                     figure alone (what sharing a process and its heap costs)\n"
                 "  --cold             empty the caches before every call (untimed), as data fresh from the\n"
                 "                     network would be: profiles alone and in turn then start alike\n"
                 "  --patterns=N       new patterns the plan workload decodes (default 200)\n"
                 "Every encode and decode is checked (CRC32C of each chunk, the first encode byte for byte against\n"
                 "the object); a wrong byte ends the run.\n");
}

// Matches only the name=value form: --size without '=' fails here, and parse then refuses it as an
// unknown option. arg[n] is read only after strncmp has found n equal characters, so the read
// cannot pass the terminator. For --dir=/x n is 5 and value gets /x.
bool option(const char *arg, const char *name, std::string *value)
{
    const size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
    *value = arg + n + 1;
    return true;
}

std::vector<std::string> split(const std::string &text)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        // find gives npos when no comma is left; min turns that into the end of the text, so that
        // start becomes size + 1 and ends the loop. Empty parts are dropped: encode,,plan gives
        // two.
        const size_t comma = std::min(text.find(',', start), text.size());
        if (comma > start) parts.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return parts;
}

bool parse(int argc, char **argv, Options *o)
{
    for (int i = 1; i < argc; ++i) {
        std::string v;
        char *end = nullptr;
        if (option(argv[i], "--dir", &v)) {
            o->dirs.push_back(v);
        } else if (option(argv[i], "--workload", &v)) {
            o->workloads = split(v);
            for (const auto &w : o->workloads)
                if (w != "encode" && w != "decode" && w != "plan" && w != "delta" && w != "reencode") return false;
        } else if (option(argv[i], "--size", &v)) {
            o->sizes.clear();
            for (const std::string &s : split(v)) {
                if (s == "stripe") {
                    o->sizes.push_back(kStripeWidth);
                    continue;
                }
                const unsigned long long size = std::strtoull(s.c_str(), &end, 10);
                if (*end || size == 0 || size >= (1ull << 31)) return false;
                o->sizes.push_back(size_t(size));
            }
            if (o->sizes.empty()) return false;
        } else if (option(argv[i], "--seconds", &v)) {
            o->seconds = std::strtod(v.c_str(), &end);
            if (*end || o->seconds <= 0) return false;
        } else if (option(argv[i], "--repeat", &v)) {
            o->repeat = int(std::strtol(v.c_str(), &end, 10));
            if (*end || o->repeat < 1) return false;
        } else if (option(argv[i], "--erased", &v)) {
            o->erased = int(std::strtol(v.c_str(), &end, 10));
            if (*end || o->erased < 1) return false;
        } else if (option(argv[i], "--patterns", &v)) {
            o->patterns = std::strtoull(v.c_str(), &end, 10);
            if (*end || o->patterns == 0) return false;
        } else if (std::strcmp(argv[i], "--fixed") == 0) {
            o->random = false;
        } else if (std::strcmp(argv[i], "--read") == 0) {
            o->read = true;
        } else if (std::strcmp(argv[i], "--mixed") == 0) {
            o->mixed = true;
        } else if (std::strcmp(argv[i], "--cold") == 0) {
            o->cold = true;
        } else if (std::strcmp(argv[i], "--help") == 0) {
            usage(stdout);
            std::exit(0);
        } else if (argv[i][0] == '-') {
            return false;
        } else {
            o->profiles.push_back(argv[i]);
        }
    }
    if (o->dirs.empty()) o->dirs = {VASKEL_CEPH_BUILD_PLUGIN_DIR};
    return !o->profiles.empty();
}

[[noreturn]] void die(const std::string &profile, const std::string &what)
{
    std::fprintf(stderr, "vaskel_ceph_bench: %s: %s\n", profile.c_str(), what.c_str());
    std::exit(1);
}

ceph::ErasureCodeInterfaceRef make(const Options &o, const std::string &text)
{
    const ceph::ErasureCodeProfile profile = vaskel_ceph_host::profile_of(text);
    const auto plugin = profile.find("plugin");
    const std::string name = plugin == profile.end() ? "" : plugin->second;
    std::string error = "no libec_" + name + ".so in the plugin directories";
    for (const std::string &dir : o.dirs) {
        if (access((dir + "/libec_" + name + ".so").c_str(), R_OK) != 0) continue;
        ceph::ErasureCodeInterfaceRef code;
        if (vaskel_ceph_host::make_code(dir, profile, &code, &error) == 0) return code;
        break;
    }
    die(text, error);
}

// Sorts a copy, so the caller's order stays as it was. v must not be empty. With an even count the
// upper of the two middle values is returned: for 1, 2, 3, 4 index 2 gives 3.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

long minor_faults()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// Writes over twice the last-level cache, so that what a call reads and
// writes next comes from memory.
void empty_caches()
{
    static std::vector<char> sweep;
    if (sweep.empty()) {
        const long l3 = sysconf(_SC_LEVEL3_CACHE_SIZE);
        sweep.assign(size_t(2 * (l3 > 0 ? l3 : 64l << 20)), 1);
    }
    for (size_t i = 0; i < sweep.size(); i += 64) sweep[i] = char(sweep[i] + 1);
}

bufferlist random_object(size_t size, std::mt19937_64 &rng)
{
    ceph::bufferptr data(ceph::buffer::create_aligned(unsigned(size), 32));
    for (size_t i = 0; i < size; i += 8) {
        const uint64_t word = rng();
        // The last word is cut to what is left, so size need not be a multiple of 8: for 13 bytes
        // the loop copies 8 and then 5.
        std::memcpy(data.c_str() + i, &word, std::min<size_t>(8, size - i));
    }
    bufferlist object;
    object.push_back(std::move(data));
    return object;
}

// Whether a chunk holds exactly `bytes` for its first `have` bytes and
// zeros after.
bool holds(const bufferlist &chunk, const char *bytes, size_t have, size_t length)
{
    static const std::vector<char> zeros(1 << 16, 0);
    if (chunk.length() != length) return false;
    size_t at = 0;
    for (const auto &piece : chunk.buffers()) {
        const char *p = piece.c_str();
        const size_t end = at + piece.length();
        while (at < end) {
            const size_t step = at < have ? std::min(end, have) - at : std::min(end - at, zeros.size());
            if (std::memcmp(p, at < have ? bytes + at : zeros.data(), step) != 0) return false;
            p += step;
            at += step;
        }
    }
    return true;
}

bool same(const bufferlist &a, const bufferlist &b)
{
    return a.length() == b.length() && a.contents_equal(b);
}

// Every pattern of `lost` shards out of n, in a random order.
std::vector<std::vector<int>> all_patterns(int n, int lost, std::mt19937_64 &rng)
{
    std::vector<std::vector<int>> patterns;
    std::vector<int> pick(static_cast<size_t>(lost));
    for (int i = 0; i < lost; ++i) pick[size_t(i)] = i;
    // Steps through the combinations in rising order. Position i can go no higher than n - lost +
    // i, or the places after it would run out of shards. For n=4, lost=2 the patterns are 01, 02,
    // 03, 12, 13, 23. After 03 the first place rises to 1 and the next restarts at 2; at 23 both
    // are at their limit, i falls to -1 and the loop ends.
    for (;;) {
        patterns.push_back(pick);
        int i = lost - 1;
        while (i >= 0 && pick[size_t(i)] == n - lost + i) --i;
        if (i < 0) break;
        ++pick[size_t(i)];
        for (int j = i + 1; j < lost; ++j) pick[size_t(j)] = pick[size_t(j - 1)] + 1;
    }
    // Shuffled before the caller cuts the list, so that what it keeps is a random sample and not
    // just the patterns that lose the lowest shards.
    std::shuffle(patterns.begin(), patterns.end(), rng);
    return patterns;
}

// One profile coding one object: its calls, each timed alone and checked.
class Job {
public:
    // objects: the object of each size, shared by the jobs of that size,
    // so that profiles run in turn read one object as a profile alone does.
    Job(const Options &o, const std::string &text, size_t size, std::map<size_t, bufferlist> *objects)
        : o_(o), text_(text), code_(make(o, text)), k_(int(code_->get_data_chunk_count())),
          n_(int(code_->get_chunk_count())), rng_(42)
    {
        for (int i = 0; i < n_; ++i) all_.insert(i);
        erased_ = o.erased < 0 ? n_ - k_ : o.erased;
        if (erased_ > n_ - k_)
            die(text, "--erased=" + std::to_string(erased_) + " is more than m=" + std::to_string(n_ - k_));
        size_ = size == kStripeWidth ? size_t(k_) * code_->get_chunk_size(unsigned(k_) * kStripeUnit) : size;
        if (!objects->count(size_)) (*objects)[size_] = random_object(size_, rng_);
        object_ = objects->at(size_);
        const std::vector<int> mapping = vaskel_ceph_host::chunk_mapping(*code_);
        for (int i = 0; i < k_; ++i) data_shard_.push_back(mapping.empty() ? i : mapping[size_t(i)]);
        if (code_->encode(all_, object_, &encoded_) != 0) die(text, "encode failed");
        check_data(encoded_, "encode");
        // Later calls are checked by the CRC32C of each chunk against these
        // (the data chunks' just checked byte for byte against the object),
        // which reads only what the call wrote.
        for (int i = 0; i < n_; ++i) {
            shards_.push_back(i);
            crcs_.push_back(encoded_.at(i).crc32c(0));
        }
    }

    const std::string &text() const { return text_; }
    size_t size() const { return size_; }
    ceph::ErasureCodeInterface &code() { return *code_; }
    int erased() const { return erased_; }

    // Seconds of the encode call; the chunks then checked against the first
    // encode's (whose data chunks are the object's).
    double encode()
    {
        Chunks encoded;
        const double t = timed([&] { return code_->encode(all_, object_, &encoded); }, "encode");
        for (int shard = 0; shard < n_; ++shard)
            if (!encoded.count(shard) || !right(encoded[shard], shard))
                die(text_, "encode gave other bytes in shard " + std::to_string(shard));
        return t;
    }

    // Seconds of the decode call (the pattern drawn anew when random, and
    // minimum_to_decode before it for a read); every wanted chunk then
    // checked, the data against the object.
    double decode()
    {
        if (o_.random) std::shuffle(shards_.begin(), shards_.end(), rng_);
        const std::vector<int> lost(shards_.begin(), shards_.begin() + erased_);
        std::map<int, bufferlist> chunks;
        std::set<int> want = all_;
        if (o_.read) {
            // As an OSD's read: the data, from the chunks the code chooses.
            want = std::set<int>(data_shard_.begin(), data_shard_.end());
            std::set<int> there = all_;
            for (int shard : lost) there.erase(shard);
            std::map<int, std::vector<std::pair<int, int>>> minimum;
            if (code_->minimum_to_decode(want, there, &minimum) != 0) die(text_, "minimum_to_decode failed");
            for (const auto &m : minimum) {
                if (!there.count(m.first)) die(text_, "minimum_to_decode asked for lost shard " + std::to_string(m.first));
                chunks[m.first] = encoded_.at(m.first);
            }
        } else {
            chunks = encoded_;
            for (int shard : lost) chunks.erase(shard);
        }
        Chunks decoded;
        const int chunk = int(encoded_.begin()->second.length());
        const double t = timed([&] { return code_->decode(want, chunks, &decoded, chunk); }, "decode");
        for (int shard : want)
            if (!decoded.count(shard) || !right(decoded[shard], shard))
                die(text_, "decode gave other bytes in shard " + std::to_string(shard));
        return t;
    }

    double call(const std::string &workload)
    {
        if (workload == "delta" || workload == "reencode") return overwrite(workload == "delta");
        return workload == "encode" ? encode() : decode();
    }

    // Bytes a call of the workload codes: the object, or the overwrite.
    size_t bytes(const std::string &workload) const
    {
        return workload == "delta" || workload == "reencode" ? size_t(kOverwrite) : size_;
    }

    // A kOverwrite-byte write at the start of the first data chunk, the
    // coding chunks updated for it, in the range the delta path needs (the
    // write rounded up to the code's granularity) or whole; seconds of the
    // calls, the coding chunks then checked against an encode of the
    // rewritten object.
    double overwrite(bool delta)
    {
#if VASKEL_CEPH_MAJOR >= 20
        const unsigned chunk = encoded_.begin()->second.length();
        if (fresh_.empty()) {
            const unsigned granule = unsigned(code_->get_minimum_granularity());
            range_ = std::min(chunk, (kOverwrite + granule - 1) / granule * granule);
            bufferlist whole = object_;
            std::string bytes(whole.c_str(), size_);
            for (unsigned b = 0; b < kOverwrite && b < chunk && b < size_; ++b) bytes[b] = char(~bytes[b]);
            bufferlist rewritten;
            rewritten.append(bytes.data(), unsigned(bytes.size()));
            if (code_->encode(all_, rewritten, &fresh_) != 0) die(text_, "encode failed");
        }
        auto copy = [](const bufferlist &list, unsigned length) {
            bufferlist whole = list;
            ceph::bufferptr ptr(ceph::buffer::create_aligned(length, 64));
            std::memcpy(ptr.c_str(), whole.c_str(), length);
            return ptr;
        };
        const int first = data_shard_[0];
        shard_id_map<ceph::bufferptr> in{size_t(n_)}, out{size_t(n_)};
        std::vector<int> coding;
        for (int shard = 0; shard < n_; ++shard)
            if (std::find(data_shard_.begin(), data_shard_.end(), shard) == data_shard_.end())
                coding.push_back(shard);
        double t;
        const unsigned length = delta ? range_ : chunk;
        if (delta) {
            const ceph::bufferptr old_data = copy(encoded_.at(first), length),
                                  new_data = copy(fresh_.at(first), length);
            ceph::bufferptr d(ceph::buffer::create_aligned(length, 64));
            if (!in.put(first, d)) die(text_, "no room for the delta");
            // The old coding chunks in out, updated there: what Ceph's own
            // plugins take.
            for (int shard : coding)
                if (!out.put(shard, copy(encoded_.at(shard), length))) die(text_, "no room for a coding chunk");
            t = timed(
                [&] {
                    code_->encode_delta(old_data, new_data, &d);
                    code_->apply_delta(in, out);
                    return 0;
                },
                "apply_delta");
        } else {
            for (int shard : data_shard_)
                if (!in.put(shard, copy(fresh_.at(shard), length))) die(text_, "no room for a data chunk");
            for (int shard : coding)
                if (!out.put(shard, ceph::bufferptr(ceph::buffer::create_aligned(length, 64))))
                    die(text_, "no room for a coding chunk");
            t = timed([&] { return code_->encode_chunks(in, out); }, "encode_chunks");
        }
        for (int shard : coding) {
            bufferlist want = fresh_.at(shard);
            const ceph::bufferptr *got = out.find(shard);
            if (got == nullptr || std::memcmp(got->c_str(), want.c_str(), length) != 0)
                die(text_, std::string(delta ? "apply_delta" : "encode_chunks") + " gave other bytes in shard " +
                               std::to_string(shard));
        }
        return t;
#else
        (void)delta;
        die(text_, "the delta and reencode workloads need Ceph 20's calls");
#endif
    }

    // Minor faults of the calls timed since the last ask.
    long take_faults()
    {
        const long f = faults_;
        faults_ = 0;
        return f;
    }

    // The plan workload's row.
    void plan()
    {
        // The first decode of each pattern, less a decode of one it has
        // seen and run before, on an object of one chunk alignment: what
        // planning a new pattern costs; the second decode, less the
        // same: what the engine spends when the pattern recurs
        // (generating its code).
        const unsigned small = code_->get_chunk_size(1) * unsigned(k_);
        const bufferlist one = random_object(small, rng_);
        Chunks pieces;
        if (code_->encode(all_, one, &pieces) != 0) die(text_, "encode failed");
        auto patterns = all_patterns(n_, erased_, rng_);
        if (patterns.size() > o_.patterns) patterns.resize(o_.patterns);
        std::vector<double> first, second, later, planning, recurring;
        for (const auto &lost : patterns) {
            Chunks left = pieces;
            for (int shard : lost) left.erase(shard);
            double t[4];
            for (int call = 0; call < 4; ++call) {
                Chunks decoded;
                const auto t0 = Clock::now();
                if (code_->decode(all_, left, &decoded, int(pieces.begin()->second.length())) != 0)
                    die(text_, "decode failed");
                t[call] = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
                for (int shard : lost)
                    if (!same(decoded[shard], pieces.at(shard)))
                        die(text_, "decode gave other bytes in shard " + std::to_string(shard));
            }
            first.push_back(t[0]);
            second.push_back(t[1]);
            later.push_back(t[3]);
            planning.push_back(t[0] - t[3]);
            recurring.push_back(t[1] - t[3]);
        }
        std::sort(planning.begin(), planning.end());
        std::sort(recurring.begin(), recurring.end());
        const std::string what = "new " + std::to_string(erased_) + "-lost pattern";
        std::printf("%-58s %-26s %12s  decodes 1st %.0f us, 2nd %.0f us, 4th %.0f us: 1st less 4th median "
                    "%.0f us (90%% %.0f, max %.0f), 2nd less 4th median %.0f us (max %.0f); %zu patterns, "
                    "%u-byte object\n",
                    text_.c_str(), what.c_str(), "-", median(first), median(second), median(later),
                    median(planning), planning[planning.size() * 9 / 10], planning.back(), median(recurring),
                    recurring.back(), planning.size(), small);
    }

    std::string what(const std::string &workload) const
    {
        if (workload == "encode") return "encode";
        if (workload == "delta" || workload == "reencode")
            return std::to_string(kOverwrite) + "-byte overwrite, " + workload;
        return std::string(o_.read ? "read, " : "decode, ") + std::to_string(erased_) +
               (o_.random ? " random" : " fixed") + " lost";
    }

private:
    bool right(const bufferlist &chunk, int shard) const
    {
        return chunk.length() == encoded_.at(shard).length() && chunk.crc32c(0) == crcs_[size_t(shard)];
    }

    template <class Call>
    double timed(Call call, const char *name)
    {
        if (o_.cold) empty_caches();
        const long f0 = minor_faults();
        const auto t0 = Clock::now();
        const int r = call();
        const double t = std::chrono::duration<double>(Clock::now() - t0).count();
        faults_ += minor_faults() - f0;
        if (r != 0) die(text_, std::string(name) + " failed: " + std::to_string(r));
        return t;
    }

    // The data chunks there are the object's bytes, zero-padded.
    void check_data(const Chunks &chunks, const char *call) const
    {
        const size_t chunk = encoded_.empty() ? chunks.begin()->second.length() : encoded_.begin()->second.length();
        for (int i = 0; i < k_; ++i) {
            auto it = chunks.find(data_shard_[size_t(i)]);
            if (it == chunks.end()) continue;
            const size_t begin = size_t(i) * chunk;
            const size_t have = begin < size_ ? std::min(chunk, size_ - begin) : 0;
            bufferlist whole = object_;
            const char *bytes = have ? whole.c_str() + begin : nullptr;
            if (!holds(it->second, bytes, have, chunk))
                die(text_, std::string(call) + " gave other bytes than the object's in data chunk " +
                               std::to_string(i));
        }
    }

    const Options &o_;
    std::string text_;
    ceph::ErasureCodeInterfaceRef code_;
    int k_, n_, erased_ = 0;
    size_t size_ = 0;
    std::mt19937_64 rng_;
    std::set<int> all_;
    std::vector<int> data_shard_, shards_;
    std::vector<uint32_t> crcs_;
    bufferlist object_;
    Chunks encoded_;
    Chunks fresh_;        // the overwrite workloads' object rewritten, encoded
    unsigned range_ = 0;  // the bytes of a chunk the delta path codes
    long faults_ = 0;
};

struct Figure {
    double rate = 0;    // bytes of object per second, the median
    double faults = 0;  // minor faults per call
};

// Measurements of one job or of several in turn: each measurement calls
// until every job has spent the time, one call of each in turn.
class Runs {
public:
    explicit Runs(size_t jobs) : rates_(jobs), calls_(jobs, 0), faults_(jobs, 0) {}

    void measure(const Options &o, const std::vector<Job *> &jobs, const std::vector<size_t> &slots,
                 const std::string &workload)
    {
        const size_t n = jobs.size();
        std::vector<double> spent(n, 0);
        std::vector<long> count(n, 0);
        for (Job *job : jobs) job->take_faults();
        for (bool more = true; more;) {
            more = false;
            for (size_t j = 0; j < n; ++j) {
                if (spent[j] >= o.seconds) continue;
                spent[j] += jobs[j]->call(workload);
                ++count[j];
                more = true;
            }
        }
        for (size_t j = 0; j < n; ++j) {
            rates_[slots[j]].push_back(double(jobs[j]->bytes(workload)) * double(count[j]) / spent[j]);
            calls_[slots[j]] += count[j];
            faults_[slots[j]] += jobs[j]->take_faults();
        }
    }

    Figure figure(size_t slot) const
    {
        return {median(rates_[slot]), double(faults_[slot]) / double(calls_[slot])};
    }

private:
    std::vector<std::vector<double>> rates_;
    std::vector<long> calls_, faults_;
};

std::string label(const Job &job, size_t size_asked)
{
    if (size_asked == kStripeWidth) return job.text() + " @" + std::to_string(job.size()) + " (stripe)";
    return job.text() + " @" + std::to_string(job.size());
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!parse(argc, argv, &o)) {
        usage(stderr);
        return 1;
    }
    std::printf("%-58s %-26s %12s %12s\n", "profile @ object bytes", "workload", "MB/s", "faults/call");
    for (const std::string &workload : o.workloads) {
        for (size_t size : o.sizes) {
            std::vector<std::unique_ptr<Job>> jobs;
            std::map<size_t, bufferlist> objects;
            for (const std::string &text : o.profiles) {
                jobs.push_back(std::make_unique<Job>(o, text, size, &objects));
                if (workload == "plan") {
                    jobs.back()->plan();
                    std::fflush(stdout);
                }
            }
            if (workload == "plan") continue;
            const size_t n = jobs.size();
            std::vector<Job *> all;
            std::vector<size_t> slots;
            for (size_t j = 0; j < n; ++j) {
                all.push_back(jobs[j].get());
                slots.push_back(n + j);
                jobs[j]->call(workload);  // warm: first-touch of buffers, plans
            }
            // With --mixed, each repeat measures every job alone and then all
            // in turn, so that a machine's load drifting over the run weighs
            // on both figures alike.
            Runs runs(2 * n);
            for (int r = 0; r < o.repeat; ++r) {
                for (size_t j = 0; j < n; ++j) runs.measure(o, {jobs[j].get()}, {j}, workload);
                if (o.mixed) runs.measure(o, all, slots, workload);
            }
            for (size_t j = 0; j < n; ++j) {
                const Figure f = runs.figure(j);
                std::printf("%-58s %-26s %12.0f %12.1f\n", label(*jobs[j], size).c_str(),
                            jobs[j]->what(workload).c_str(), f.rate / 1e6, f.faults);
            }
            for (size_t j = 0; o.mixed && j < n; ++j) {
                const Figure f = runs.figure(n + j);
                const std::string what = jobs[j]->what(workload) + ", mixed";
                std::printf("%-58s %-26s %12.0f %12.1f  %.2fx of alone\n", label(*jobs[j], size).c_str(),
                            what.c_str(), f.rate / 1e6, f.faults, f.rate / runs.figure(j).rate);
            }
            std::fflush(stdout);
        }
    }
    return 0;
}
