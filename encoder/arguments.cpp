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

const std::vector<std::string> kOptions = {"--coding-dir", "--spread", "--input", "--name", "--help", "--version"};

namespace {

// A refused number: the parameter, the argument as given and what it must
// be, e.g. Bad m: "a.bin" is not a number of 1 or more.
[[noreturn]] void bad(const char *parameter, const char *text, const char *range)
{
    usage(("Bad " + std::string(parameter) + ": " + vaskel_tool::quoted(text) + " is not a number of " + range).c_str());
}

int read_positive(const char *text, const char *parameter)
{
    int value = 0;
    int64_t wide = 0;
    if (!read_int(text, &value) || value <= 0)
        bad(parameter, text, vaskel_tool::whole_number(text, &wide) && wide > INT_MAX ? "1 to 2147483647" : "1 or more");
    return value;
}

}  // namespace

Parameters parse_arguments(int argc, char **argv)
{
    Parameters p;
    struct Positional {
        const char *text;
        bool after_dashes;  // given after "--": a file name, never a size
    };
    std::vector<Positional> args;
    bool options = true;
    vaskel_tool::DirectoryOptions places;
    std::string input, name;
    for (int i = 1; i < argc; ++i) {
        if (!options) {
            args.push_back({argv[i], true});
        } else if (std::strcmp(argv[i], "--") == 0) {
            options = false;
        } else if (places.take(argc, argv, i, kSynopsis) ||
                   vaskel_tool::option_with_value(argc, argv, i, "input", kSynopsis, input) ||
                   vaskel_tool::option_with_value(argc, argv, i, "name", kSynopsis, name)) {
        } else if (std::strncmp(argv[i], "--", 2) == 0) {
            vaskel_tool::unknown_option(kSynopsis, argv[i], kOptions);
        } else {
            args.push_back({argv[i], false});
        }
    }
    p.directories = places.directories(kSynopsis);
    if (p.directories.empty()) p.directories = {vaskel_tool::kCodingDirectory};
    // --input stands for argument 1, and is always a file (or "-").
    if (!input.empty()) args.insert(args.begin(), Positional{argv[0], true});
    static const char *const kMissing[] = {"Missing filename, k and m", "Missing k and m", "Missing m"};
    if (args.size() < 3) usage(kMissing[args.size()]);
    if (args.size() > 6) {
        const std::string why = std::string("Too many arguments: \"") + args[6].text + "\" after size_per_split";
        usage(why.c_str());
    }
    // Argument 1, or --input, which is always a file (or "-").
    static std::string argument;  // what p.filename points at, for the run
    argument = input.empty() ? args[0].text : input;
    const bool literal = !input.empty() || args[0].after_dashes;
    if (argument == "-")
        p.source = Source::standard_input;
    else if (argument[0] == '-' && !literal)
        p.source = Source::synthetic;
    if (p.source == Source::standard_input) {
        if (name.empty())
            usage("- reads standard input: name the object with --name NAME, the name vaskelDecoder is given");
        if (name[0] == '-')
            usage(("--name " + name + ": a name may not start with '-', which the tools read as an option or a size")
                      .c_str());
        const std::string leaf = name.substr(name.find_last_of('/') + 1);
        if (leaf.empty() || leaf == "." || leaf == "..")
            usage(("--name " + name + ": the pieces are named after its last component, which it lacks").c_str());
        argument = name;
    } else if (!name.empty()) {
        usage("--name names what standard input holds (filename -); a file is named by itself");
    }
    p.filename = argument.c_str();
    p.k = read_positive(args[1].text, "k");
    p.m = read_positive(args[2].text, "m");

    // With no w given the run starts from 8, raised like a given one.
    p.w = 8;
    p.w_text = "";
    if (args.size() > 3) {
        p.w_text = args[3].text;
        if (!read_int(args[3].text, &p.w) || p.w < 1 || p.w > 32) bad("w", args[3].text, "1 to 32");
    }
    // Raised to the smallest field that holds the k + m points.
    p.w = int(vaskel::cauchy_w(p.k, p.m, p.w));

    int64_t packetsize = 256;
    if (args.size() > 4) packetsize = roundUpToNearest(read_positive(args[4].text, "packetsize"), 8);

    int64_t size_per_split = -1;
    if (args.size() > 5) {
        // A negative size has no meaning, and -1 would pass for "not given";
        // beyond 2^62 bytes a device could not be counted with its k or m.
        if (!vaskel_tool::whole_number(args[5].text, &size_per_split) || size_per_split < 0 ||
            size_per_split > (int64_t(1) << 62))
            bad("size_per_split", args[5].text, "0 to 2^62 bytes");
    }

    // The parameters alone, before any size is known: the rule every engine
    // meets, in the words of these arguments.
    if (const auto why = vaskel_tool::why_not_encodable(p.k, p.m, p.w, packetsize, 0))
        vaskel_tool::raise_failure("Unable to encode: %s", why->c_str());
    p.packetsize = static_cast<int>(packetsize);
    p.size_per_split = size_per_split < 0 ? -1 : roundUpToNearest(size_per_split, p.w * p.packetsize);
    return p;
}
