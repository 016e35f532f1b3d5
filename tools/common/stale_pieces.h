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

// Removes the entries of `files`'s directory named as a piece of this base
// name and extension (<base>_k<digits><ext>, <base>_m<digits><ext>) but not
// in `keep`, the paths of the new object's pieces there, and, for a dotfile,
// the object its earlier names held (_k1.bashrc, _meta.txt) when that was
// this argument's. A symlink goes, not what it points to. Returns the paths
// removed; a removal that fails is said on standard error and left.
std::vector<std::string> remove_stale_pieces(const CodingFiles &files, const std::string &argument,
                                             const std::set<std::string> &keep);

}  // namespace vaskel_tool
