// What the tools' command lines share: --help, --version, and numbers that
// are read whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vaskel_tool {

struct ToolText {
    const char *name;         // the program, e.g. "vaskelEncoder"
    const char *synopsis;     // the usage line after "usage: "
    const char *description;  // what --help prints after the usage lines
    // The usage lines --help prints after the first, each with every
    // option: the first, the one every refusal prints, names few.
    const char *full_usage = "";
};

// When any argument before a "--" is -h, --help or --version, prints the
// usage lines and the description, or the version, on standard output and
// exits with status 0 (1 when standard output cannot take it). Otherwise
// returns: none is a value any argument could take.
void answer_help_or_version(int argc, char **argv, const ToolText &tool);

// Whether argv[i] is the option --`name` with its value, as "--name VALUE" or
// "--name=VALUE": then sets `value`, moves i to the option's last argument
// and returns true. An option without a value, an empty one or one given
// twice (`value` already set) is refused with the usage line and the reason.
bool option_with_value(int argc, char **argv, int &i, const char *name, const char *synopsis, std::string &value);

// --coding-dir DIR or --spread DIR,DIR,...: the directories of an object.
struct DirectoryOptions {
    std::string coding_dir, spread;  // as given, empty when not

    // Whether argv[i] is one of the two (see option_with_value).
    bool take(int argc, char **argv, int &i, const char *synopsis);
    // The directories in the order given, or empty when neither option was.
    // Refused with the usage line and the reason: both options, an empty
    // name in the list, a directory listed twice.
    std::vector<std::string> directories(const char *synopsis) const;
};

// An argument that starts with "--" and is none of the tool's options
// (`known`, each with its dashes): refused with the usage line, naming it
// and the nearest known option.
[[noreturn]] void unknown_option(const char *synopsis, const std::string &argument,
                                 const std::vector<std::string> &known);

// The known option nearest to `argument` in edits, when it is near enough
// to be a slip of the keyboard; empty when none is.
std::string nearest_option(const std::string &argument, const std::vector<std::string> &known);

// `text` in double quotes, for messages that name the value refused.
std::string quoted(const std::string &text);

// A decimal integer that is the whole text: an optional sign and digits,
// nothing before or after them. False when the text is anything else or the
// number does not fit 64 bits.
bool whole_number(const char *text, int64_t *value);

}  // namespace vaskel_tool
