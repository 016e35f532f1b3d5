#include "arguments.h"

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "coding_files.h"
#include "command_line.h"
#include "fail.h"
#include "encodable.h"
#include "engine_limits.h"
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
    Parameters p;
    std::vector<char *> args;  // the positional ones
    bool options = true;
    vaskel_tool::DirectoryOptions places;
    for (int i = 1; i < argc; ++i) {
        if (options && std::strcmp(argv[i], "--") == 0) {
            options = false;
        } else if (!options || !places.take(argc, argv, i, kSynopsis)) {
            args.push_back(argv[i]);
        }
    }
    p.directories = places.directories(kSynopsis);
    if (p.directories.empty()) p.directories = {vaskel_tool::kCodingDirectory};
    static const char *const kMissing[] = {"Missing filename, k and m", "Missing k and m", "Missing m"};
    if (args.size() < 3) usage(kMissing[args.size()]);
    if (args.size() > 6) {
        const std::string why = std::string("Too many arguments: \"") + args[6] + "\" after size_per_split";
        usage(why.c_str());
    }
    p.filename = args[0];
    p.k = read_positive(args[1], "Bad k: 1 or more");
    p.m = read_positive(args[2], "Bad m: 1 or more");

    // With no w given the run starts from 8, raised like a given one.
    p.w = 8;
    p.w_text = "";
    if (args.size() > 3) {
        p.w_text = args[3];
        if (!read_int(args[3], &p.w) || p.w < 1 || p.w > 32) usage("Bad w: 1 to 32");
    }
    // Raised to the smallest field that holds the k + m points.
    p.w = int(vaskel::cauchy_w(p.k, p.m, p.w));

    int64_t packetsize = 256;
    if (args.size() > 4) packetsize = roundUpToNearest(read_positive(args[4], "Bad packetsize: 1 or more"), 8);

    int64_t size_per_split = -1;
    if (args.size() > 5) {
        // A negative size has no meaning, and -1 would pass for "not given";
        // beyond 2^62 bytes a device could not be counted with its k or m.
        if (!vaskel_tool::whole_number(args[5], &size_per_split) || size_per_split < 0 ||
            size_per_split > (int64_t(1) << 62))
            usage("Bad size_per_split: 0 to 2^62 bytes");
    }

    // The parameters alone, before any size is known: the rule every engine
    // meets, in the words of these arguments.
    if (const auto why = vaskel_tool::why_not_encodable(p.k, p.m, p.w, packetsize, 0))
        vaskel_tool::raise_failure("Unable to encode: %s", why->c_str());
    p.packetsize = static_cast<int>(packetsize);
    p.size_per_split = size_per_split < 0 ? -1 : roundUpToNearest(size_per_split, p.w * p.packetsize);
    return p;
}
