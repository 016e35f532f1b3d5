#include "decode_run.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <numeric>
#include <memory>
#include <mutex>

#include "fail.h"
#include "read_exactly.h"
#include "fan_out.h"
#include "progress_line.h"
#include "segment_pipeline.h"

using vaskel_tool::AtomicOutputs;
using vaskel_tool::CodingEngine;
using vaskel_tool::crc32c;
using vaskel_tool::Metadata;
using vaskel_tool::ObjectChecksums;
using vaskel_tool::raise_failure;

namespace {

// Bytes [begin, end) of a segment, a whole number of stripes, and the
// devices lost or damaged there.
struct Run {
    int64_t begin, end;
    std::vector<int> erased;  // increasing ids
};

// Byte ranges of a segment, per device, that are lost or damaged.
using Damage = std::vector<std::vector<std::pair<int64_t, int64_t>>>;

// The segment cut where the set of damaged devices changes; runs where
// nothing is damaged are left out.
std::vector<Run> runs_of(const Damage &damage, int64_t length)
{
    std::vector<int64_t> cuts{0, length};
    for (const auto &ranges : damage)
        for (const auto &[a, b] : ranges) {
            cuts.push_back(a);
            cuts.push_back(b);
        }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    std::vector<Run> runs;
    for (size_t c = 0; c + 1 < cuts.size(); ++c) {
        const int64_t a = cuts[c], b = cuts[c + 1];
        std::vector<int> erased;
        for (size_t id = 0; id < damage.size(); ++id)
            for (const auto &[from, to] : damage[id])
                if (from <= a && b <= to) {
                    erased.push_back(int(id));
                    break;
                }
        if (erased.empty()) continue;
        if (!runs.empty() && runs.back().end == a && runs.back().erased == erased)
            runs.back().end = b;
        else
            runs.push_back({a, b, erased});
    }
    return runs;
}

// All `size` bytes at `offset`: a piece that ends early has changed since
// it was surveyed.
void read_piece_bytes(int fd, const std::string &path, char *bytes, int64_t size, int64_t offset)
{
    if (vaskel_tool::read_exactly(fd, path, bytes, size, offset) < size)
        raise_failure("%s changed while it was being read; run again", path.c_str());
}

// Checks the blocks of one piece as its segments are read, each block
// before any byte of it is used. A block that runs past the end of a
// segment is finished from the file, so that its verdict is known in the
// segment that first touches it.
class PieceCheck {
public:
    PieceCheck(const ObjectChecksums &sums, int id, int fd, const std::string &path)
        : sums_(sums), id_(id), fd_(fd), path_(path), damaged_(size_t(sums.blocks_per_piece()), 0)
    {
    }

    void check(const char *slice, int64_t offset, int64_t size)
    {
        for (int64_t b = next_; b < sums_.blocks_per_piece() && sums_.block_offset(b) < offset + size; ++b) {
            const int64_t start = sums_.block_offset(b), end = start + sums_.block_length(b);
            uint32_t crc = crc32c(slice + (start - offset), std::min(end, offset + size) - start);
            if (end > offset + size) {
                tail_.resize(size_t(end - offset - size));
                read_piece_bytes(fd_, path_, tail_.data(), int64_t(tail_.size()), offset + size);
                crc = crc32c(tail_.data(), int64_t(tail_.size()), crc);
            }
            damaged_[size_t(b)] = !sums_.block_intact(id_, b, crc);
            next_ = b + 1;
        }
    }

    bool damaged(int64_t b) const { return damaged_[size_t(b)]; }

private:
    const ObjectChecksums &sums_;
    int id_, fd_;
    std::string path_;
    std::vector<char> damaged_;  // one byte a block: the writer reads verdicts while the reader makes more
    int64_t next_ = 0;           // blocks before it are checked
    std::vector<char> tail_;
};

// Checks the blocks that a repair rebuilt, as the writer sees them, before
// they are written: a rebuild from checked survivors that still fails means
// the object is not what its checksum file says, and nothing is written.
class RebuiltCheck {
public:
    // `all`: every block is rebuilt (the piece was lost); else those that
    // `damaged` names.
    RebuiltCheck(const ObjectChecksums &sums, int id, bool all, const PieceCheck *damaged)
        : sums_(sums), id_(id), all_(all), damaged_(damaged)
    {
    }

