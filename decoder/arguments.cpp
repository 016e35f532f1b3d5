/*
 * Sorts argv into a DecoderArguments, or ends the process with a usage message. Help and version
 * requests are dealt with first; then one loop splits the line into flags, directory options, the
 * output value and positionals. What depends on the whole line waits until the loop is over: the
 * directory list, the number of positionals, and options that exclude each other.
 */
#include "arguments.h"

#include <cstring>
#include <string>
#include <vector>

#include "coding_engine.h"
#include "command_line.h"
#include "fail.h"

namespace {

// Handed to each helper that may refuse the command line, so that their messages share one
// synopsis; the longer forms stand at the end of kText.
constexpr char kSynopsis[] = "vaskelDecoder [--verify] filename [engine]";

// Filled by position, so the order of the strings matters. The text is kept by hand: an option
// added to the loop in parse_arguments has to be described here as well.
const vaskel_tool::ToolText kText = {
    "vaskelDecoder", kSynopsis,
    "Checks the pieces that vaskelEncoder wrote for filename, rebuilds up to m\n"
    "pieces (or blocks of pieces) that are missing, of the wrong size or\n"
    "damaged, writes them back, and writes the original file, by default as\n"
    "Coding/<name>_decoded<.ext>. Nothing is renamed into place until all of\n"
    "it is whole.\n"
    "\n"
    "  filename           the argument vaskelEncoder was given; its pieces are\n"
    "                     read from Coding/ here, or from Coding/ beside filename\n"
    "                     when only that holds them\n"
    "  engine             gm, sm or sssm (the GPU engines, on the CPU device where\n"
    "                     no GPU answers) or cpu (the CPU engine); the machine's\n"
    "                     best when absent\n"
    "  --coding-dir DIR   read and repair the pieces in DIR, the directory given\n"
    "                     to vaskelEncoder\n"
    "  --spread DIR,DIR,...  the directories given to vaskelEncoder: pieces are\n"
    "                     found in any of them; a missing one's count as lost\n"
    "                     and are rebuilt into it once it is back\n"
    "  --output FILE      write the original file as FILE (a temporary beside it\n"
    "                     is renamed into place); - writes it to standard output\n"
    "                     once every block is checked, the report then going to\n"
    "                     standard error\n"
    "  --verify           check everything, write nothing; exit status 0 intact,\n"
    "                     2 damaged but repairable, 1 beyond repair, 3 intact\n"
    "                     but stale: filename was modified since it was encoded,\n"
    "                     so the pieces hold its old bytes (encode it again)\n"
    "  --any-path         decode an object that was encoded from a file of the\n"
    "                     same name at another path (refused without it)\n"
    "  -h, --help         print this text;  --version  print the version\n"
    "\n"
    "Options may come anywhere; after \"--\" none is read. Standard error names\n"
    "the device and engine and every piece lost or repaired; the report goes to\n"
    "standard output. VASKEL_VERBOSE=1 lets the library explain itself on\n"
    "standard error. See vaskelDecoder(1).\n",
    "       vaskelDecoder [--coding-dir DIR | --spread DIR,DIR,...]\n"
    "                     [--output FILE | -] [--any-path] [--] filename [engine]\n"
    "       vaskelDecoder --verify [--coding-dir DIR | --spread DIR,DIR,...]\n"
    "                     [--any-path] [--] filename [engine]\n"
    "       vaskelDecoder -h | --help | --version\n"};

// Only passed to unknown_option. A name added here is not thereby accepted: the loop does the
// parsing.
const std::vector<std::string> kOptions = {"--verify", "--any-path", "--coding-dir", "--spread",
                                           "--output", "--help",     "--version"};

// The checks in parse_arguments rely on this not returning: positional[0] is read right after the
// test for an empty list, with no else.
[[noreturn]] void usage(const char *message) { vaskel_tool::usage(kSynopsis, message); }

}  // namespace

// For example, "--verify f.bin cpu" leaves positional as {"f.bin", "cpu"}, which gives verify
// true, filename f.bin and engine cpu.
DecoderArguments parse_arguments(int argc, char **argv)
{
    // Has to come before the loop, which has no case for --help or --version.
    vaskel_tool::answer_help_or_version(argc, argv, kText);
    DecoderArguments a;
    std::vector<const char *> positional;
    // Turns false at the first "--" and stays so: in "-- -x" the filename is "-x".
    bool options = true;
    vaskel_tool::DirectoryOptions places;
    for (int i = 1; i < argc; ++i) {
        if (!options) {
            positional.push_back(argv[i]);
        } else if (std::strcmp(argv[i], "--") == 0) {
            options = false;
        } else if (std::strcmp(argv[i], "--verify") == 0) {
            if (a.verify) usage("--verify is given twice");
            a.verify = true;
        } else if (std::strcmp(argv[i], "--any-path") == 0) {
            a.any_path = true;
        } else if (!places.take(argc, argv, i, kSynopsis) &&
                   !vaskel_tool::option_with_value(argc, argv, i, "output", kSynopsis, a.output)) {
            // The encoder takes a leading '-' as a size and writes nothing,
            // so no object has such a name: this is an option the decoder
            // does not know.
            if (argv[i][0] == '-') vaskel_tool::unknown_option(kSynopsis, argv[i], kOptions);
            positional.push_back(argv[i]);
        }
    }
    // Asked for after the loop, since a directory option may follow the filename.
    a.directories = places.directories(kSynopsis);
    if (positional.empty()) usage("Missing filename: the argument vaskelEncoder was given");
    // With "a b c" the message names "c", the first argument too many.
    if (positional.size() > 2) {
        const std::string why = std::string("Too many arguments: \"") + positional[2] + "\" after the engine";
        usage(why.c_str());
    }
    // An empty output means that the option was absent; "-" is not empty, so standard output is
    // refused here too.
    if (a.verify && !a.output.empty()) usage("--verify writes nothing: it takes no --output");
    a.filename = positional[0];
    // Differs from the test above: here an argument was given but is "", as a quoted unset shell
    // variable yields.
    if (a.filename.empty()) usage("Missing filename: it is empty");
    // With one positional the engine stays empty and is not checked.
    if (positional.size() == 2) {
        a.engine = positional[1];
        if (!vaskel_tool::is_engine_name(a.engine))
            usage(("Bad engine: " + vaskel_tool::quoted(a.engine) + " is not " + vaskel_tool::engine_choices()).c_str());
    }
    return a;
}
