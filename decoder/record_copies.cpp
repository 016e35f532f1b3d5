#include "record_copies.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>

#include "encodable.h"
#include "fail.h"
#include "regular_file.h"

using vaskel_tool::kChecksumLimit;
using vaskel_tool::kMetadataLimit;
using vaskel_tool::Metadata;

// Room to spare over two copies of a few short lines and of 9 bytes per
// block of every piece, but at least 16 MiB, in case the metadata file is
// the one that is wrong; without a geometry, 1 GiB. A larger one is not read.
size_t checksum_limit(const Metadata *g)
{
    if (g == nullptr) return kChecksumLimit;
    const int64_t blocks = vaskel_tool::block_count(g->size_per_split, vaskel_tool::kChecksumBlock);
    const double bytes = 2.0 * (double(int64_t(g->k) + g->m) * (double(blocks) * 9 + 32) + 4 * double(kMetadataLimit));
    return std::clamp(bytes, double(16 << 20), double(kChecksumLimit));
}

namespace {

// Why the values cannot be what the encoder wrote; empty when they can.
std::string metadata_fault(const Metadata &g)
{
    char why[512];
    auto say = [&why](const char *format, auto... values) {
        std::snprintf(why, sizeof why, format, values...);
        return std::string(why);
    };
    // The encoder's own rule, before any product of the values is formed.
    if (const auto why_not = vaskel_tool::why_not_encodable(g.k, g.m, g.w, g.packetsize, g.size_per_split))
        return say("no encode of k %d, m %d, w %d, packetsize %d can have written it: %s", g.k, g.m, g.w,
                   g.packetsize, why_not->c_str());
    if (g.size_per_split > INT64_MAX / g.k || g.data_bytes != g.k * g.size_per_split)
        return say("line 3 gives %" PRId64 " data bytes, but k * bytes per device is %" PRId64, g.data_bytes,
                   g.size_per_split > INT64_MAX / g.k ? INT64_MAX : g.k * g.size_per_split);
    if (g.data_size < 0 || g.data_size > g.data_bytes)
        return say("the data size (%" PRId64 ") must be 0 to %" PRId64, g.data_size, g.data_bytes);
    return "";
}

// Parses and checks a metadata text; the reason it cannot be used otherwise.
std::string metadata_problem(const std::string &text, const std::string &argument, Metadata &g)
{
    std::string error;
    if (!vaskel_tool::parse_metadata(text, g, error)) return error;
    error = metadata_fault(g);
    if (!error.empty()) return error;
    if (vaskel_tool::last_component(g.argument) != vaskel_tool::last_component(argument))
        return "it describes " + g.argument + ", not " + argument;
    return "";
}

}  // namespace

RecordCopy read_copy(const vaskel_tool::CodingFiles &files, const std::string &argument,
                     const vaskel_tool::InterruptedRun &interrupted, bool others)
{
    RecordCopy c;
    // A failing disk of a spread costs its copies, not the run.
    auto read = [&](const std::string &path, size_t limit, std::string &text, const char *what, std::string &why,
                    bool &unreadable) {
        try {
            return vaskel_tool::read_regular_file(interrupted.source(path), limit, text, what);
        } catch (const vaskel_tool::Failure &failure) {
            if (!others) throw;
            unreadable = true;
            why = std::string("it cannot be read: ") + failure.what();
            text.clear();
            return false;
        }
    };
    c.meta_found = read(files.metadata_file(), kMetadataLimit, c.meta_text, "metadata file", c.meta_why, c.meta_unreadable);
    if (c.meta_found) c.meta_why = metadata_problem(c.meta_text, argument, c.meta);
    if (read(files.checksum_file(), checksum_limit(c.meta_usable() ? &c.meta : nullptr), c.sums_text, "checksum file",
             c.sums_why, c.sums_unreadable)) {
        std::string error;
        if (!vaskel_tool::parse_checksums(c.sums_text, c.sums, error))
            c.sums_why = "it is damaged: " + error;
        else if (!(error = metadata_problem(c.sums.metadata, argument, c.copy)).empty())
            c.sums_why = "its copy of the metadata cannot be used: " + error;
        else
            c.sums_why.clear();
    }
    return c;
}
