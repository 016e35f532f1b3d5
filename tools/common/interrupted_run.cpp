/*
 * Finds what killed runs left in an object's work directories, decides for each run whether it
 * committed, and then finishes or undoes it. The constructor only reads: it opens the directories,
 * lists the object's entries in their work directories, reads the commit record, and sorts the
 * other runs' temporaries into stale_, over_ and unknown_. settle() then renames and removes
 * through the descriptors opened there; until it has run, source() tells readers which files still
 * lie under temporary names. Places are referred to by index throughout, because places_ grows
 * while the record and the links are followed.
 */
#include "regular_file.h"
#include "interrupted_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

#include "fail.h"

namespace vaskel_tool {

namespace {

constexpr size_t kRecordLimit = size_t(1) << 24;  // a few lines per file of an object

std::string absolute(const std::string &directory)
{
    return !directory.empty() && directory[0] == '/' ? directory : working_directory() + "/" + directory;
}

// The names in the directory open as `fd`, "." and ".." aside.
std::vector<std::string> names_in(int fd)
{
    std::vector<std::string> names;
    // closedir also closes the descriptor that fdopendir was given, so the listing works on a
    // duplicate and the caller keeps `fd`.
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR *dir = copy >= 0 ? fdopendir(copy) : nullptr;
    if (dir == nullptr) {
        if (copy >= 0) close(copy);
        return names;
    }
    // A duplicate shares its read position with `fd`; without the rewind, a second listing of the
    // same directory would start where the first one ended and find nothing.
    rewinddir(dir);
    while (const dirent *entry = readdir(dir)) {
        const std::string leaf = entry->d_name;
        if (leaf != "." && leaf != "..") names.push_back(leaf);
    }
    closedir(dir);
    return names;
}


std::string canonical(const std::string &path)
{
    // weakly_canonical resolves the part of a path that exists and keeps the rest as text, so the
    // target of a dangling link, such as a piece not yet rebuilt, still gets a form that can be
    // compared.
    std::error_code ignored;
    return std::filesystem::weakly_canonical(absolute(path), ignored).string();
}

bool same_directory(const std::string &a, const std::string &b)
{
    struct stat sa, sb;
    // Device and inode number identify a directory under whatever path it is reached. The paths
    // are compared as text only when one of the two cannot be examined, for instance because it is
    // missing.
    if (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return canonical(a) == canonical(b);
}

// The first line of a mark of this user's: the path of its run's first
// directory; empty when it cannot be read.
std::string mark_text(int work, const std::string &leaf)
{
    // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO; the S_ISREG test
    // below then turns it away.
    const int fd = openat(work, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0) return "";
    char text[PATH_MAX + 2];
    const ssize_t got = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && distrust(st).empty() ? read(fd, text, sizeof text) : -1;
    close(fd);
    if (got <= 0) return "";
    const std::string line(text, size_t(got));
    const size_t end = line.find('\n');
    // Only an absolute path ended by a line feed counts. "/data/a" followed by a line feed gives
    // "/data/a"; the same text without one may have been cut short and gives an empty string, as
    // does a line too long for the buffer.
    return end == std::string::npos || end == 0 || line[0] != '/' ? "" : line.substr(0, end);
}

}  // namespace

// Where the user's own symbolic links among the object's files lead: a
// repair rebuilds such a piece there, so a run may have written there too.
std::set<std::string> InterruptedRun::linked_targets(const std::vector<Place> &places, const std::string &base)
{
    std::set<std::string> linked;
    for (const Place &place : places) {
        // Links are looked for only in the directories the caller gave. Places added later, from
        // the record or from a link, are not searched, so links do not lead on to further links.
        if (!place.given || !place.dir.open()) continue;
        for (const std::string &leaf : names_in(place.dir.fd())) {
            struct stat link;
            // The underscore belongs to the prefix: with base "disk", "disk_k1" is a file of the
            // object and "disk2_k1" is not. Links that belong to another user are passed over.
            if (leaf.compare(0, base.size() + 1, base + "_") != 0 ||
                fstatat(place.dir.fd(), leaf.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode) ||
                link.st_uid != geteuid())
                continue;
            linked.insert(canonical(link_target(place.path + "/" + leaf)));
        }
    }
    return linked;
}

// `directories` must not be empty, since at(0) throws otherwise. The given directories take the
// first places in their order, including those that cannot be opened, so that the absence of one
// can be noticed when the runs are judged.
InterruptedRun::InterruptedRun(const std::vector<CodingFiles> &directories, const std::string &shown)
    : shown_(shown), base_(directories.at(0).base())
{
    const CodingFiles &names = directories[0];
    for (const CodingFiles &files : directories) {
        Place place;
        place.path = files.directory();
        place.dir = DirectoryFd(place.path, true);
        if (place.dir.open()) {
            place.leaf = work_leaf(place.dir.fd());
            place.work = DirectoryFd(place.dir.fd(), place.leaf);
            const std::string work = place.path + "/" + place.leaf;
            // ENOENT only means that there is no work directory here. Any other error stops the
            // run, because leftovers, even a commit record, could lie there unseen.
            if (!place.work.open() && errno != ENOENT)
                raise_failure("Unable to use %s%s: %s; nothing was changed", shown.c_str(), work.c_str(),
                              errno == ELOOP || errno == ENOTDIR ? "it is not a directory (a symbolic link is not "
                                                                   "followed there)"
                                                                 : std::strerror(errno));
            struct stat st;
            if (place.work.open() && fstat(place.work.fd(), &st) == 0 && !distrust(st).empty())
                raise_failure("Unable to trust %s%s, where runs keep their temporaries and commit records: %s. Nothing "
                              "was changed. Remove it once no run of yours is using the object.",
                              shown.c_str(), work.c_str(), distrust(st).c_str());
            // Work directories can hold entries of several objects; only names formed from this
            // object's base are kept, so nothing of another object is ever renamed or removed.
            if (place.work.open())
                for (const std::string &leaf : names_in(place.work.fd()))
                    if (leaf == names.record_leaf() || names.is_temporary(leaf)) place.leaves.push_back(leaf);
        }
        places_.push_back(std::move(place));
    }
    // This has to come before the sorting below: it sets committed_ and record_.run, by which the
    // committed run's temporaries are kept out of the stale ones, and it may add places.
    read_record(base_, shown);

    // The directories those links lead to, for what a repair's run left
    // there: only temporaries, whose run the object's own directories settle.
    for (const std::string &target : linked_targets(places_, base_)) {
        // The link's target is a file, so its parent is the directory to search: a target of
        // "/mnt/x/disk_k1" leads to "/mnt/x". Directories that already have a place are skipped,
        // or their temporaries would be listed twice.
        const std::string path = std::filesystem::path(target).parent_path().string();
        bool known = false;
        for (const Place &place : places_) known = known || same_directory(absolute(place.path), path);
        if (known) continue;
        Place place;
        place.path = path;
        place.given = false;
        place.dir = DirectoryFd(path, true);
        if (!place.dir.open()) continue;
        place.leaf = work_leaf(place.dir.fd());
        place.work = DirectoryFd(place.dir.fd(), place.leaf);
        struct stat st;
        // Unlike the given directories, one that is only reached through a link is left out, not
        // refused, when its work directory is missing or fails the ownership check.
        if (!place.work.open() || fstat(place.work.fd(), &st) != 0 || !distrust(st).empty()) continue;
        for (const std::string &leaf : names_in(place.work.fd()))
            if (names.is_temporary(leaf)) place.leaves.push_back(leaf);
        places_.push_back(std::move(place));
    }

    // The other runs' leftovers: removed only when their run is proved not
    // to have committed, by the directory that would hold its record being
    // here without it.
    std::map<std::string, std::vector<Entry>> runs;
    std::set<std::string> homes_here, marked, unmarked;
    for (size_t p = 0; p < places_.size(); ++p)
        for (const std::string &leaf : places_[p].leaves) {
            std::string run, what;
            if (!names.is_temporary(leaf, run, what) || (committed_ && run == record_.run)) continue;
            runs[run].push_back({p, leaf});
            // Entries whose `what` begins with "dir" are marks, the rest are real temporaries. The
            // mark "dir0" lies in the directory that would hold the run's record, so finding it
            // here, with no record of that run read, shows that the run did not commit.
            if (what.compare(0, 3, "dir") == 0) marked.insert(run);
            else unmarked.insert(run);
            if (what == "dir0") homes_here.insert(run);
        }
    bool all_here = true;
    for (const Place &place : places_) all_here = all_here && (!place.given || place.dir.open());
    // Take a run that left a temporary and the mark "dir1". If "dir0" is also here, the run is
    // proved uncommitted. If not, the text of "dir1" is consulted: when it names a directory that
    // is given and open, the run is over. Otherwise its outcome stays unknown.
    for (const auto &[run, entries] : runs) {
        // A run whose marks say where its record goes (its directory 0) is
        // settled by that directory; one that left none (an earlier
        // version's) had its record in one of these. Marks alone, of a run
        // whose renames are done and record removed, mean nothing.
        const bool proved_uncommitted =
            !unmarked.count(run) || (marked.count(run) ? homes_here.count(run) > 0 : all_here);
        bool proved = proved_uncommitted;
        // Its first directory given and present, with neither its mark nor
        // its record: the run is over there (finished, or rolled back), and
        // what it left here is of no object.
        for (const Entry &e : entries) {
            if (proved || !marked.count(run)) break;
            std::string r, what;
            names.is_temporary(e.leaf, r, what);
            if (what.compare(0, 3, "dir") != 0 || what == "dir0") continue;
            const std::string home = mark_text(places_[e.place].work.fd(), e.leaf);
            for (const Place &place : places_)
                proved = proved || (!home.empty() && place.given && place.dir.open() &&
                                    same_directory(absolute(place.path), home));
        }
        if (proved) {
            // Both lists are removed by settle(). They are kept apart because the user is told
            // different things: stale_ belongs to a run rolled back now, over_ to one that was
            // settled earlier while this directory was away.
            std::vector<Entry> &list = proved_uncommitted ? stale_ : over_;
            list.insert(list.end(), entries.begin(), entries.end());
        } else if (unknown_.empty()) {
            // The first run of unknown outcome is enough, since settle() then refuses before it
            // changes anything, whatever was found about the other runs.
            const Place &place = places_[entries[0].place];
            unknown_ = "An interrupted run left temporaries in " + shown + place.path + "/" + place.leaf +
                       ", and the directory that would hold its commit record is missing or not among those given: "
                       "whether it committed is unknown. Nothing was changed. Run again with all of the object's "
                       "directories.";
        }
    }
}

void InterruptedRun::read_record(const std::string &base, const std::string &shown)
{
    const std::string record_leaf = CodingFiles("", base).record_leaf();
    std::vector<size_t> holding;
    for (size_t p = 0; p < places_.size(); ++p)
        if (std::count(places_[p].leaves.begin(), places_[p].leaves.end(), record_leaf)) holding.push_back(p);
    if (holding.empty()) return;
    if (holding.size() > 1)
        raise_failure("%s%s and %s%s both hold a commit record of an interrupted run: which one committed is unknown. "
                      "Nothing was changed.",
                      shown.c_str(), work_path(holding[0], record_leaf).c_str(), shown.c_str(),
                      work_path(holding[1], record_leaf).c_str());
    home_ = holding[0];
    const std::string path = work_path(home_, record_leaf);
    const int fd = openat(places_[home_].work.fd(), record_leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) fail_errno("read", shown, path);
    if (!S_ISREG(st.st_mode) || !distrust(st).empty()) {
        close(fd);
        raise_failure("Unable to trust %s%s, the commit record of an interrupted run: %s. Nothing was changed.",
                      shown.c_str(), path.c_str(), S_ISREG(st.st_mode) ? distrust(st).c_str() : "it is not a regular file");
    }
    std::string text;
    char buffer[65536];
    ssize_t got;
    // An interrupted read is tried again and adds nothing. Reading ends once the text exceeds
    // kRecordLimit, 16 MiB, so at most one buffer more than that is ever held in memory.
    while (text.size() <= kRecordLimit && ((got = read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)))
        if (got > 0) text.append(buffer, size_t(got));
    close(fd);
    // A record is whole once renamed into place; one that is not was
    // damaged since, and which of its renames were done is unknown.
    std::string why;
    if (!parse_record(text, record_, why))
        raise_failure("%s%s, the commit record of an interrupted run, is damaged: which of its files were put in "
                      "place is unknown. Nothing was changed. Check the object with vaskelDecoder --verify after "
                      "removing the record.",
                      shown.c_str(), path.c_str());
    // Set only after the record has been parsed in full. From here on the object is the new one,
    // and the run can only be rolled forward.
    committed_ = true;

    // Its directories: the one holding it, those holding its marks, and
    // otherwise those the record names that are given now. A directory of
    // none of the object's is only ever one that a link of yours among the
    // object's files leads to, a piece rebuilt where its link points.
    const std::set<std::string> linked = linked_targets(places_, base);
    // -1 stands for a directory not found. Directory 0 needs no search, because a run keeps its
    // record there.
    located_.assign(record_.directories.size(), -1);
    located_[0] = long(home_);
    for (size_t d = 1; d < record_.directories.size(); ++d) {
        // The mark is tried before the path because it moves with the directory. If a run recorded
        // "/b" as directory 1 and that directory is now given as "/c", its mark still ties it to
        // the place of "/c".
        const std::string mark = CodingFiles("", base).mark_leaf(record_.run, d);
        for (size_t p = 0; p < places_.size() && located_[d] < 0; ++p)
            if (record_.version >= 2 && std::count(places_[p].leaves.begin(), places_[p].leaves.end(), mark))
                located_[d] = long(p);
        for (size_t p = 0; p < places_.size() && located_[d] < 0; ++p)
            if (p != home_ && same_directory(absolute(places_[p].path), record_.directories[d])) {
                located_[d] = long(p);
                // Every directory of a run holds its mark while its record
                // is there: one without is another, made anew where the
                // run's was, and the run's files there are lost with it.
                if (record_.version >= 2) anew_.push_back(d);
            }
        if (located_[d] >= 0) continue;
        struct stat there;
        if (stat(record_.directories[d].c_str(), &there) != 0) continue;  // missing: settled once it is back
        bool of_links = true;
        // Each file the record would put in this directory must be exactly where one of the user's
        // links points. A single one that is not makes the whole record refused, before any
        // rename.
        for (const CommitRecord::Rename &rename : record_.renames)
            if (rename.directory == d)
                of_links = of_links && linked.count(canonical(record_.directories[d] + "/" + rename.final)) > 0;
        if (!of_links)
            raise_failure("%s%s, the commit record of an interrupted run, names %s, which is not one of the object's "
                          "directories given: nothing was changed. Run again with all of the object's directories, "
                          "or check the object with vaskelDecoder --verify after removing the record.",
                          shown.c_str(), path.c_str(), record_.directories[d].c_str());
        Place outside;
        outside.path = record_.directories[d];
        // Not being `given` exempts this place from the name check below, as the target of a link
        // may have any name, and keeps linked_targets from searching it.
        outside.given = false;
        outside.dir = DirectoryFd(outside.path, true);
        if (outside.dir.open()) {
            outside.leaf = work_leaf(outside.dir.fd());
            outside.work = DirectoryFd(outside.dir.fd(), outside.leaf);
        }
        struct stat st;
        if (outside.work.open() && (fstat(outside.work.fd(), &st) != 0 || !distrust(st).empty()))
            raise_failure("Unable to trust %s/%s: %s. Nothing was changed.", outside.path.c_str(),
                          outside.leaf.c_str(), distrust(st).c_str());
        if (outside.work.open())
            for (const std::string &leaf : names_in(outside.work.fd()))
                if (CodingFiles("", base).is_temporary(leaf)) outside.leaves.push_back(leaf);
        // The index is taken before the push, when the size equals the position the new place will
        // get.
        located_[d] = long(places_.size());
        places_.push_back(std::move(outside));
    }
    for (size_t i = 0; i < record_.renames.size(); ++i) {
        const CommitRecord::Rename &rename = record_.renames[i];
        const long p = located_[rename.directory];
        // In the object's own directories only the object's own files.
        if (p >= 0 && places_[size_t(p)].given && rename.final.compare(0, base.size() + 1, base + "_") != 0)
            raise_failure("%s%s, the commit record of an interrupted run, would put %s in place, which is not a file "
                          "of the object: nothing was changed.",
                          shown.c_str(), path.c_str(), rename.final.c_str());
        // Renames into a missing directory are not pending, and that is no error here: settle()
        // sees that the directory is away and keeps the record for a later run.
        if (p < 0 || !places_[size_t(p)].work.open()) continue;
        const Place &place = places_[size_t(p)];
        // A temporary that is gone was already renamed, or was lost with a directory made anew. If
        // the record lists 6 renames and 4 temporaries are still there, pending_ gets 4.
        if (!std::count(place.leaves.begin(), place.leaves.end(), rename.temporary)) continue;
        pending_.push_back(i);
        // The key is the place's path as spelled there, a slash and the final name. source()
        // compares text, so its callers must build their paths from the same spelling of the
        // directory.
        sources_[place.path + "/" + rename.final] = work_path(size_t(p), rename.temporary);
    }
    // Its marks, and anything else of its run.
    for (size_t p = 0; p < places_.size(); ++p)
        for (const std::string &leaf : places_[p].leaves) {
            std::string run, what;
            if (!CodingFiles("", base).is_temporary(leaf, run, what) || run != record_.run) continue;
            bool renamed = false;
            // Both place and name are compared, because the same temporary name could occur in two
            // directories. What matches no pending rename is a mark or a stray, which settle()
            // deletes once the record is gone.
            for (size_t i : pending_)
                renamed = renamed || (located_[record_.renames[i].directory] == long(p) && record_.renames[i].temporary == leaf);
            if (!renamed) of_the_run_.push_back({p, leaf});
        }
}

std::string InterruptedRun::work_path(size_t place, const std::string &leaf) const
{
    return places_[place].path + "/" + places_[place].leaf + "/" + leaf;
}

std::string InterruptedRun::source(const std::string &path) const
{
    const auto found = sources_.find(path);
    return found == sources_.end() ? path : found->second;
}

std::string InterruptedRun::description() const
{
    // Meant to be asked only when found() is true, since the last sentence is also what remains
    // when nothing was left. The order ranks the findings: a committed run hides the others, and
    // over_ is mentioned only when nothing is stale.
    if (committed_)
        return "an interrupted run committed a new object (" + shown_ + work_path(home_, CodingFiles("", base_).record_leaf()) +
               ") but put only some of its files in place; they are read from its temporaries, and the next " +
               "vaskelEncoder or vaskelDecoder run puts them in place";
    if (!unknown_.empty()) return unknown_;
    if (stale_.empty())
        return "an interrupted run left " + std::to_string(over_.size()) +
               " files in a directory that was away while its commit was finished or undone without them; they are "
               "of no object, and the next vaskelEncoder or vaskelDecoder run removes them";
    return "an interrupted run left " + std::to_string(stale_.size()) +
           " temporaries and did not commit; the object is the one before it, and the next vaskelEncoder or "
           "vaskelDecoder run removes them";
}

void InterruptedRun::settle()
{
    // Comes before every change, so a run of unknown outcome also holds back the rolling forward
    // of a committed one.
    if (!unknown_.empty()) raise_failure("%s", unknown_.c_str());
    if (committed_) {
        std::set<size_t> touched;
        for (size_t i : pending_) {
            const CommitRecord::Rename &rename = record_.renames[i];
            const size_t p = size_t(located_[rename.directory]);
            const Place &place = places_[p];
            const std::string to = place.path + "/" + rename.final;
            // The rename replaces an older file of that name in one step. If this loop is cut off,
            // the record is still there, and the next run finds the remaining temporaries and goes
            // on from them.
            if (renameat(place.work.fd(), rename.temporary.c_str(), place.dir.fd(), rename.final.c_str()) != 0)
                fail_errno("put in place", shown_, to);
            // A rename whose removal of the old name was lost to a power cut
            // left two names of one file, which rename leaves as they are.
            unlinkat(place.work.fd(), rename.temporary.c_str(), 0);
            touched.insert(p);
        }
        // The renames must be on disk before the record is removed below. Otherwise a power cut
        // could keep the removal but lose a rename, leaving a half-placed object with nothing to
        // say that it was committed. `touched` is a set, so each directory is flushed once however
        // many files it received.
        for (size_t p : touched) {
            flush_directory(places_[p].dir.fd(), shown_, places_[p].path);
            flush_directory(places_[p].work.fd(), shown_, places_[p].path + "/" + places_[p].leaf);
        }
        for (size_t d : anew_)
            std::fprintf(stderr, "%s%s holds none of what an interrupted run put there: it was made anew, and that "
                                 "run's files there are lost with the directory that held them; a decode rebuilds "
                                 "them\n",
                         shown_.c_str(), record_.directories[d].c_str());
        // A directory counts as missing when it was never located, or was located but could not be
        // opened. The loop ends at the first one, which is the one the message names.
        for (size_t d = 0; d < located_.size() && !unsettled_; ++d)
            if (located_[d] < 0 || !places_[size_t(located_[d])].dir.open()) {
                unsettled_ = true;
                unsettled_reason_ = record_.directories[d];
            }
        const std::string record = work_path(home_, CodingFiles("", base_).record_leaf());
        if (!unsettled_) {
            if (unlinkat(places_[home_].work.fd(), CodingFiles("", base_).record_leaf().c_str(), 0) != 0)
                fail_errno("remove", shown_, record);
            // The record's removal has to reach the disk before the marks go. Should the record
            // come back after a power cut with the marks already gone, read_record would take
            // intact directories for ones made anew.
            flush_directory(places_[home_].work.fd(), shown_, places_[home_].path + "/" + places_[home_].leaf);
            // Results are not checked: a mark that stays behind means nothing without its record,
            // and the next run removes it as stale.
            for (const Entry &e : of_the_run_) unlinkat(places_[e.place].work.fd(), e.leaf.c_str(), 0);
            std::fprintf(stderr, "Rolled forward an interrupted run: it had committed its new object (%s%s), whose "
                                 "last %zu files are now in place\n",
                         shown_.c_str(), record.c_str(), pending_.size());
        } else {
            // Until here unsettled_reason_ holds just the path of the missing directory; it is now
            // built into the full sentence.
            unsettled_reason_ = "an interrupted run committed a new object (" + shown_ + record + "), and " +
                                unsettled_reason_ + ", one of its directories, is missing: its files there are put "
                                "in place once it is back";
            std::fprintf(stderr, "Rolled forward an interrupted run in part: %s\n", unsettled_reason_.c_str());
        }
    }
    for (const Entry &e : stale_)
        if (unlinkat(places_[e.place].work.fd(), e.leaf.c_str(), 0) != 0 && errno != ENOENT)
            fail_errno("remove", shown_, work_path(e.place, e.leaf));
    if (!stale_.empty())
        std::fprintf(stderr, "Rolled back an interrupted run: it had not committed; its %zu temporaries are removed "
                             "and the object is the one before it\n",
                     stale_.size());
    for (const Entry &e : over_)
        if (unlinkat(places_[e.place].work.fd(), e.leaf.c_str(), 0) != 0 && errno != ENOENT)
            fail_errno("remove", shown_, work_path(e.place, e.leaf));
    if (!over_.empty())
        std::fprintf(stderr, "Removed %zu files an interrupted run left in a directory that was away while its "
                             "commit was finished or undone without them\n",
                     over_.size());
    // After a partial roll forward committed_ stays true, so found() still reports the run whose
    // record was kept; after a complete one it becomes false. sources_ can be emptied in both
    // cases, because each pending file now lies under its final name.
    committed_ = committed_ && unsettled_;
    stale_.clear();
    over_.clear();
    pending_.clear();
    sources_.clear();
}

}  // namespace vaskel_tool
