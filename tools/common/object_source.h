// Which input an object was encoded from, as both tools judge it: the
// encoder before it replaces an object, its stale-piece sweep before it
// removes one's pieces, the decoder before it restores one.
#pragma once

#include <string>

namespace vaskel_tool {

// The path, absolute and without "." or "..", symbolic links resolved as
// far as it exists.
std::string normal_path(const std::string &path);

// Where line 1 of a metadata text says the input was: relative to the
// directory that holds the object's directory `directory`, where the
// encoder ran when it wrote Coding/.
std::string line_1_path(const std::string &directory, const std::string &line_1);

// Whether an object records the file `argument` names as its input: the
// source its checksum file records (absolute, empty when none is known) is
// that file, or line 1 of its metadata, resolved from the directory above
// `directory`, is (which holds once the whole tree has moved); where no
// source is recorded, line 1 as typed is the argument. Another file's
// object is one whatever the argument's text, so its text alone never
// makes an object another's, nor the same one.
bool same_input(const std::string &source, const std::string &line_1, const std::string &directory,
                const std::string &argument);

}  // namespace vaskel_tool