    // Bytes [from, to) of the piece, in `slice` at `offset`, were rebuilt:
    // they cover every rebuilt block's bytes in this segment, and a block
    // may span segments. Returns the first block that fails, or -1.
    int64_t check(const char *slice, int64_t offset, int64_t from, int64_t to)
    {
        for (int64_t b = std::max(from / sums_.block_size, done_);
             b < sums_.blocks_per_piece() && sums_.block_offset(b) < to; ++b) {
            if (!all_ && !damaged_->damaged(b)) continue;
            const int64_t start = sums_.block_offset(b), end = start + sums_.block_length(b);
            const int64_t a = std::max(start, from), z = std::min(end, to);
            if (b != open_) {
                open_ = b;
                crc_ = 0;
                upto_ = start;
            }
            if (a != upto_) {
                // Part of it was not rebuilt: a verify that found it beyond repair.
                open_ = -1;
                done_ = b + 1;
                continue;
            }
            crc_ = crc32c(slice + (a - offset), z - a, crc_);
            upto_ = z;
            if (z == end) {
                done_ = b + 1;
                open_ = -1;
                if (!sums_.block_intact(id_, b, crc_)) return b;
            }
        }
        return -1;
    }

private:
    const ObjectChecksums &sums_;
    int id_;
    bool all_;
    const PieceCheck *damaged_;
    int64_t done_ = 0, open_ = -1, upto_ = 0;
    uint32_t crc_ = 0;
};

std::string id_list(const std::vector<int> &ids, const CodedObject &object)
{
    std::string text;
    for (int id : ids) text += (text.empty() ? "" : ", ") + object.pieces[size_t(id)].path;
    return text;
}

class DecodeRun {
public:
    DecodeRun(const CodedObject &object, CodingEngine &engine, AtomicOutputs *outputs, DecodedOutput *decoded)
        : object_(object), g_(object.meta), engine_(engine), outputs_(outputs), decoded_(decoded), n_(g_.k + g_.m),
          stripe_(int64_t(g_.w) * g_.packetsize), block_(object.sums ? object.sums->block_size : vaskel_tool::kChecksumBlock)
    {
        result_.pieces.resize(size_t(n_));
        parity_ = !object.sums;
        if (parity_ && g_.m - object.lost() <= 0) {
            parity_ = false;
            result_.parity_unchecked = true;
        }
    }

