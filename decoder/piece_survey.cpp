#include "piece_survey.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fail.h"
#include "regular_file.h"

namespace {

void unreadable(Piece &p, const std::string &why)
{
    p.state = PieceState::unreadable;
    p.why = why;
}

// Looks at `path` through the interrupted run; false when nothing is there.
bool look_at(Piece &p, const std::string &path, const vaskel_tool::Metadata &g,
             const vaskel_tool::InterruptedRun &interrupted)
{
    p.path = path;
    p.source = interrupted.source(path);
    struct stat st;
    if (stat(p.source.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            p.state = PieceState::missing;
            return false;
        }
        unreadable(p, std::string("it cannot be examined: ") + std::strerror(errno));
        return true;
    }
    p.size = st.st_size;
    if (!S_ISREG(st.st_mode)) {
        unreadable(p, std::string("it is ") + vaskel_tool::file_kind(st.st_mode) + ", not a regular file");
        p.name_taken = S_ISDIR(st.st_mode);
        return true;
    }
    // Opened once here, so that a piece that cannot be (no permission, a
    // failing disk) is lost before the decode counts what it has.
    const int fd = vaskel_tool::open_regular(p.source, O_RDONLY, vaskel_tool::Follow::yes, st);
    if (fd < 0) {
        unreadable(p, "it cannot be opened: " + vaskel_tool::open_refusal(fd, st, errno));
        return true;
    }
    close(fd);
    p.state = st.st_size == g.size_per_split ? PieceState::present : PieceState::wrong_size;
    return true;
}

// Which directory held each position of the encoder's list (piece id at
// position id mod n), as the pieces found tell, so that a list given in
// another order still rebuilds a lost piece where it was; positions no
// piece tells of take the directories left, in the order given.
std::vector<size_t> encoder_order(const std::vector<Piece> &pieces, const std::vector<bool> &found, size_t n)
{
    std::vector<size_t> order(n, n);
    std::vector<bool> taken(n);
    for (size_t id = 0; id < pieces.size(); ++id) {
        const size_t position = id % n, d = pieces[id].place;
        if (found[id] && order[position] == n && !taken[d]) {
            order[position] = d;
            taken[d] = true;
        }
    }
    for (size_t position = 0, d = 0; position < n; ++position) {
        if (order[position] != n) continue;
        while (taken[d]) ++d;
        order[position] = d;
        taken[d] = true;
    }
    return order;
}

}  // namespace

std::vector<Piece> survey(const vaskel_tool::ObjectPlaces &places, const std::vector<bool> &present,
                          const vaskel_tool::Metadata &g, const vaskel_tool::InterruptedRun &interrupted)
{
    std::vector<Piece> pieces(size_t(g.k + g.m));
    std::vector<bool> found(pieces.size());
    for (int id = 0; id < g.k + g.m; ++id) {
        Piece &p = pieces[size_t(id)];
        // Moved by hand to another of the directories, a piece is read there.
        for (size_t i = 0; i < places.size() && !found[size_t(id)]; ++i) {
            const size_t d = (places.home(id) + i) % places.size();
            if (present[d] && look_at(p, places[d].device_file(id, g.k), g, interrupted)) {
                found[size_t(id)] = true;
                p.place = d;
            }
        }
    }
    const std::vector<size_t> order = encoder_order(pieces, found, places.size());
    for (int id = 0; id < g.k + g.m; ++id) {
        Piece &p = pieces[size_t(id)];
        if (!found[size_t(id)]) {
            p.place = order[size_t(id) % places.size()];
            p.path = p.source = places[p.place].device_file(id, g.k);
            p.state = PieceState::missing;
        }
        p.rebuild_path = p.path;
        p.rebuildable = present[p.place] && !p.name_taken;
    }
    return pieces;
}

Match describes_pieces(const vaskel_tool::ObjectChecksums &sums, std::vector<Piece> &pieces)
{
    if (sums.blocks_per_piece() == 0) return Match::unknown;
    std::vector<char> block(size_t(sums.block_length(0)));
    Match match = Match::unknown;
    for (size_t id = 0; id < pieces.size(); ++id) {
        if (pieces[id].state != PieceState::present || !sums.has_line(int(id))) continue;
        struct stat st;
        const int fd = vaskel_tool::open_regular(pieces[id].source, O_RDONLY, vaskel_tool::Follow::yes, st);
        if (fd < 0) {
            unreadable(pieces[id], "it cannot be opened: " + vaskel_tool::open_refusal(fd, st, errno));
            continue;
        }
        const ssize_t got = pread(fd, block.data(), block.size(), 0);
        const int error = errno;
        close(fd);
        if (got < 0) {
            unreadable(pieces[id], std::string("Unable to read ") + pieces[id].path + ": " + std::strerror(error));
            continue;
        }
        if (got != ssize_t(block.size())) vaskel_tool::raise_failure("Unable to read %s", pieces[id].path.c_str());
        if (sums.block_intact(int(id), 0, vaskel_tool::crc32c(block.data(), int64_t(block.size())))) return Match::yes;
        match = Match::no;
    }
    return match;
}
