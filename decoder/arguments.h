// The decoder's command line: vaskelDecoder [--verify] [--coding-dir DIR]
// [--output FILE] filename [engine], options anywhere.
#pragma once

#include <string>
#include <vector>

struct DecoderArguments {
    std::string filename;  // argument 1 of the encode that made the object
    std::string engine;    // gm, sm, sssm, cpu, or empty: the best the machine has
    bool verify = false;   // check everything, write nothing
    // --coding-dir, or the --spread list, or empty: Coding/ here, else beside
    // filename.
    std::vector<std::string> directories;
    std::string output;      // --output: a path or "-"; empty for <base>_decoded<ext> in the Coding directory
    bool any_path = false;   // --any-path: an object recorded from another path than filename is decoded too
};

// Ends the process with the usage text on a command line it cannot take.
DecoderArguments parse_arguments(int argc, char **argv);
