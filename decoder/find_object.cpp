/*
 * Searches one or more directories for an object's metadata file, checksum file or commit record,
 * and returns the directories to read it from or throws a failure that names each place tried.
 * Each directory is tried through object_in, which asks holds_object under one or two namings. The
 * reasons come from why_not_here, called only for directories where that search came up empty.
 * Nothing here reads the files' contents or takes a lock.
 */
#include "find_object.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "fail.h"
#include "object_output.h"

using vaskel_tool::CodingFiles;
using vaskel_tool::raise_failure;

bool holds_object(const CodingFiles &files)
{
    struct stat st;
    // lstat does not follow links, so a metadata file that is a dangling symlink still counts as
    // found, and the later open reports the real trouble.
    if (lstat(files.metadata_file().c_str(), &st) == 0 || lstat(files.checksum_file().c_str(), &st) == 0) return true;
    const vaskel_tool::DirectoryFd directory(files.directory(), true);
    return directory.open() &&
           fstatat(directory.fd(), (vaskel_tool::work_leaf(directory.fd()) + "/" + files.record_leaf()).c_str(), &st,
                   AT_SYMLINK_NOFOLLOW) == 0;
}

namespace {

// The object's files in `directory`, under the names of today or of before.
std::optional<CodingFiles> object_in(const std::string &directory, const std::string &argument)
{
    const CodingFiles files(directory, argument);
    if (holds_object(files)) return files;
    // Today's names win when both sets exist; the old ones are tried only for arguments that the
    // two namings treat differently.
    if (vaskel_tool::naming_differs(argument)) {
        const CodingFiles before(directory, argument, vaskel_tool::Naming::empty_dotfile_base);
        if (holds_object(before)) return before;
    }
    return std::nullopt;
}

// Why `directory` does not hold the object, for the message that says where
// the decoder looked.
std::string why_not_here(const std::string &directory, const CodingFiles &files)
{
    // Does not return when another run holds the object's lock: the busy message replaces the
    // whole "Looked in" text.
    if (vaskel_tool::object_busy(files)) vaskel_tool::raise_failure("%s", vaskel_tool::busy_message(files.lock_file()).c_str());
    struct stat st;
    if (stat(directory.c_str(), &st) != 0)
        return errno == ENOENT ? "there is no such directory" : std::string("it cannot be examined: ") + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return "it is not a directory";
    return "it holds no object named " + files.base() + ": neither " + files.base() + "_meta.txt nor " +
           files.base() + "_checksums.txt";
}

}  // namespace

vaskel_tool::ObjectPlaces find_object(const std::string &argument, const std::vector<std::string> &directories)
{
    if (directories.size() > 1) {
        const vaskel_tool::ObjectPlaces places(directories, argument);
        std::string looked;
        for (size_t d = 0; d < places.size(); ++d) {
            // One directory that holds the object is enough: all those given are returned, so the
            // caller can count the pieces of the others as lost.
            if (object_in(places[d].directory(), argument)) return places;
            looked += (d == 0 ? "" : ", ") + places[d].directory() + " (" + why_not_here(places[d].directory(), places[d]) + ")";
        }
        raise_failure("Unable to open the metadata file %s: %s\nLooked in %s.", places[0].metadata_file().c_str(),
                      std::strerror(ENOENT), looked.c_str());
    }
    const std::string here = directories.empty() ? std::string(vaskel_tool::kCodingDirectory) : directories[0];
    if (const auto found = object_in(here, argument)) return vaskel_tool::ObjectPlaces(*found);
    const CodingFiles files(here, argument);
    const std::string missing = "Unable to open the metadata file " + files.metadata_file() + ": " + std::strerror(ENOENT);
    // A directory given by the user is the only one searched; the fallback beside the file is for
    // the default alone.
    if (!directories.empty())
        raise_failure("%s\nLooked in %s (%s).", missing.c_str(), here.c_str(), why_not_here(here, files).c_str());

    const size_t slash = argument.rfind('/');
    // For "data/a.bin" this is "data/" followed by the default directory; an argument without a
    // slash leaves it empty, as that place was just searched.
    const std::string beside = slash == std::string::npos ? "" : argument.substr(0, slash + 1) + here;
    if (!beside.empty())
        if (const auto found = object_in(beside, argument)) {
            // Goes to standard error because standard output may carry the restored file.
            std::fprintf(stderr, "vaskelDecoder: reading %s, beside %s: %s/ here holds no such object\n",
                         beside.c_str(), argument.c_str(), here.c_str());
            return vaskel_tool::ObjectPlaces(*found);
        }
    // Asked only after both places failed, so a lock held here does not hide an object found
    // beside the file.
    std::string looked = "Looked in " + here + "/ under " + vaskel_tool::working_directory() + " (" +
                         why_not_here(here, files) + ")";
    if (!beside.empty()) looked += " and in " + beside + " (" + why_not_here(beside, CodingFiles(beside, argument)) + ")";
    raise_failure("%s\n%s. Run vaskelDecoder where vaskelEncoder ran, or name the directory with --coding-dir DIR.",
                  missing.c_str(), looked.c_str());
}

