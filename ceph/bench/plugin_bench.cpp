// Times Ceph erasure-code plugins, loaded as Ceph's registry loads them:
// encode, decode with fixed or random erasures, and the first decode of a
// pattern never seen (the planning a new pattern costs), on the calling
// thread, profiles side by side in one run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "registry.h"

namespace {

using Clock = std::chrono::steady_clock;
using ceph::bufferlist;

struct Options {
    std::vector<std::string> dirs;
    std::vector<std::string> profiles;
    std::vector<std::string> workloads{"encode", "decode"};
    size_t size = 1 << 20;
    double seconds = 0.5;
    int repeat = 3;
    int erased = -1;        // -1: m
    bool random = true;     // random erasures, else the first shards
    bool read = false;      // decode as a degraded read: the data, from the chunks the code asks for
    size_t patterns = 200;  // for the plan workload
};

void usage(FILE *to)
{
    std::fprintf(to,
                 "usage: vaskel_ceph_bench [options] PROFILE...\n"
                 "  PROFILE            plugin=NAME,k=K,m=M,... (as for ceph osd erasure-code-profile set)\n"
                 "  --dir=DIR          where plugins are looked for (repeatable; default: this build's, which links Ceph's own)\n"
                 "  --workload=W[,W]   encode, decode, plan (default encode,decode)\n"
                 "  --size=BYTES       object size (default 1048576)\n"
                 "  --seconds=S        time per measurement (default 0.5)\n"
                 "  --repeat=N         measurements per figure, the median shown (default 3)\n"
                 "  --erased=N         shards lost in a decode (default m)\n"
                 "  --fixed            lose the first N shards every time instead of N random ones\n"
                 "  --read             decode as a degraded read does: want the data, give the chunks\n"
                 "                     minimum_to_decode asks for (default: rebuild every lost chunk from all others)\n"
                 "  --patterns=N       new patterns the plan workload decodes (default 200)\n");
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

// Returns false, for main to print the usage, on an unknown option, a bad value or no profile at
// all. Numbers must use up their whole text: --size=64K stops strtoull at the K, *end is not null
// and the value is refused. A repeated option replaces the earlier value, while --dir and profiles
// accumulate.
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
                if (w != "encode" && w != "decode" && w != "plan") return false;
        } else if (option(argv[i], "--size", &v)) {
            o->size = std::strtoull(v.c_str(), &end, 10);
            if (*end || o->size == 0) return false;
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

// Only the first directory with a readable file of that name is tried: if loading from it fails,
// the loop breaks, so that a later directory's plugin is not timed in its place. Returns 0 on
// success, or 1 after printing the reason.
int make(const Options &o, const std::string &text, ceph::ErasureCodeInterfaceRef *code)
{
    const ceph::ErasureCodeProfile profile = vaskel_ceph_host::profile_of(text);
    const auto plugin = profile.find("plugin");
    const std::string name = plugin == profile.end() ? "" : plugin->second;
    std::string error = "no libec_" + name + ".so in the plugin directories";
    for (const std::string &dir : o.dirs) {
        if (access((dir + "/libec_" + name + ".so").c_str(), R_OK) != 0) continue;
        if (vaskel_ceph_host::make_code(dir, profile, code, &error) == 0) return 0;
        break;
    }
    std::fprintf(stderr, "vaskel_ceph_bench: %s: %s\n", text.c_str(), error.c_str());
    return 1;
}

// Sorts a copy, so the caller's order stays as it was. v must not be empty. With an even count the
// upper of the two middle values is returned: for 1, 2, 3, 4 index 2 gives 3.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs body until the time is spent; bytes per second of object.
template <class Body>
double rate(const Options &o, size_t bytes_per_call, Body body)
{
    body();  // warm: first-touch of buffers
    size_t calls = 0;
    const auto start = Clock::now();
    double spent = 0;
    // At least one call is timed, however short the limit. The division uses the time really
    // spent, so a last call that overruns o.seconds does not skew the rate: 600 calls of 1000000
    // bytes in 0.6 s give 1e9 bytes per second.
    do {
        body();
        ++calls;
        spent = std::chrono::duration<double>(Clock::now() - start).count();
    } while (spent < o.seconds);
    return double(bytes_per_call) * double(calls) / spent;
}

// Ends the process when a call fails, so that no figure is printed for work that was not done. It
// holds only a reference to the code: the shared pointer in main must outlive it.
struct Coder {
    ceph::ErasureCodeInterface &code;
    int k, n;
    std::set<int> all;

    explicit Coder(ceph::ErasureCodeInterface &c)
        : code(c), k(int(c.get_data_chunk_count())), n(int(c.get_chunk_count()))
    {
        for (int i = 0; i < n; ++i) all.insert(i);
    }

    std::map<int, bufferlist> encode(const bufferlist &object)
    {
        std::map<int, bufferlist> encoded;
        if (code.encode(all, object, &encoded) != 0) {
            std::fprintf(stderr, "vaskel_ceph_bench: encode failed\n");
            std::exit(1);
        }
        return encoded;
    }

    // encoded is left untouched, so one encoding serves any number of decodes. Without read, want
    // holds each shard, so lost coding chunks are rebuilt as well as lost data.
    void decode(const std::map<int, bufferlist> &encoded, const std::vector<int> &lost, bool read = false)
    {
        std::map<int, bufferlist> chunks;
        std::set<int> want = all;
        if (read) {
            // As an OSD's read: the data, from the chunks the code chooses.
            want.clear();
            std::set<int> there = all;
            for (int shard : lost) there.erase(shard);
            for (int i = 0; i < k; ++i) want.insert(i);
            std::map<int, std::vector<std::pair<int, int>>> minimum;
            if (code.minimum_to_decode(want, there, &minimum) != 0) {
                std::fprintf(stderr, "vaskel_ceph_bench: minimum_to_decode failed\n");
                std::exit(1);
            }
            // Only the shard numbers of minimum are used: the sub-chunk ranges beside them are
            // ignored and whole chunks are handed over.
            for (const auto &m : minimum) chunks[m.first] = encoded.at(m.first);
        } else {
            chunks = encoded;
            for (int shard : lost) chunks.erase(shard);
        }
        std::map<int, bufferlist> decoded;
        const int chunk = int(encoded.begin()->second.length());
        if (code.decode(want, chunks, &decoded, chunk) != 0) {
            std::fprintf(stderr, "vaskel_ceph_bench: decode failed\n");
            std::exit(1);
        }
    }
};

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

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!parse(argc, argv, &o)) {
        usage(stderr);
        return 1;
    }
    std::printf("%-58s %-26s %12s\n", "profile", "workload", "MB/s");
    // With the profiles in the inner loop, the rows to compare stand next to each other. A code is
    // made afresh for each pair, and the first failure ends the run.
    for (const std::string &workload : o.workloads) {
        for (const std::string &text : o.profiles) {
            ceph::ErasureCodeInterfaceRef code;
            if (make(o, text, &code)) return 1;
            Coder coder(*code);
            const int m = coder.n - coder.k;
            const int erased = o.erased < 0 ? m : o.erased;
            if (erased > m) {
                std::fprintf(stderr, "vaskel_ceph_bench: %s: --erased=%d is more than m=%d\n", text.c_str(),
                             erased, m);
                return 1;
            }
            // The generator restarts from the same seed for each row, so that profiles are timed
            // on the same object bytes.
            std::mt19937_64 rng(42);
            const bufferlist object = random_object(o.size, rng);
            const std::map<int, bufferlist> encoded = coder.encode(object);
            if (workload == "encode") {
                std::vector<double> rates;
                for (int r = 0; r < o.repeat; ++r) rates.push_back(rate(o, o.size, [&] { coder.encode(object); }));
                std::printf("%-58s %-26s %12.0f\n", text.c_str(), "encode", median(rates) / 1e6);
            } else if (workload == "decode") {
                std::vector<int> shards(size_t(coder.n));
                for (int i = 0; i < coder.n; ++i) shards[size_t(i)] = i;
                std::vector<double> rates;
                for (int r = 0; r < o.repeat; ++r) {
                    rates.push_back(rate(o, o.size, [&] {
                        // Shuffling the whole list and taking its first entries gives each set of
                        // lost shards an equal chance. The draw is inside the timed body, so its
                        // cost counts too. With --fixed the list stays in order and shards 0 to
                        // erased - 1 are lost each time.
                        if (o.random) std::shuffle(shards.begin(), shards.end(), rng);
                        coder.decode(encoded, std::vector<int>(shards.begin(), shards.begin() + erased), o.read);
                    }));
                }
                const std::string what = std::string(o.read ? "read, " : "decode, ") + std::to_string(erased) +
                                         (o.random ? " random" : " fixed") + " lost";
                std::printf("%-58s %-26s %12.0f\n", text.c_str(), what.c_str(), median(rates) / 1e6);
            } else {
                // The first decode of each pattern, less a decode of one it has
                // seen and run before, on an object of one chunk alignment: what
                // planning a new pattern costs; the second decode, less the
                // same: what the engine spends when the pattern recurs
                // (generating its code).
                const unsigned small = code->get_chunk_size(1) * unsigned(coder.k);
                const bufferlist one = random_object(small, rng);
                const std::map<int, bufferlist> pieces = coder.encode(one);
                auto patterns = all_patterns(coder.n, erased, rng);
                if (patterns.size() > o.patterns) patterns.resize(o.patterns);
                std::vector<double> first, second, later, planning, recurring;
                for (const auto &lost : patterns) {
                    double t[4];
                    for (int call = 0; call < 4; ++call) {
                        const auto t0 = Clock::now();
                        // read is left at its default, so --read does not change this workload.
                        // The third call's time enters no figure; the fourth is the baseline for
                        // the first two.
                        coder.decode(pieces, lost);
                        t[call] = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
                    }
                    first.push_back(t[0]);
                    second.push_back(t[1]);
                    later.push_back(t[3]);
                    // Subtracted pattern by pattern, so the median printed is that of the
                    // differences, which need not equal the difference of the medians. Noise can
                    // make one negative.
                    planning.push_back(t[0] - t[3]);
                    recurring.push_back(t[1] - t[3]);
                }
                // The 90% value and the maximum are read by position, so both lists must be sorted
                // first. With 200 patterns the index is 200 * 9 / 10 = 180.
                std::sort(planning.begin(), planning.end());
                std::sort(recurring.begin(), recurring.end());
                const std::string what = "new " + std::to_string(erased) + "-lost pattern";
                std::printf("%-58s %-26s %12s  decodes 1st %.0f us, 2nd %.0f us, 4th %.0f us: 1st less 4th median "
                            "%.0f us (90%% %.0f, max %.0f), 2nd less 4th median %.0f us (max %.0f); %zu patterns, "
                            "%u-byte object\n",
                            text.c_str(), what.c_str(), "-", median(first), median(second), median(later),
                            median(planning), planning[planning.size() * 9 / 10], planning.back(), median(recurring),
                            recurring.back(), planning.size(), small);
            }
            std::fflush(stdout);
        }
    }
    return 0;
}