    DecodeResult run()
    {
        if (object_.lost() > g_.m) beyond(0, object_.lost(), "");
        int64_t unit = engine_.unit();
        // Segments of whole blocks where that costs little: no block is then
        // finished from the file.
        // Below 2^61: a unit is below 2^31 bytes and a block no larger than
        // kLargestChecksumBlock, which the checksum file's reader holds it to.
        const int64_t both = std::lcm(unit, block_);
        // The parity check encodes: its m coding buffers, and the engine's staging.
        const int64_t buffers =
            int64_t(vaskel_tool::kSegmentSlots) * n_ + (parity_ ? g_.m + engine_.own_buffers() : 0);
        if (object_.sums && both <= vaskel_tool::kSegmentBudget / buffers && both <= engine_.max_call()) unit = both;
        const vaskel_tool::SegmentPlan plan =
            vaskel_tool::plan_segments(g_.size_per_split, unit, buffers, vaskel_tool::kSegmentBudget, engine_.max_call());
        check_memory(buffers * plan.segment_bytes + engine_.own_bytes());
        const vaskel_tool::SegmentBuffers buffers_(vaskel_tool::kSegmentSlots, n_, plan.segment_bytes,
                                                   engine_.page_locked());
        runs_.resize(size_t(vaskel_tool::kSegmentSlots));

        open_pieces();
        if (parity_) {
            parity_coding_.assign(size_t(g_.m), std::vector<char>(size_t(plan.segment_bytes)));
            stripe_copy_.assign(size_t(n_), std::vector<char>(size_t(stripe_)));
            stripe_parity_.assign(size_t(g_.m), std::vector<char>(size_t(stripe_)));
        }
        if (outputs_ != nullptr) {
            // A piece rebuilt where nothing can check it is not written back.
            for (int id = 0; id < n_; ++id)
                if (object_.pieces[size_t(id)].state != PieceState::present && !result_.parity_unchecked)
                    start_output(id, 0);
            if (object_.restore_metadata) {
                const int meta = outputs_->create(object_.files.metadata_file(), object_.files_directory);
                outputs_->write(meta, object_.meta_text.data(), int64_t(object_.meta_text.size()), 0);
            }
            if (parity_) {
                struct stat unknown {};
                unknown.st_size = g_.data_size;  // the input's time is not known
                new_sums_ = std::make_unique<vaskel_tool::ChecksumWriter>(vaskel_tool::new_identity(unknown),
                                                                          object_.meta_text);
            } else if (object_.sums && object_.sums->damaged) {
                // One copy of some line was damaged: the same file again,
                // whole, from pieces that pass (or were rebuilt to) its checksums.
                const ObjectChecksums &sums = *object_.sums;
                new_sums_ = std::make_unique<vaskel_tool::ChecksumWriter>(sums.identity, sums.metadata,
                                                                          sums.block_size, sums.source);
            }
        }

        vaskel_tool::FanOut readers(vaskel_tool::io_threads()), writers(vaskel_tool::io_threads());
        readers_ = &readers;
        writers_ = &writers;
        vaskel_tool::ProgressLine progress(int64_t(g_.k) * g_.size_per_split);
        progress_ = &progress;
        vaskel_tool::run_segments(
            plan, buffers_, [this](const vaskel_tool::Segment &s) { read(s); },
            [this](const vaskel_tool::Segment &s) { code(s); }, [this](const vaskel_tool::Segment &s) { write(s); });

        for (int id = 0; id < n_; ++id) {
            std::vector<int64_t> &blocks = result_.pieces[size_t(id)].damaged_blocks;
            if (checks_[size_t(id)])
                for (int64_t b = 0; b < object_.sums->blocks_per_piece(); ++b)
                    if (checks_[size_t(id)]->damaged(b)) blocks.push_back(b);
            blocks.insert(blocks.end(), located_[size_t(id)].begin(), located_[size_t(id)].end());
            result_.pieces[size_t(id)].rewritten = outputs_ != nullptr && outputs_of_[size_t(id)] >= 0;
        }
        for (int fd : fds_)
            if (fd >= 0) close(fd);
        if (outputs_ != nullptr) {
            for (int out : outputs_of_)
                if (out >= 0) outputs_->resize(out, g_.size_per_split);
            decoded_->resize(g_.data_size);
        }
        if (new_sums_) {
            // Created last, so renamed last: whoever sees it sees the repaired pieces.
            const std::string text = new_sums_->text();
            const int out = outputs_->create(object_.files.checksum_file(), object_.files_directory);
            outputs_->write(out, text.data(), int64_t(text.size()), 0);
            result_.checksum_text = text;
            result_.checksums_rebuilt = parity_;
            result_.checksums_restored = !parity_;
        }
        return result_;
    }

private:
    // Refused before anything is allocated, rather than ended by the kernel
    // half way.
    void check_memory(int64_t bytes) const
    {
        int64_t available = int64_t(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGE_SIZE);
        struct rlimit limit;
        if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && int64_t(limit.rlim_cur) < available)
            available = int64_t(limit.rlim_cur);
        if (bytes > available)
            raise_failure("Decoding k %d, m %d, w %d, packetsize %d with %" PRId64 " bytes per piece takes %" PRId64
                          " bytes of memory; %" PRId64 " are available. Nothing was written.",
                          g_.k, g_.m, g_.w, g_.packetsize, g_.size_per_split, bytes, available);
    }

    void open_pieces()
    {
        fds_.assign(size_t(n_), -1);
        checks_.resize(size_t(n_));
        located_.resize(size_t(n_));
        outputs_of_.assign(size_t(n_), -1);
        for (int id = 0; id < n_; ++id) {
            const Piece &p = object_.pieces[size_t(id)];
            rebuilt_checks_.emplace_back();
            if (p.state == PieceState::present) {
                fds_[size_t(id)] = open(p.source.c_str(), O_RDONLY | O_CLOEXEC);
                if (fds_[size_t(id)] < 0) raise_failure("Unable to open %s: %s", p.path.c_str(), std::strerror(errno));
                if (object_.sums)
                    checks_[size_t(id)] = std::make_unique<PieceCheck>(*object_.sums, id, fds_[size_t(id)], p.path);
            }
            if (object_.sums)
                rebuilt_checks_.back() = std::make_unique<RebuiltCheck>(*object_.sums, id, p.state != PieceState::present,
                                                                        checks_[size_t(id)].get());
        }
    }

