// Pieces that a re-encode with another k or m leaves behind: f_k3 of a
// 4 2 object after a 2 1 encode, or f_k1 of k 9 beside the f_k01 of k 12.
// They are removed once the new object is committed, never before: until
// then they are the old object.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "coding_files.h"

namespace vaskel_tool {

// The object of `argument` that a directory holds before a run replaces
// it: its k and m, as its intact checksum file records them (the
// metadata file, which nothing checks, is not believed for a removal),
// and, for a dotfile, those of the object its earlier names held
// (_k1.bashrc, _meta.txt). Read before the commit, which replaces both
// files. Only names this object gave its pieces are ever
// removed: a user's photo_m5.jpg beside an encode of photo.jpg is not one.
class EarlierObject {
public:
    EarlierObject(const CodingFiles &files, const std::string &argument);

private:
    friend std::vector<std::string> remove_stale_pieces(const EarlierObject &earlier,
                                                        const std::set<std::string> &keep);
    struct Geometry {
        CodingFiles files;
        int k = 0, m = 0;
    };
    CodingFiles files_;
    std::vector<Geometry> held_;  // empty: no object of this argument
    bool old_names_ = false;      // the last of held_ is under the earlier names
};

// Removes the entries of the directory that were pieces of `earlier`
// (<base>_k<digits><ext>, <base>_m<digits><ext> of its k and m) but are not
// in `keep`, the paths of the new object's pieces there, and the metadata
// and checksum files of a dotfile's object under its earlier names. A
// symlink goes, not what it points to. Returns the paths removed; a removal
// that fails is said on standard error and left.
std::vector<std::string> remove_stale_pieces(const EarlierObject &earlier, const std::set<std::string> &keep);

}  // namespace vaskel_tool
