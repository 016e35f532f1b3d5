#include "profile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>

#include "engine_limits.h"

namespace vaskel_ceph {

namespace {

// Keys a profile may hold beyond the code's own: the monitor's and the
// registry's.
const char *const kHostKeys[] = {"plugin", "stripe_unit", "directory"};
const char *const kCodeKeys[] = {"k", "m", "w", "packetsize", "technique", "vaskel-per-chunk-alignment", "mapping",
                                 "crush-root", "crush-failure-domain", "crush-device-class"};

// Ceph's bound on chunks of a pool: pg_pool_t::size and a CRUSH rule's
// max_size are 8-bit.
constexpr int kMostChunks = 255;

// The most a packet may be: the largest multiple of 8 an int holds.
constexpr int64_t kMostPacketsize = INT_MAX / 8 * 8;

// Bytes of a chunk beyond which the 32-bit chunk sizes of the interface
// could overflow.
constexpr uint64_t kMostAlignment = uint64_t(1) << 30;

class Reader {
public:
    Reader(Profile &profile, std::ostream *ss) : profile_(profile), ss_(ss) {}

    bool failed() const { return failed_; }

    std::ostream &refuse()
    {
        // Without a stream the text goes to null_, and the refusal still counts.
        failed_ = true;
        return ss_ ? *ss_ : null_;
    }

    // The value of key, or def (written into the profile) when it is absent.
    // An empty def makes the key required.
    std::string text(const std::string &key, const std::string &def)
    {
        auto it = profile_.find(key);
        // An empty value counts as absent: an empty w becomes 8, while an empty k is refused as
        // not set.
        if (it == profile_.end() || it->second.empty()) {
            if (def.empty()) return {};
            profile_[key] = def;
            return def;
        }
        return it->second;
    }

    // A number is a whole decimal string, digits only: " 4", "+4" or "4 "
    // would be stored as given and read otherwise by another parser.
    int64_t integer(const std::string &key, const std::string &def, int64_t least, int64_t most)
    {
        const std::string value = text(key, def);
        if (value.empty()) {
            refuse() << key << " must be set (" << key << "=N, " << least << " to " << most << ")\n";
            return 0;
        }
        if (value.find_first_not_of("0123456789") != std::string::npos) {
            refuse() << key << "=" << value << " is not an integer (digits only)\n";
            return 0;
        }
        int64_t n = 0;
        for (char c : value) {
            n = n * 10 + (c - '0');
            if (n > most) break;
        }
        if (n < least || n > most) {
            refuse() << key << "=" << value << " must be " << least << " to " << most << "\n";
            return 0;
        }
        return n;
    }