    // Stripes at [from, to) of the pieces cannot be rebuilt: `count` pieces
    // are lost or damaged there (those of `ids`).
    void beyond(int64_t from, int count, const std::string &ids, int64_t to = -1)
    {
        std::string why;
        if (to < 0)
            why = std::to_string(object_.lost()) + " pieces are lost; with m " + std::to_string(g_.m) + " at most " +
                  std::to_string(g_.m) + " can be rebuilt";
        else
            why = "at bytes " + std::to_string(from) + " to " + std::to_string(to - 1) + " of the pieces, " +
                  std::to_string(count) + " are lost or damaged (" + ids + "); with m " + std::to_string(g_.m) +
                  " at most " + std::to_string(g_.m) + " can be rebuilt";
        mark_beyond(why);
    }

    void mark_beyond(const std::string &why)
    {
        if (outputs_ != nullptr) raise_failure("%s. Nothing was written.", why.c_str());
        std::lock_guard<std::mutex> lock(beyond_mutex_);
        if (result_.repairable) result_.beyond_repair = why;
        result_.repairable = false;
    }

    // The pieces are read and checked a few at a time: one thread copies
    // from the page cache at a few GB/s.
    void read(const vaskel_tool::Segment &s)
    {
        Damage damage(static_cast<size_t>(n_));
        readers_->run(n_, [&](int id) { read_piece(s, id, damage[size_t(id)]); });
        runs_[size_t(s.slot)] = runs_of(damage, s.length);
    }

    void read_piece(const vaskel_tool::Segment &s, int id, std::vector<std::pair<int64_t, int64_t>> &ranges)
    {
        const int fd = fds_[size_t(id)];
        if (fd < 0) {
            ranges.push_back({0, s.length});
            return;
        }
        read_piece_bytes(fd, object_.pieces[size_t(id)].path, s.devices[id], s.length, s.offset);
        if (!checks_[size_t(id)]) return;
        PieceCheck &check = *checks_[size_t(id)];
        check.check(s.devices[id], s.offset, s.length);
        // A damaged block costs every stripe it touches.
        const ObjectChecksums &sums = *object_.sums;
        for (int64_t b = s.offset / sums.block_size;
             b < sums.blocks_per_piece() && sums.block_offset(b) < s.offset + s.length; ++b) {
            if (!check.damaged(b)) continue;
            const int64_t start = sums.block_offset(b) / stripe_ * stripe_;
            const int64_t end = (sums.block_offset(b) + sums.block_length(b) + stripe_ - 1) / stripe_ * stripe_;
            const int64_t from = std::max(start, s.offset) - s.offset, to = std::min(end, s.offset + s.length) - s.offset;
            if (!ranges.empty() && ranges.back().second >= from)
                ranges.back().second = std::max(ranges.back().second, to);
            else
                ranges.push_back({from, to});
        }
    }

    void code(const vaskel_tool::Segment &s)
    {
        std::vector<Run> &runs = runs_[size_t(s.slot)];
        if (parity_) check_parity(s, runs);
        for (Run &run : runs) {
            if (int(run.erased.size()) > g_.m) {
                // Missing whole pieces beyond m were refused before the run.
                if (object_.lost() <= g_.m)
                    beyond(s.offset + run.begin, int(run.erased.size()), id_list(run.erased, object_),
                           s.offset + run.end);
                run.erased.clear();  // a verify goes on to find the rest
                continue;
            }
            std::vector<int> list = run.erased;
            list.push_back(-1);
            result_.engine_ms += engine_.decode_at(list, s.devices, run.begin, run.end - run.begin);
        }
    }

