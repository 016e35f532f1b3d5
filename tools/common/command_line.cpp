/*
 * Answers help and version requests, reads options with values, turns directory options into a
 * list, and explains unknown options. Its functions walk argv by an index that the caller owns and
 * that moves on only when an option was taken. Refusals go through usage(), which has to end the
 * program, because the code after such a call relies on the check having passed. An empty string
 * stands for "not given" throughout, which is why empty values are refused.
 */
#include "command_line.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fail.h"

namespace vaskel_tool {

namespace {

[[noreturn]] void print_and_exit(const char *format, const char *a, const char *b, const char *c = "")
{
    std::printf(format, a, b, c);
    // Output is buffered, so a full disk or closed pipe may show only at the flush. Checking here
    // lets the exit status tell a script that the text did not arrive.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "Unable to write to standard output: %s\n", std::strerror(errno));
        std::exit(1);
    }
    std::exit(0);
}

}  // namespace

void answer_help_or_version(int argc, char **argv, const ToolText &tool)
{
    // The scan covers all arguments up to "--" and the first match wins, so help is answered even
    // when other arguments are wrong.
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) print_and_exit("usage: %s\n%s\n%s", tool.synopsis, tool.full_usage, tool.description);
        if (std::strcmp(argv[i], "--version") == 0) print_and_exit("%s (vaskel) %s\n", tool.name, VASKEL_VERSION);
    }
}

bool option_with_value(int argc, char **argv, int &i, const char *name, const char *synopsis, std::string &value)
{
    const std::string option = std::string("--") + name;
    const char *text = argv[i];
    const char *given = nullptr;
    // The index moves in a local copy first, so i is untouched when this is not the option.
    int last = i;
    if (option == text) {
        if (i + 1 >= argc) usage(synopsis, (option + " needs a value").c_str());
        given = argv[++last];
    } else if (std::strncmp(text, option.c_str(), option.size()) == 0 && text[option.size()] == '=') {
        // The '=' must follow the name directly, so "--spreads=x" is not taken for --spread. In
        // "--spread=a,b" the name has 8 characters and the value starts at 9.
        given = text + option.size() + 1;
    } else {
        return false;
    }
    if (*given == '\0') usage(synopsis, (option + " needs a value that is not empty").c_str());
    // A value already set is the only trace of an earlier use, so the caller must pass it in empty
    // the first time.
    if (!value.empty()) usage(synopsis, (option + " is given twice").c_str());
    value = given;
    // For "--spread a" this is the index of "a", for "--spread=a" it stays; either way the
    // caller's next step reaches a fresh argument.
    i = last;
    return true;
}

bool DirectoryOptions::take(int argc, char **argv, int &i, const char *synopsis)
{
    // Once the first call takes the option, || skips the second, which would otherwise look at the
    // argument i has moved to.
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
    // Trimming keeps a lone "/", so the root directory does not turn into an empty name.
    if (!coding_dir.empty()) return {trimmed(coding_dir)};
    std::vector<std::string> list;
    if (spread.empty()) return list;
    for (size_t start = 0;;) {
        const size_t comma = spread.find(',', start);
        // Without another comma the count runs past the end and substr takes the rest. "a,,b" and
        // "a," both produce an empty name, refused on the next line.
        const std::string name = trimmed(spread.substr(start, comma - start));
        if (name.empty()) usage(synopsis, "--spread lists a directory with no name: DIR,DIR,... without spaces");
        // Compares trimmed text only: "disk" and "disk/" are equal here, "./disk" is a different
        // name.
        for (const std::string &other : list)
            if (other == name) usage(synopsis, ("--spread lists " + name + " twice").c_str());
        list.push_back(name);
        if (comma == std::string::npos) return list;
        start = comma + 1;
    }
}

std::string nearest_option(const std::string &argument, const std::vector<std::string> &known)
{
    // Edit distance, with "--name=VALUE" compared by its name.
    const std::string name = argument.substr(0, argument.find('='));
    std::string best;
    size_t best_distance = std::string::npos;
    for (const std::string &option : known) {
        // One row of the edit distance table is enough: row[j] is the cost of turning the letters
        // of name read so far into the first j of option. At first that is j insertions.
        std::vector<size_t> row(option.size() + 1);
        for (size_t j = 0; j <= option.size(); ++j) row[j] = j;
        for (size_t i = 1; i <= name.size(); ++i) {
            // Keeps the value up and to the left, which the write to row[0] is about to destroy.
            size_t diagonal = row[0];
            row[0] = i;
            for (size_t j = 1; j <= option.size(); ++j) {
                const size_t above = row[j];
                // The three candidates are dropping a letter of name, adding one of option, and
                // replacing or keeping the letter. row[j - 1] already belongs to the new row,
                // row[j] still to the old.
                row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (name[i - 1] == option[j - 1] ? 0 : 1)});
                diagonal = above;
            }
        }
        // Strictly less, so on a tie the option listed earlier in known wins.
        if (row[option.size()] < best_distance) {
            best_distance = row[option.size()];
            best = option;
        }
    }
    // A third of the letters after the dashes, at least two: "--codingdir"
    // and "--verfy" are slips, "--force" is no --spread.
    const size_t letters = name.size() > 2 ? name.size() - 2 : 0;
    // "--codingdir" has 9 letters after the dashes, so 3 edits are allowed, and it is 1 away from
    // "--coding-dir".
    if (best_distance <= std::max<size_t>(2, letters / 3)) return best;
    // Or an option with more words to it, "--output-file" for --output, or
    // the start of one, "--cod" for --coding-dir.
    for (const std::string &option : known)
        if (letters >= 2 && (name.rfind(option + "-", 0) == 0 || option.rfind(name, 0) == 0)) return option;
    return "";
}

void unknown_option(const char *synopsis, const std::string &argument, const std::vector<std::string> &known)
{
    const std::string nearest = nearest_option(argument, known);
    std::string why = "Unknown option: " + argument;
    if (!nearest.empty()) {
        why += " (did you mean " + nearest + "?)";
    } else {
        // With no near option, the user gets the full list instead of a misleading guess.
        why += " (the options are";
        for (size_t i = 0; i < known.size(); ++i) why += (i == 0 ? " " : ", ") + known[i];
        why += "; after \"--\" an argument is never an option)";
    }
    usage(synopsis, why.c_str());
}

std::string quoted(const std::string &text) { return "\"" + text + "\""; }

bool whole_number(const char *text, int64_t *value)
{
    // strtoll alone would skip leading space and stop at the first stray
    // character, so "4x" would read as 4.
    const char *digits = text + (text[0] == '-' || text[0] == '+');
    // Requiring a digit after at most one sign refuses empty text, a lone "-", "+-4" and leading
    // space before strtoll sees them.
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
