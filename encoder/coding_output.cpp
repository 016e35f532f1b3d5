#include "coding_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "arguments.h"
#include "fail.h"

using vaskel_tool::fail;

void make_coding_directory(const std::string &directory)
{
    struct stat st;
    if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
        fail("Unable to create Coding directory.\n%s: %s", directory.c_str(), std::strerror(errno));
    if (stat(directory.c_str(), &st) != 0)
        fail("Unable to create Coding directory.\n%s: %s", directory.c_str(), std::strerror(errno));
    if (!S_ISDIR(st.st_mode))
        fail("Unable to create Coding directory.\n%s: %s", directory.c_str(), std::strerror(ENOTDIR));
}

void refuse_other_object(const vaskel_tool::CodingFiles &files, const std::string &argument,
                         const std::string &shown)
{
    const std::string path = files.metadata_file();
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return;
    // Line 1 is argument 1 as it was given; nothing else is needed to tell
    // whose object this is, even of a metadata file damaged further down.
    std::string recorded;
    for (int c; (c = std::fgetc(file)) != EOF && c != '\n' && recorded.size() <= 65536;) recorded += char(c);
    std::fclose(file);
    if (!recorded.empty() && recorded != argument)
        vaskel_tool::raise_failure("%s%s holds the object encoded from %s; encoding %s would overwrite it. Nothing was "
                                   "written. Encode it into a directory of its own with --coding-dir DIR (and "
                                   "give vaskelDecoder the same), or remove that object.",
                                   shown.c_str(), path.c_str(), recorded.c_str(), argument.c_str());
}

std::string metadata_text(const Parameters &p, int64_t size_per_split, int64_t data_size)
{
    vaskel_tool::Metadata meta;
    meta.argument = p.filename;
    meta.size_per_split = size_per_split;
    meta.k = p.k;
    meta.m = p.m;
    meta.w = p.w;
    meta.packetsize = p.packetsize;
    meta.data_bytes = p.k * size_per_split;
    meta.w_argument = p.w_text;
    meta.data_size = data_size;
    return vaskel_tool::format_metadata(meta);
}