    // Without checksums: every stripe whose parity fails is put down to the
    // one piece whose rebuilt content makes every parity equation of the
    // stripe hold; when none or several do, the stripe is beyond repair.
    void check_parity(const vaskel_tool::Segment &s, std::vector<Run> &runs)
    {
        std::vector<int> lost;
        for (int id = 0; id < n_; ++id)
            if (fds_[size_t(id)] < 0) lost.push_back(id);
        char *const *data = s.devices;
        char *const *coding = s.devices + g_.k;
        if (!lost.empty()) engine_.decode(with_end(lost), data, coding, s.length);
        std::vector<char *> parity;
        for (auto &p : parity_coding_) parity.push_back(p.data());
        engine_.encode(data, parity.data(), s.length);

        Damage damage(static_cast<size_t>(n_));
        for (int id : lost) damage[size_t(id)].push_back({0, s.length});
        for (int64_t at = 0; at < s.length; at += stripe_) {
            bool holds = true;
            for (int i = 0; i < g_.m && holds; ++i) holds = std::memcmp(parity[size_t(i)] + at, coding[i] + at, size_t(stripe_)) == 0;
            if (holds) continue;
            const int culprit = g_.m - int(lost.size()) >= 2 ? explain(s, at, lost) : -2;
            if (culprit < 0) {
                std::string why = "at bytes " + std::to_string(s.offset + at) + " to " +
                                  std::to_string(s.offset + at + stripe_ - 1) + " of the pieces the parity fails, and ";
                why += culprit == -2 ? "without checksums one parity equation cannot tell which piece is damaged"
                                     : "no single piece explains it";
                mark_beyond(why);
                continue;
            }
            auto &ranges = damage[size_t(culprit)];
            if (!ranges.empty() && ranges.back().second == at)
                ranges.back().second = at + stripe_;
            else
                ranges.push_back({at, at + stripe_});
            const int64_t block = (s.offset + at) / block_;
            const int64_t last = (s.offset + at + stripe_ - 1) / block_;
            for (int64_t b = block; b <= last; ++b)
                if (located_[size_t(culprit)].empty() || located_[size_t(culprit)].back() < b)
                    located_[size_t(culprit)].push_back(b);
        }
        runs = runs_of(damage, s.length);
    }

    static std::vector<int> with_end(std::vector<int> ids)
    {
        ids.push_back(-1);
        return ids;
    }

    // The one piece, besides the lost ones, whose rebuild makes the stripe at
    // `at` consistent; -1 when none or more than one does.
    int explain(const vaskel_tool::Segment &s, int64_t at, const std::vector<int> &lost)
    {
        int found = -1;
        for (int candidate = 0; candidate < n_; ++candidate) {
            if (std::count(lost.begin(), lost.end(), candidate)) continue;
            std::vector<char *> copy;
            for (int id = 0; id < n_; ++id) {
                std::memcpy(stripe_copy_[size_t(id)].data(), s.devices[id] + at, size_t(stripe_));
                copy.push_back(stripe_copy_[size_t(id)].data());
            }
            std::vector<int> erased = lost;
            erased.insert(std::upper_bound(erased.begin(), erased.end(), candidate), candidate);
            engine_.decode(with_end(erased), copy.data(), copy.data() + g_.k, stripe_);
            std::vector<char *> parity;
            for (auto &p : stripe_parity_) parity.push_back(p.data());
            engine_.encode(copy.data(), parity.data(), stripe_);
            bool holds = true;
            for (int i = 0; i < g_.m && holds; ++i)
                holds = std::memcmp(parity[size_t(i)], copy[size_t(g_.k + i)], size_t(stripe_)) == 0;
            if (!holds) continue;
            if (found >= 0) return -1;
            found = candidate;
        }
        return found;
    }

    // Zeros are left holes, as the encoder leaves them: a sparse input
    // stays sparse through a repair. The outputs get their sizes at the end.
    void put(int out, const char *bytes, int64_t size, int64_t offset)
    {
        if (!vaskel_tool::all_zero(bytes, size)) outputs_->write(out, bytes, size, offset);
    }

    // Output of piece `id`, beginning with its bytes before `offset`, which
    // are intact and unchanged in its file. None for a piece whose directory
    // is missing: it is rebuilt there or nowhere.
    void start_output(int id, int64_t offset)
    {
        const Piece &p = object_.pieces[size_t(id)];
        if (!p.rebuildable) return;
        const int out = outputs_->create(p.rebuild_path, p.rebuild_directory);
        outputs_of_[size_t(id)] = out;
        std::vector<char> copy(size_t(std::min<int64_t>(offset, int64_t(8) << 20)));
        for (int64_t at = 0; at < offset;) {
            const int64_t n = std::min<int64_t>(offset - at, int64_t(copy.size()));
            read_piece_bytes(fds_[size_t(id)], object_.pieces[size_t(id)].path, copy.data(), n, at);
            put(out, copy.data(), n, at);
            at += n;
        }
    }

