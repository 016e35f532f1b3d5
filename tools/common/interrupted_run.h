// What a run that was killed, or cut off by a power cut, left of its commit
// in the object's directories (object_output.h), found by the next run
// under the lock, and settled by it: rolled forward when its record says it
// committed, back when that record's directory is there without it.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "coding_files.h"
#include "commit_record.h"
#include "directory_fd.h"

namespace vaskel_tool {

class InterruptedRun {
public:
    // `directories`: the object's, in their fixed order. Finding changes
    // nothing. Refuses (Failure) a record that is damaged or names
    // directories or files that are not the object's, and a work directory
    // or record that someone else could have written.
    InterruptedRun(const std::vector<CodingFiles> &directories, const std::string &shown);

    // Whether anything was left: temporaries, or a commit record.
    bool found() const { return committed_ || !stale_.empty() || !over_.empty() || !unknown_.empty(); }
    // Whether the run passed its commit point: the object is its new one,
    // some of whose files still lie under their temporary names.
    bool committed() const { return committed_; }
    // Where the file at `path` of the object is to be read until the
    // interrupted run is settled: its temporary when the record names one
    // still there, else `path` itself.
    std::string source(const std::string &path) const;
    // A sentence for --verify: what was left and what the next run does.
    std::string description() const;
    // Rolls forward (a committed run) or back (an uncommitted one), saying
    // which on standard error; Failure when a rename or removal fails, or
    // when whether the run committed cannot be known from the directories
    // given.
    void settle();
    // After settle(): a committed run some of whose directories are
    // missing, whose record therefore stays. Nothing may be committed over
    // it until they are back.
    bool unsettled() const { return unsettled_; }
    // Why it is so, for a message.
    const std::string &unsettled_reason() const { return unsettled_reason_; }

private:
    struct Place {
        std::string path;  // as given, or as the record names it
        DirectoryFd dir, work;
        std::string leaf;  // the work directory's
        bool given = true;
        std::vector<std::string> leaves;  // the object's entries of its work directory
    };
    struct Entry {
        size_t place;
        std::string leaf;
    };
    void read_record(const std::string &base, const std::string &shown);
    static std::set<std::string> linked_targets(const std::vector<Place> &places, const std::string &base);
    std::string work_path(size_t place, const std::string &leaf) const;

    std::string shown_, base_;
    std::vector<Place> places_;
    bool committed_ = false, unsettled_ = false;
    std::string unsettled_reason_;
    size_t home_ = 0;  // the place of the record, when committed
    CommitRecord record_;
    std::vector<long> located_;       // record directory -> place, or -1
    std::vector<size_t> anew_;        // record directories made anew where the run's were
    std::vector<size_t> pending_;     // renames whose temporary is still there
    std::vector<Entry> of_the_run_;   // its marks and stray temporaries, removed once it is whole
    std::vector<Entry> stale_;        // of runs proved uncommitted
    std::vector<Entry> over_;         // of runs over where their record was, left where they were away
    std::string unknown_;             // why a run's commit cannot be known, when so
    std::map<std::string, std::string> sources_;
};

}  // namespace vaskel_tool
