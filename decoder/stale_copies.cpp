#include "stale_copies.h"

#include <sys/stat.h>


#include "fail.h"
#include "object_source.h"

using vaskel_tool::Metadata;
using vaskel_tool::ObjectChecksums;
using vaskel_tool::raise_failure;

namespace {

// The input another directory's files name when they are another file's
// object, else empty. A whole checksum file speaks first: its lines check
// themselves, and where both record their source, the sources decide,
// whatever the argument's text (object_source.h); the metadata file, and
// line 1 as typed, only where nothing better is known.
std::string other_object(const CodedObject &object, const RecordCopy &c)
{
    std::string error;
    ObjectChecksums sums;
    Metadata meta;
    if (vaskel_tool::parse_checksums(c.sums_text, sums, error) && vaskel_tool::parse_metadata(sums.metadata, meta, error)) {
        if (!object.source.empty() && !sums.source.empty())
            return vaskel_tool::normal_path(sums.source) == vaskel_tool::normal_path(object.source) ? "" : sums.source;
        return meta.argument != object.meta.argument ? meta.argument : "";
    }
    if (c.meta_found && vaskel_tool::parse_metadata(c.meta_text, meta, error) && meta.argument != object.meta.argument)
        return meta.argument;
    return "";
}

// A copy to write anew, unless a directory holds its name: nothing is
// renamed over that, and the run says so.
void stale(CodedObject &object, size_t d, const std::string &path, const std::string &problem)
{
    struct stat st;
    const bool directory = lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    object.stale_copies.push_back({d, path, directory ? "it is a directory; it is left as it is, not written anew" : problem,
                                   !directory});
}

}  // namespace

void find_stale_copies(CodedObject &object, const std::vector<RecordCopy> &copies)
{
    // A checksum file read with a damaged line is compared as it was
    // written, which the other copies still are.
    const std::string sums_text =
        object.sums && object.sums->damaged ? vaskel_tool::format_checksums(*object.sums) : object.sums_text;
    for (size_t d = 0; d < object.places.size(); ++d) {
        const vaskel_tool::CodingFiles &files = object.places[d];
        if (!object.present[d] || files.directory() == object.files.directory()) continue;
        const RecordCopy &c = copies[d];
        // A directory that holds another file's object is no directory of
        // this one: rewriting its files, and rebuilding pieces there, would
        // destroy that object.
        const std::string other = other_object(object, c);
        if (!other.empty())
            raise_failure("%s holds the object encoded from %s, not the one in %s: it is no directory of this object. "
                          "Nothing was written. Give the directories the encoder was given.",
                          files.directory().c_str(), other.c_str(), object.files.directory().c_str());
        // Two copies that each check out, every line, and disagree: nothing
        // tells which is the object's. Compared as written today, so that a
        // copy of the first version and one damaged line count for nothing.
        if (object.sums && object.sums->line_lost.empty() && c.sums_usable() && c.sums.line_lost.empty() &&
            vaskel_tool::format_checksums(c.sums) != vaskel_tool::format_checksums(*object.sums))
            raise_failure("%s and %s are both intact but describe different objects: which is this one is unknown. "
                          "Nothing was written. Remove the one that is not (its pieces' first blocks tell, with "
                          "vaskelDecoder --verify --coding-dir).",
                          object.files.checksum_file().c_str(), files.checksum_file().c_str());
        if (!object.sums && c.meta_usable() && c.meta_text != object.meta_text)
            raise_failure("%s and %s disagree, and no intact checksum file tells which is this object's. Nothing was "
                          "written. Remove the one that is not.",
                          object.files.metadata_file().c_str(), files.metadata_file().c_str());
        if (c.meta_unreadable || !c.meta_found || c.meta_text != object.meta_text)
            stale(object, d, files.metadata_file(),
                  c.meta_unreadable ? c.meta_why
                  : c.meta_found    ? "it differs from " + object.files.metadata_file()
                                    : "it is missing");
        if (object.sums && (c.sums_unreadable || c.sums_text != sums_text))
            stale(object, d, files.checksum_file(),
                  c.sums_unreadable || c.sums_why == "it is missing" ? c.sums_why
                                                                      : "it differs from " + object.files.checksum_file());
    }
}
