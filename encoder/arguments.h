// The command line of vaskelEncoder and the coding parameters it gives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Where the bytes to code come from.
enum class Source {
    file,            // the file filename names
    synthetic,       // -SIZE: SIZE zero bytes, nothing written
    standard_input,  // "-": spooled, then coded as a file named --name
};

struct Parameters {
    // --coding-dir, or the --spread list (piece i goes to the (i mod n)th),
    // else "Coding".
    std::vector<std::string> directories;
    // The object's argument, as the metadata file records it: argument 1 as
    // given (a path, or '-' and a size), or --name for standard input.
    const char *filename;
    Source source = Source::file;
    int k, m, w, packetsize;  // w and packetsize after adjustment
    int64_t size_per_split;  // bytes per device, a whole number of stripes; -1 when not given
    const char *w_text;      // argument 4 as typed, "" when absent
};

// The usage line after "usage: ".
constexpr char kSynopsis[] = "vaskelEncoder filename k m [w packetsize size_per_split]";
// The options the encoder knows, for the nearest to an unknown one.
extern const std::vector<std::string> kOptions;

// The usage line, then the message between empty lines when there is one;
// exits with status 1.
[[noreturn]] void usage(const char *message);

// value itself when it is a multiple of multiple, else the next multiple above.
int64_t roundUpToNearest(int64_t value, int multiple);

// Reads a decimal integer that is the whole text (a sign and digits, nothing
// else). False when it is not one or does not fit 32 bits.
bool read_int(const char *text, int *value);

// Reads, checks and adjusts the arguments; ends the process on the first that
// is refused, before anything is opened.
Parameters parse_arguments(int argc, char **argv);
