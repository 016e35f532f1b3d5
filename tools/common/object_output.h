// How both tools change a coded object: under an exclusive lock for the
// whole run (object_lock.h), every output written under a temporary name,
// and all of them put in place at one commit point (atomic_outputs.h),
// which the next run finishes or undoes when a kill or a power cut stopped
// this one (interrupted_run.h).
//
// A power cut keeps only what a flush covered: a file's bytes by its fsync,
// a name by an fsync of the directory holding it. The commit of a run, in
// order, each step flushed before the next relies on it:
//   0. the first directory's work directory (<dir>/.vaskel, its name
//      flushed in <dir> when this run made it) and the run's mark in it,
//      <run>-dir0.<base>, flushed; then, as each other directory d is first
//      written, its work directory and mark <run>-dir<d>.<base> the same
//      way;
//   1. every output is written to a temporary of its directory's work
//      directory (<run>-<n>.<base>), flushed, and the work directories
//      flushed;
//   2. a commit record naming every rename (temporary -> final name) is
//      written as <run>-record.<base>, flushed, and renamed to
//      commit.<base> in the first directory's work directory, which is
//      flushed: this rename is the commit point;
//   3. the temporaries are renamed over the final names, and each
//      directory and its work directory flushed;
//   4. the record is removed and its directory flushed; then the marks.
// What a cut leaves, and what the next run does with it:
//   - before 2 is flushed: temporaries and marks, no record. The mark in
//     their directory names the run; that run's directory 0, wherever it is
//     now among those given, holds its mark and no record: the run is
//     proved uncommitted, and its leftovers are removed (rolled back). When
//     that directory is missing or not given, nothing is removed and the run
//     is refused: whether it committed is unknown;
//   - from 2 to 4: the record, and the temporaries not yet renamed. The
//     record is found in whichever given directory holds it; each of its
//     directories is the one holding its mark (or, for a record of an
//     earlier version, the one at its path); the remaining renames are done
//     (rolled forward), flushed, and the record removed. Until then the
//     object's files are read through the temporaries;
//   - after 4: the new object; marks that may be left mean nothing and are
//     removed.
// --verify reads the recorded object through its temporaries and changes
// nothing.
//
// Several directories (an object spread over them) commit as one: each
// output's temporary lies in the work directory of its own directory (a
// rename stays within one file system), and the one record lies in the
// first. Nothing in a work directory is trusted unless it is the running
// user's (or root's) and no one else can write it, and every file in it is
// named relative to its descriptor, never through a link.
//
// The work directory's name has no '_' and does not end in ".lock", so no
// file of any object (<base>_..., <base>.lock) can take it, and nothing but
// temporaries, marks and records ever lies in it.
#pragma once

#include "atomic_outputs.h"
#include "interrupted_run.h"
#include "object_lock.h"
#include "write_fault.h"