    void write(const vaskel_tool::Segment &s)
    {
        const std::vector<Run> &runs = runs_[size_t(s.slot)];
        // Each piece's rebuilt bytes in this segment, adjacent runs joined.
        std::vector<std::vector<std::pair<int64_t, int64_t>>> rebuilt(static_cast<size_t>(n_));
        for (const Run &run : runs)
            for (int id : run.erased) {
                auto &ranges = rebuilt[size_t(id)];
                if (!ranges.empty() && ranges.back().second == run.begin)
                    ranges.back().second = run.end;
                else
                    ranges.push_back({run.begin, run.end});
            }
        // Outputs are made here, on one thread; the writes then go a few at
        // a time, the decoded file's as one job, so that no output is
        // written from two threads.
        if (outputs_ != nullptr)
            for (int id = 0; id < n_; ++id)
                if (!rebuilt[size_t(id)].empty() && outputs_of_[size_t(id)] < 0 && !result_.parity_unchecked)
                    start_output(id, s.offset);
        writers_->run(n_ + 1, [&](int id) {
            if (id == n_)
                write_decoded(s);
            else
                write_piece(s, id, rebuilt[size_t(id)]);
        });
        progress_->advance(int64_t(g_.k) * s.length);
    }

    void write_piece(const vaskel_tool::Segment &s, int id, const std::vector<std::pair<int64_t, int64_t>> &rebuilt)
    {
        if (object_.sums)
            for (const auto &[from, to] : rebuilt) {
                const int64_t failed =
                    rebuilt_checks_[size_t(id)]->check(s.devices[id], s.offset, s.offset + from, s.offset + to);
                if (failed >= 0)
                    mark_beyond("block " + std::to_string(failed) + " of " + object_.pieces[size_t(id)].path +
                                " was rebuilt from pieces that pass their checksums and still fails its own: "
                                "the object is not the one its checksum file describes");
            }
        if (outputs_ == nullptr) return;
        if (new_sums_) new_sums_->add(id, s.offset, s.devices[id], s.length);
        if (outputs_of_[size_t(id)] >= 0) put(outputs_of_[size_t(id)], s.devices[id], s.length, s.offset);
    }

    // The data pieces' slices, in order, clipped to the data size.
    void write_decoded(const vaskel_tool::Segment &s)
    {
        if (outputs_ == nullptr) return;
        for (int j = 0; j < g_.k; ++j) {
            const int64_t start = int64_t(j) * g_.size_per_split + s.offset;
            if (start >= g_.data_size) break;
            decoded_->write(s.devices[j], std::min(s.length, g_.data_size - start), start);
        }
    }

    const CodedObject &object_;
    const Metadata &g_;
    CodingEngine &engine_;
    AtomicOutputs *outputs_;
    DecodedOutput *decoded_;
    const int n_;
    const int64_t stripe_, block_;
    bool parity_ = false;
    DecodeResult result_;
    std::mutex beyond_mutex_;

    std::vector<int> fds_;
    std::vector<std::unique_ptr<PieceCheck>> checks_;            // reader's
    std::vector<std::unique_ptr<RebuiltCheck>> rebuilt_checks_;  // writer's
    std::vector<std::vector<int64_t>> located_;                  // coder's: blocks the parity put down to a piece
    std::vector<std::vector<Run>> runs_;                         // per slot
    std::vector<int> outputs_of_;                                // writer's
    vaskel_tool::ProgressLine *progress_ = nullptr;  // writer's
    vaskel_tool::FanOut *readers_ = nullptr, *writers_ = nullptr;
    std::unique_ptr<vaskel_tool::ChecksumWriter> new_sums_;  // writer's

    std::vector<std::vector<char>> parity_coding_, stripe_copy_, stripe_parity_;
};

}  // namespace

DecodeResult decode_object(const CodedObject &object, CodingEngine &engine, AtomicOutputs *outputs,
                           DecodedOutput *decoded)
{
    return DecodeRun(object, engine, outputs, decoded).run();
}
