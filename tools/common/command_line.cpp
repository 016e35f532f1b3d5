/*
 * Reads the arguments the tools have in common. Help and version requests are answered first and
 * end the process. After that a tool offers each argv position to DirectoryOptions::take, which
 * goes through option_with_value, and directories() later checks and splits what was stored. The
 * two strings are the shared state, and an empty one means the option was not given. Bad input
 * ends the process in usage().
 */
#include "command_line.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fail.h"

namespace vaskel_tool {

namespace {

// Both formats must hold exactly two %s. The flush comes before the exit status is chosen, since a
// full disk may show only when the buffer is written out.
[[noreturn]] void print_and_exit(const char *format, const char *a, const char *b)
{
    std::printf(format, a, b);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "Unable to write to standard output: %s\n", std::strerror(errno));
        std::exit(1);
    }
    std::exit(0);
}

}  // namespace

void answer_help_or_version(int argc, char **argv, const ToolText &tool)
{
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) print_and_exit("usage: %s\n\n%s", tool.synopsis, tool.description);
        if (std::strcmp(argv[i], "--version") == 0) print_and_exit("%s (vaskel) %s\n", tool.name, VASKEL_VERSION);
    }
}

bool option_with_value(int argc, char **argv, int &i, const char *name, const char *synopsis, std::string &value)
{
    const std::string option = std::string("--") + name;
    const char *text = argv[i];
    const char *given = nullptr;
    int last = i;
    if (option == text) {
        if (i + 1 >= argc) usage(synopsis, (option + " needs a value").c_str());
        given = argv[++last];
    } else if (std::strncmp(text, option.c_str(), option.size()) == 0 && text[option.size()] == '=') {
        // Skips the name and the '='. For "--spread=a,b" the option is 8 characters long, so the
        // value starts at index 9.
        given = text + option.size() + 1;
    } else {
        return false;
    }
    if (*given == '\0') usage(synopsis, (option + " needs a value that is not empty").c_str());
    // An empty `value` stands for "not given yet", which is why an empty argument has to be
    // refused first.
    if (!value.empty()) usage(synopsis, (option + " is given twice").c_str());
    value = given;
    i = last;
    return true;
}

bool DirectoryOptions::take(int argc, char **argv, int &i, const char *synopsis)
{
    return option_with_value(argc, argv, i, "coding-dir", synopsis, coding_dir) ||
           option_with_value(argc, argv, i, "spread", synopsis, spread);
}

std::vector<std::string> DirectoryOptions::directories(const char *synopsis) const
{
    if (!coding_dir.empty() && !spread.empty()) usage(synopsis, "--coding-dir and --spread exclude each other");
    // Without trailing slashes, so that paths in messages read "disk/clip_k1".
    auto trimmed = [](std::string name) {
        while (name.size() > 1 && name.back() == '/') name.pop_back();
        return name;
    };
    if (!coding_dir.empty()) return {trimmed(coding_dir)};
    std::vector<std::string> list;
    if (spread.empty()) return list;
    for (size_t start = 0;;) {
        const size_t comma = spread.find(',', start);
        // For "a,b/" the first round takes "a" and the second starts at 2 with comma at npos. The
        // length npos - 2 is then larger than the rest, and substr stops at the end, giving "b/"
        // and, trimmed, "b".
        const std::string name = trimmed(spread.substr(start, comma - start));
        if (name.empty()) usage(synopsis, "--spread lists a directory with no name: DIR,DIR,... without spaces");
        for (const std::string &other : list)
            if (other == name) usage(synopsis, ("--spread lists " + name + " twice").c_str());
        list.push_back(name);
        if (comma == std::string::npos) return list;
        start = comma + 1;
    }
}

bool whole_number(const char *text, int64_t *value)
{
    // strtoll alone would skip leading space and stop at the first stray
    // character, so "4x" would read as 4.
    const char *digits = text + (text[0] == '-' || text[0] == '+');
    if (*digits < '0' || *digits > '9') return false;
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // refuse a good number.
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    if (*end != '\0' || errno == ERANGE) return false;
    *value = v;
    return true;
}

}  // namespace vaskel_tool