    bool boolean(const std::string &key, const char *def)
    {
        const std::string value = text(key, def);
        if (value == "true" || value == "yes") return true;
        if (value == "false" || value == "no") return false;
        refuse() << key << "=" << value << " must be true or false\n";
        return false;
    }

private:
    Profile &profile_;
    std::ostream *ss_;
    std::ostringstream null_;
    bool failed_ = false;
};

bool one_of(const std::string &key, const char *const *first, const char *const *last)
{
    return std::find_if(first, last, [&](const char *k) { return key == k; }) != last;
}

}  // namespace

uint64_t Geometry::alignment() const
{
    // jerasure cauchy_orig's: a whole object of k chunks of 4 stripes (16
    // when a stripe of ints is not a multiple of 16 bytes), or, per chunk, a
    // stripe rounded up to 16 bytes (whole stripes only: parse refuses the
    // rest).
    if (per_chunk_alignment) return (stripe() + 15) / 16 * 16;
    if (stripe() * 4 % 16 != 0) return uint64_t(k) * stripe() * 16;
    // With k=4, w=8 and packetsize=256 a stripe is 2048 bytes, so the object is padded to a
    // multiple of 32768, which is 8192 per chunk.
    return uint64_t(k) * stripe() * 4;
}

uint64_t Geometry::chunk_size(uint64_t object_size) const
{
    const uint64_t a = alignment();
    if (per_chunk_alignment) {
        // jerasure asserts the chunk is at least one alignment; a small object
        // takes one alignment here.
        const uint64_t chunk = (object_size + uint64_t(k) - 1) / uint64_t(k);
        // With k=3 and an alignment of 4096, 12289 bytes make 4097 per chunk, rounded up to 8192.
        // An empty object gives 0.
        return (chunk + a - 1) / a * a;
    }
    // The alignment is a multiple of k, so the last division is exact.
    return (object_size + a - 1) / a * a / uint64_t(k);
}

int default_packetsize(int, int, int w)
{
    // Stripes of 2 KiB (packetsize 256 at w 8): fastest of 64 to 2048 at
    // k 4 m 2 and k 10 m 4, objects of 1 and 4 MiB, in the plugin bench's
    // encode, decode and read rows (bench/README.md), and a stripe width an
    // eighth of packetsize 2048's, which pads small objects less.
    // A multiple of 16, so that w * packetsize is too, as per-chunk
    // alignment asks, whatever w.
    constexpr int kStripeBytes = 2048;
    return std::max(16, kStripeBytes / w / 16 * 16);
}

int parse(Profile &profile, Geometry *g, std::ostream *ss)
{
    Reader r(profile, ss);
    for (const auto &entry : profile) {
        if (one_of(entry.first, std::begin(kHostKeys), std::end(kHostKeys)) ||
            one_of(entry.first, std::begin(kCodeKeys), std::end(kCodeKeys)))
            continue;
        std::ostream &out = r.refuse() << "unknown key " << entry.first << " (the keys are ";
        for (const char *key : kCodeKeys) out << (key == kCodeKeys[0] ? "" : ", ") << key;
        out << ")\n";
    }
    const std::string technique = r.text("technique", "cauchy");
    if (technique != "cauchy") r.refuse() << "technique=" << technique << " is not one of vaskel's: cauchy\n";

    g->k = int(r.integer("k", "", 2, kMostChunks - 1));
    g->m = int(r.integer("m", "", 1, kMostChunks - 1));
    g->w = int(r.integer("w", "8", 1, 32));
    if (r.failed()) return -EINVAL;
    g->packetsize = int(r.integer("packetsize", std::to_string(default_packetsize(g->k, g->m, g->w)), 1,
                                  kMostPacketsize));
    g->per_chunk_alignment = r.boolean("vaskel-per-chunk-alignment", "false");
    g->crush_root = r.text("crush-root", "default");
    g->crush_failure_domain = r.text("crush-failure-domain", "host");
    g->crush_device_class = r.text("crush-device-class", "");
    if (r.failed()) return -EINVAL;

    if (!vaskel::packetsize_fits(g->packetsize))
        r.refuse() << "packetsize=" << g->packetsize << " must be a multiple of 8\n";
    if (g->k + g->m > kMostChunks)
        r.refuse() << "k=" << g->k << " plus m=" << g->m << " is more than the " << kMostChunks
                   << " chunks a Ceph pool can place\n";
    else if (!vaskel::cauchy_fits(g->k, g->m, g->w))
        r.refuse() << "k=" << g->k << " plus m=" << g->m << " is more than the " << vaskel::field_points(g->w)
                   << " points of GF(2^" << g->w << "): raise w\n";
    if (r.failed()) return -EINVAL;
    if (auto fault = vaskel::plain_geometry_fault(g->k, g->m, g->w, g->packetsize, vaskel::Direction::decode))
        r.refuse() << *fault << "\n";
    if (g->per_chunk_alignment && g->stripe() % 16 != 0)
        r.refuse() << "with vaskel-per-chunk-alignment, w * packetsize must be a multiple of 16 (w=" << g->w
                   << " packetsize=" << g->packetsize << " gives " << g->stripe()
                   << "), so that a chunk is whole stripes\n";
    if (g->alignment() > kMostAlignment)
        r.refuse() << "w=" << g->w << " and packetsize=" << g->packetsize << " (with k=" << g->k
                   << ") align chunks to " << g->alignment() << " bytes, more than " << kMostAlignment << "\n";

    g->mapping.clear();
    auto mapping = profile.find("mapping");
    if (mapping != profile.end() && !mapping->second.empty()) {
        const std::string &map = mapping->second;
        const size_t other = map.find_first_not_of("D_");
        std::vector<int> coding;
        for (size_t position = 0; position < map.size(); ++position)
            (map[position] == 'D' ? g->mapping : coding).push_back(int(position));
        if (other != std::string::npos)
            r.refuse() << "mapping=" << map << " has '" << map[other] << "' at position " << other
                       << ": D (data) and _ (coding) only\n";
        else if (int(map.size()) != g->chunks() || int(g->mapping.size()) != g->k)
            r.refuse() << "mapping=" << map << " must have k + m = " << g->chunks() << " positions, k = " << g->k
                       << " of them D (data)\n";
        g->mapping.insert(g->mapping.end(), coding.begin(), coding.end());
    }
    return r.failed() ? -EINVAL : 0;
}

}  // namespace vaskel_ceph
