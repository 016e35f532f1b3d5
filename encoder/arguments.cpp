#include "arguments.h"

#include <climits>
#include <string>

#include "cauchy.h"
#include "command_line.h"
#include "engine_limits.h"
#include "fail.h"
#include "layout.h"
#include "vaskel.h"

void usage(const char *message)
{
    vaskel_tool::usage(kSynopsis, message);
}

int64_t roundUpToNearest(int64_t value, int multiple) { return roundUpToNearestValue(value, multiple); }

bool read_int(const char *text, int *value)
{
    int64_t v = 0;
    if (!vaskel_tool::whole_number(text, &v) || v < INT_MIN || v > INT_MAX) return false;
    *value = static_cast<int>(v);
    return true;
}

namespace {

int read_positive(const char *text, const char *refusal)
{
    int value = 0;
    if (!read_int(text, &value) || value <= 0) usage(refusal);
    return value;
}

}  // namespace

Parameters parse_arguments(int argc, char **argv)
{
    if (argc < 4) usage(nullptr);
    if (argc > 7) {
        const std::string why = std::string("Too many arguments: \"") + argv[7] + "\" after size_per_split";
        usage(why.c_str());
    }
    Parameters p;
    p.filename = argv[1];
    p.k = read_positive(argv[2], "Bad k");
    p.m = read_positive(argv[3], "Bad m");

    // With no w given the run starts from 8, raised like a given one.
    p.w = 8;
    p.w_text = "";
    if (argc > 4) {
        p.w_text = argv[4];
        if (!read_int(argv[4], &p.w) || p.w < 1 || p.w > 32) usage("Bad w");
    }
    // Raised to the smallest field that holds the k + m points of the Cauchy
    // matrix: the values 2 to 8 the tool has always chosen up to 256
    // devices, and a valid matrix beyond. GF(2^32) holds any two ints.
    while (!vaskel::cauchy_fits(p.k, p.m, p.w)) ++p.w;

    int64_t packetsize = 256;
    if (argc > 5) packetsize = roundUpToNearest(read_positive(argv[5], "Bad packetsize"), 8);

    int64_t size_per_split = -1;
    if (argc > 6) {
        // A negative size has no meaning, and -1 would pass for "not given";
        // beyond 2^62 bytes a device could not be counted with its k or m.
        if (!vaskel_tool::whole_number(argv[6], &size_per_split) || size_per_split < 0 ||
            size_per_split > (int64_t(1) << 62))
            usage("size_per_split");
    }

    check_coding_byte_counts(p, packetsize);
    p.packetsize = static_cast<int>(packetsize);
    p.size_per_split = size_per_split < 0 ? -1 : roundUpToNearest(size_per_split, p.w * p.packetsize);
    return p;
}
