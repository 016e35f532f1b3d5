// The files of one coded object in the Coding directory, as the encoder writes
// them and the decoder reads them: names, number widths, the metadata lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vaskel_tool {

// Where both tools keep the files, relative to the working directory.
constexpr char kCodingDirectory[] = "Coding";

// The absolute path of the working directory, of any length; "." when it
// cannot be read (the files are opened relative to it all the same).
std::string working_directory();

// How a last path component is split into base name and extension.
enum class Naming {
    // At its first '.' after any leading dots: clip.tar.gz is clip and
    // .tar.gz, .bashrc is .bashrc and no extension.
    current,
    // At its first '.', dots in front included: the rule before dotfiles got
    // a base name, under which .bashrc was an empty base and .bashrc. Only
    // the decoder uses it, to find objects written then.
    empty_dotfile_base,
};

// Names of the files made from one filename argument. Base name and extension
// come from the argument's last path component, split as `naming` says; a '.'
// in a directory part plays no part.
class CodingFiles {
public:
    // directory: the Coding directory as the caller wants it in the names,
    // e.g. "/home/u/run/Coding" or "Coding".
    CodingFiles(std::string directory, const std::string &argument, Naming naming = Naming::current);

    const std::string &base() const { return base_; }
    const std::string &extension() const { return extension_; }

    // Data file i and coding file i, i from 1; numbers zero-padded to the
    // digits of k (also for the coding files), longer numbers in full.
    std::string data_file(int i, int k) const;
    std::string coding_file(int i, int k) const;
    // Device id 0..k-1 is data file id+1, id k..k+m-1 is coding file id-k+1.
    std::string device_file(int id, int k) const;
    std::string metadata_file() const;  // <base>_meta.txt
    std::string checksum_file() const;  // <base>_checksums.txt, beside it
    std::string decoded_file() const;   // <base>_decoded<extension>
    // <base>.lock: the object's lock.
    std::string lock_file() const;
    // The leaf of a temporary in the work directory beside the object's
    // files (work_leaf() in directory_fd.h, object_output.h): <run>-<n>.<base>, or
    // <run>-record.<base> for a record being written, or <run>-dir<d>.<base>
    // for the mark that says directory d of the run's commit is this one;
    // `run` is a tag of hex digits. Whether a leaf of the work directory is
    // one of this object's, of any run, a committed record aside, and then
    // its run's tag and what it is.
    std::string temporary_leaf(const std::string &run, const std::string &what) const;
    std::string mark_leaf(const std::string &run, size_t directory) const;
    bool is_temporary(const std::string &leaf) const;
    bool is_temporary(const std::string &leaf, std::string &run, std::string &what) const;
    // The commit record's leaf in the work directory: commit.<base>.
    std::string record_leaf() const;
    const std::string &directory() const { return directory_; }

private:
    std::string numbered(char kind, int i, int k) const;

    std::string directory_, base_, extension_;
};

// The directories of one object: one (Coding, or --coding-dir), or those
// --spread lists, each typically a disk of its own. Piece id lies in the
// (id mod n)th, its home; every one holds the metadata and checksum files.
class ObjectPlaces {
public:
    ObjectPlaces(const std::vector<std::string> &directories, const std::string &argument,
                 Naming naming = Naming::current);
    // The one directory of `files`, under its names.
    explicit ObjectPlaces(const CodingFiles &files);

    size_t size() const { return places_.size(); }
    const CodingFiles &operator[](size_t i) const { return places_[i]; }
    size_t home(int id) const { return size_t(id) % places_.size(); }
    // The piece's file in its home.
    std::string piece_file(int id, int k) const { return places_[home(id)].device_file(id, k); }

    // The directories ordered by their absolute paths, as written (links
    // not resolved, so that a directory that is missing sorts where it
    // would when there): the order in which their locks are taken, the
    // first holding a commit's record, so that runs given the same
    // directories in another order agree.
    const std::vector<CodingFiles> &in_fixed_order() const { return ordered_; }
    // Where directory i stands in that order.
    size_t fixed_position(size_t i) const { return position_[i]; }

    // "a and ./a" for two of the directories that are one, or empty; those
    // that are missing are not compared.
    std::string one_directory_twice() const;
    // "a and b" for each two of them on one file system: a disk that fails
    // takes the pieces of both.
    std::vector<std::string> sharing_a_file_system() const;

private:
    std::vector<CodingFiles> places_, ordered_;
    std::vector<size_t> position_;
};

// The last path component of a filename argument (all of it without a '/').
std::string last_component(const std::string &argument);

// Whether the two rules of Naming give the argument different names: only
// for a last component that starts with a '.'.
bool naming_differs(const std::string &argument);

// The five lines of the metadata file.
struct Metadata {
    std::string argument;         // 1: argument 1 exactly as given
    int64_t size_per_split = 0;   // 2: bytes of every device
    int k = 0, m = 0, w = 0;      // 3: after the encoder's adjustments
    int packetsize = 0;           //    also adjusted
    int64_t data_bytes = 0;       //    k * size_per_split
    std::string w_argument;       // 4: argument 4 as typed
    int64_t data_size = 0;        // 5: the input's size before padding
};

std::string format_metadata(const Metadata &meta);

// Reads the five lines back: each ended by a line feed, nothing after the
// fifth, lines 2, 3 and 5 decimal integers in full (no stray characters), and
// line 1 not empty. The values are not checked against each other. On failure
// returns false and says in `error` which line is wrong and how.
bool parse_metadata(const std::string &text, Metadata &meta, std::string &error);

}  // namespace vaskel_tool
