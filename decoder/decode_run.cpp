#include "decode_run.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>

#include "block_checks.h"
#include "damage.h"
#include "fail.h"
#include "fan_out.h"
#include "parity_locator.h"
#include "read_exactly.h"
#include "progress_line.h"
#include "regular_file.h"
#include "segment_pipeline.h"

using vaskel_tool::AtomicOutputs;
using vaskel_tool::CodingEngine;
using vaskel_tool::Metadata;
using vaskel_tool::ObjectChecksums;
using vaskel_tool::raise_failure;

namespace {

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
        checks_parity_ = !object.sums;
        if (checks_parity_ && g_.m - object.lost() <= 0) {
            checks_parity_ = false;
            result_.parity_unchecked = true;
        }
    }

    DecodeResult run()
    {
        if (object_.lost() > g_.m) beyond(0, object_.lost(), "");
        // No piece to read: nothing to walk, however many bytes the
        // metadata claims (10^18 took --verify forever).
        if (object_.lost() == n_) return result_;
        int64_t unit = engine_.unit();
        // Segments of whole blocks where that costs little: no block is then
        // finished from the file.
        // Below 2^61: a unit is below 2^31 bytes and a block no larger than
        // kLargestChecksumBlock, which the checksum file's reader holds it to.
        const int64_t both = std::lcm(unit, block_);
        // The parity check encodes: its m coding buffers, and the engine's staging.
        const int64_t buffers =
            int64_t(vaskel_tool::kSegmentSlots) * n_ + (checks_parity_ ? g_.m + engine_.own_buffers() : 0);
        if (object_.sums && both <= vaskel_tool::kSegmentBudget / buffers && both <= engine_.max_call()) unit = both;
        const vaskel_tool::SegmentLayout layout =
            vaskel_tool::lay_out_segments(g_.size_per_split, unit, buffers, vaskel_tool::kSegmentBudget, engine_.max_call());
        check_memory(buffers * layout.segment_bytes + engine_.own_bytes());
        const vaskel_tool::SegmentBuffers buffers_(vaskel_tool::kSegmentSlots, n_, layout.segment_bytes,
                                                   engine_.page_locked());
        ranges_.resize(size_t(vaskel_tool::kSegmentSlots));
        lost_.resize(size_t(vaskel_tool::kSegmentSlots));
        failed_at_.assign(size_t(n_), INT64_MAX);

        open_pieces();
        if (checks_parity_) parity_ = std::make_unique<ParityLocator>(g_, block_, engine_, layout.segment_bytes);
        if (outputs_ != nullptr) {
            // A piece rebuilt where nothing can check it is not written back.
            for (int id = 0; id < n_; ++id)
                if (object_.pieces[size_t(id)].state != PieceState::present && !result_.parity_unchecked)
                    start_output(id, 0);
            if (object_.restore_metadata) {
                const int meta = outputs_->create(object_.files.metadata_file(), object_.files_directory);
                outputs_->write(meta, object_.meta_text.data(), int64_t(object_.meta_text.size()), 0);
            }
            if (!object_.writes_back) {
                // Nothing goes back, a checksum file no more than a piece.
            } else if (checks_parity_) {
                struct stat unknown {};
                unknown.st_size = g_.data_size;  // the input's time is not known
                new_sums_ = std::make_unique<vaskel_tool::ChecksumWriter>(
                    object_.identity ? *object_.identity : vaskel_tool::new_identity(unknown), object_.meta_text,
                    vaskel_tool::kChecksumBlock, object_.source);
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
            layout, buffers_, [this](const vaskel_tool::Segment &s) { read(s); },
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
            result_.checksums_rebuilt = checks_parity_;
            result_.checksums_restored = !checks_parity_;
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
                struct stat st;
                fds_[size_t(id)] = vaskel_tool::open_regular(p.source, O_RDONLY, vaskel_tool::Follow::yes, st);
                if (fds_[size_t(id)] < 0)
                    raise_failure("Unable to open %s: %s", p.path.c_str(),
                                  vaskel_tool::open_refusal(fds_[size_t(id)], st, errno).c_str());
                if (object_.sums)
                    checks_[size_t(id)] = std::make_unique<PieceCheck>(*object_.sums, id, fds_[size_t(id)], p.path);
            }
            // A piece with no line of checksums is rebuilt from checked
            // survivors, and nothing is left to check it against.
            if (object_.sums && object_.sums->has_line(id))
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
        ranges_[size_t(s.slot)] = erased_ranges(damage, s.length);
        std::vector<int> &lost = lost_[size_t(s.slot)];
        lost.clear();
        for (int id = 0; id < n_; ++id)
            if (fds_[size_t(id)] < 0 || failed_at_[size_t(id)] <= s.offset) lost.push_back(id);
    }

    void read_piece(const vaskel_tool::Segment &s, int id, Ranges &ranges)
    {
        const int fd = fds_[size_t(id)];
        if (fd < 0 || failed_at_[size_t(id)] <= s.offset) {
            ranges.push_back({0, s.length});
            return;
        }
        const std::string &path = object_.pieces[size_t(id)].path;
        try {
            read_piece_bytes(fd, path, s.devices[id], s.length, s.offset);
            if (checks_[size_t(id)]) checks_[size_t(id)]->check(s.devices[id], s.offset, s.length);
        } catch (const vaskel_tool::ReadFailure &failure) {
            // A failing disk loses the piece from here on, not the decode:
            // its bytes are rebuilt from the others as a lost piece's are.
            failed_at_[size_t(id)] = s.offset;
            if (checks_[size_t(id)]) checks_[size_t(id)]->lost_from(s.offset);
            std::fprintf(stderr, "Lost %s from byte %" PRId64 " on: %s\n", path.c_str(), s.offset, failure.what());
            ranges.assign(1, {0, s.length});
            return;
        }
        if (!checks_[size_t(id)]) return;
        PieceCheck &check = *checks_[size_t(id)];
        // A damaged block costs every stripe it touches.
        const ObjectChecksums &sums = *object_.sums;
        for (int64_t b = s.offset / sums.block_size;
             b < sums.blocks_per_piece() && sums.block_offset(b) < s.offset + s.length; ++b) {
            if (!check.damaged(b)) continue;
            const int64_t start = sums.block_offset(b) / stripe_ * stripe_;
            const int64_t end = (sums.block_offset(b) + sums.block_length(b) + stripe_ - 1) / stripe_ * stripe_;
            add_range(ranges, std::max(start, s.offset) - s.offset, std::min(end, s.offset + s.length) - s.offset);
        }
    }

    void code(const vaskel_tool::Segment &s)
    {
        std::vector<ErasedRange> &ranges = ranges_[size_t(s.slot)];
        if (parity_) {
            const std::vector<int> &lost = lost_[size_t(s.slot)];
            ranges = erased_ranges(
                parity_->locate(s, lost, located_, [this](const std::string &why) { mark_beyond(why); }), s.length);
        }
        for (ErasedRange &run : ranges) {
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
            result_.engine_ms += std::chrono::duration<double, std::milli>(
                                     engine_.decode_at(list, s.devices, run.begin, run.end - run.begin))
                                     .count();
        }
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
        // Each piece's rebuilt bytes in this segment, adjacent ranges joined.
        Damage rebuilt(static_cast<size_t>(n_));
        for (const ErasedRange &run : ranges_[size_t(s.slot)])
            for (int id : run.erased) add_range(rebuilt[size_t(id)], run.begin, run.end);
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

    void write_piece(const vaskel_tool::Segment &s, int id, const Ranges &rebuilt)
    {
        if (rebuilt_checks_[size_t(id)])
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
    bool checks_parity_ = false;
    DecodeResult result_;
    std::mutex beyond_mutex_;

    std::vector<int> fds_;
    std::vector<std::unique_ptr<PieceCheck>> checks_;            // reader's
    std::vector<std::unique_ptr<RebuiltCheck>> rebuilt_checks_;  // writer's
    std::vector<std::vector<int64_t>> located_;                  // coder's: blocks the parity put down to a piece
    std::vector<std::vector<ErasedRange>> ranges_;               // per slot
    std::vector<std::vector<int>> lost_;                         // per slot: the pieces lost in its segment
    std::vector<int64_t> failed_at_;                             // reader's: where a piece's read failed, per piece
    std::vector<int> outputs_of_;                                // writer's
    vaskel_tool::ProgressLine *progress_ = nullptr;  // writer's
    vaskel_tool::FanOut *readers_ = nullptr, *writers_ = nullptr;
    std::unique_ptr<vaskel_tool::ChecksumWriter> new_sums_;  // writer's

    std::unique_ptr<ParityLocator> parity_;  // coder's, without checksums
};

}  // namespace

DecodeResult decode_object(const CodedObject &object, CodingEngine &engine, AtomicOutputs *outputs,
                           DecodedOutput *decoded)
{
    return DecodeRun(object, engine, outputs, decoded).run();
}
