// The decoder's command line: vaskelDecoder [--verify] filename [engine].
#pragma once

#include <string>

struct DecoderArguments {
    std::string filename;  // argument 1 of the encode that made the object
    std::string engine;    // gm, sm, sssm, cpu, or empty: the best the machine has
    bool verify = false;   // check everything, write nothing
};

// Ends the process with the usage text on a command line it cannot take.
DecoderArguments parse_arguments(int argc, char **argv);
