#include "arguments.h"

#include <cstring>
#include <vector>

#include "fail.h"

namespace {

[[noreturn]] void usage(const char *message)
{
    vaskel_tool::usage("vaskelDecoder [--verify] filename [engine]", message);
}

}  // namespace

DecoderArguments parse_arguments(int argc, char **argv)
{
    DecoderArguments a;
    std::vector<const char *> positional;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--verify") == 0 && positional.empty() && !a.verify)
            a.verify = true;
        else
            positional.push_back(argv[i]);
    }
    if (positional.empty() || positional.size() > 2) usage(nullptr);
    a.filename = positional[0];
    if (positional.size() == 2) {
        a.engine = positional[1];
        if (a.engine != "gm" && a.engine != "sm" && a.engine != "sssm" && a.engine != "cpu")
            usage("Bad engine: gm, sm, sssm or cpu");
    }
    return a;
}
