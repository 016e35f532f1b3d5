#include "arguments.h"

#include <cstring>
#include <string>
#include <vector>

#include "command_line.h"
#include "fail.h"

namespace {

constexpr char kSynopsis[] = "vaskelDecoder [--verify] filename [engine]";

const vaskel_tool::ToolText kText = {
    "vaskelDecoder", kSynopsis,
    "Checks the pieces that vaskelEncoder wrote for filename into Coding/,\n"
    "rebuilds up to m pieces (or blocks of pieces) that are missing, of the\n"
    "wrong size or damaged, writes them back, and writes the original file as\n"
    "Coding/<name>_decoded<.ext>. Nothing is renamed into place until all of\n"
    "it is whole.\n"
    "\n"
    "  filename   the argument vaskelEncoder was given; its pieces are read from\n"
    "             Coding/ here, or from Coding/ beside filename when only that\n"
    "             holds them\n"
    "  engine     gm, sm or sssm (the GPU engines, on the CPU device where no GPU\n"
    "             answers) or cpu (the CPU engine); the machine's best when absent\n"
    "  --verify   check everything, write nothing; exit status 0 intact,\n"
    "             2 damaged but repairable, 1 beyond repair\n"
    "  --help     print this text;  --version  print the version\n"
    "\n"
    "Standard error names the device and engine and every piece lost or\n"
    "repaired; the report goes to standard output. VASKEL_VERBOSE=1 lets the\n"
    "library explain itself on standard error. See vaskelDecoder(1).\n"};

[[noreturn]] void usage(const char *message) { vaskel_tool::usage(kSynopsis, message); }

}  // namespace

DecoderArguments parse_arguments(int argc, char **argv)
{
    vaskel_tool::answer_help_or_version(argc, argv, kText);
    DecoderArguments a;
    std::vector<const char *> positional;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--verify") != 0) {
            positional.push_back(argv[i]);
            continue;
        }
        if (a.verify) usage("--verify is given twice");
        if (!positional.empty()) usage("--verify goes before filename");
        a.verify = true;
    }
    if (positional.empty()) usage(nullptr);
    if (positional.size() > 2) {
        const std::string why = std::string("Too many arguments: \"") + positional[2] + "\" after the engine";
        usage(why.c_str());
    }
    a.filename = positional[0];
    // The encoder takes a leading '-' as a size and writes nothing, so no
    // object has such a name: this is an option the decoder does not know.
    if (a.filename[0] == '-') {
        const std::string why = "Unknown option: " + a.filename;
        usage(why.c_str());
    }
    if (positional.size() == 2) {
        a.engine = positional[1];
        if (a.engine != "gm" && a.engine != "sm" && a.engine != "sssm" && a.engine != "cpu")
            usage("Bad engine: gm, sm, sssm or cpu");
    }
    return a;
}
