// From a GF(2) matrix to the XOR program of a plan.
//
// Shared sums: sums of two terms that several rows contain are computed once
// into a temporary (greedy, most frequent pair first, as Paar's method), the
// pair's rows then holding the temporary instead. A temporary left with a
// single use is folded back into its user, so that every op is one fused
// multi-input XOR: what costs on a CPU is the loads and stores of packets,
// not the XORs between registers.
//
// The search keeps, for each term, the set of output rows holding it as a
// bit mask, so that the count of a pair is the popcount of two masks ANDed;
// everything it needs is sized once before it starts.
#include "program.h"

#include <algorithm>

#include "pair_counts.h"

namespace vaskel {
namespace cpu_engine {

size_t Program::xors() const
{
    size_t n = 0;
    for (const Op &op : ops)
        if (op.count > 1) n += size_t(op.count - 1);
    return n;
}

size_t plain_xors(const std::vector<uint8_t> &matrix, int outputs, int sources)
{
    size_t n = 0;
    for (int r = 0; r < outputs; ++r) {
        size_t ones = 0;
        for (int c = 0; c < sources; ++c) ones += matrix[size_t(r) * sources + c];
        if (ones > 0) n += ones - 1;
    }
    return n;
}

namespace {

// A pair shared by n rows saves n - 1 XORs but costs an op of its own (a
// store, and loads of the pair) and a row of scratch; measured on AVX2,
// pairs of four rows and more pay.
constexpr int kMinShared = 4;

// Beyond this many set bits (k 10, m 4, w 32 has about 20,000) the search
// is not run and the plain program is.
constexpr size_t kMostOnesShared = size_t(1) << 16;

// The search costs about the square of the sources it looks across: beyond
// this many, the columns are searched in blocks of about this many each,
// pairs never crossing two blocks (a few more XORs, for a search that stays
// linear in k; bench_planning's plan_encode_program at k 300 shows both).
constexpr int kMostSearchedSources = 2048;

// The terms (sources 0..S-1, temporary t as S + t) with the output rows that
// hold each, as masks of Words words (0: as many as the rows need), and the
// pair each temporary sums.
template <size_t Words>
class Search {
public:
    Search(const std::vector<uint8_t> &matrix, int outputs, int sources, int first, int last, size_t most_temps)
        : words_(Words ? Words : (size_t(outputs) + 63) / 64), first_(first), sources_(sources)
    {
        const size_t most_terms = size_t(last - first) + most_temps;
        masks_.assign(most_terms * words(), 0);
        count_.reserve(most_terms);
        partner_.reserve(most_terms);
        exact_.reserve(most_terms);
        pairs_.reserve(most_temps);
        terms_ = size_t(last - first);
        for (int r = 0; r < outputs; ++r) {
            const uint8_t *row = &matrix[size_t(r) * size_t(sources)];
            uint64_t *word = &masks_[size_t(r) / 64];
            for (int c = first; c < last; ++c) word[size_t(c - first) * words()] |= uint64_t(row[c]) << (r % 64);
        }
    }

    // Extracts shared pairs, most frequent first (lazy greedy: a term's best
    // count, an upper bound once a count with its partner may have fallen, is
    // recomputed only when it is the candidate). Its loops over the terms
    // are the kernels of pair_counts.h: the search is most of planning.
    void run()
    {
        count_.resize(terms_);
        partner_.resize(terms_);
        exact_.resize(terms_);
        for (size_t a = 0; a < terms_; ++a) best_of(a);
        while (!count_.empty()) {
            const size_t a = kernels_.first_highest(count_.data(), count_.size());
            if (count_[a] < kMinShared) break;
            if (!exact_[a]) {
                best_of(a);
                continue;
            }
            const size_t b = size_t(partner_[a]);
            const size_t t = extract(a, b);

            // Counts with a or b may have fallen; counts with t are new.
            count_.push_back(0);
            partner_.push_back(-1);
            exact_.push_back(0);
            kernels_.forget(partner_.data(), exact_.data(), t, int(a), int(b));
            if constexpr (Words == 1) {
                kernels_.raise(masks_.data(), t, masks_[t], count_.data(), partner_.data(), int(t));
            } else {
                for (size_t x = 0; x < t; ++x) {
                    const int n = count(x, t);
                    if (n > count_[x]) {
                        count_[x] = n;
                        partner_[x] = int(t);
                    }
                }
            }
            best_of(a);
            best_of(b);
            best_of(t);
        }
    }

    size_t terms() const { return terms_; }
    size_t temps() const { return pairs_.size(); }
    // Term x as the program numbers it, given the sources and the
    // temporaries of the blocks before this one.
    int term(size_t x, int temps_before) const
    {
        const size_t own_sources = terms_ - pairs_.size();
        return x < own_sources ? first_ + int(x) : sources_ + temps_before + int(x - own_sources);
    }
    const std::pair<int, int> &pair_of(size_t t) const { return pairs_[t]; }
    const uint64_t *mask(size_t x) const { return &masks_[x * words()]; }
    size_t words() const { return Words ? Words : words_; }

private:
    __attribute__((always_inline)) int count(size_t a, size_t b) const
    {
        const uint64_t *x = &masks_[a * words()], *y = &masks_[b * words()];
        int n = 0;
        for (size_t i = 0; i < words(); ++i) n += __builtin_popcountll(x[i] & y[i]);
        return n;
    }

    // The partner most often in a row with term a (the first of them), and
    // how often. Rows of temporaries are left out: each holds a pair that no
    // other row holds any more, whose count never reaches kMinShared.
    __attribute__((always_inline)) void best_of(size_t a)
    {
        if constexpr (Words == 1) {
            // a's own mask out of the way while the others are counted
            const uint64_t own = masks_[a];
            masks_[a] = 0;
            kernels_.most_shared(masks_.data(), terms_, own, &count_[a], &partner_[a]);
            masks_[a] = own;
            exact_[a] = 1;
            return;
        }
        // No count is above a's own rows: once one reaches them, no later
        // partner can come first.
        const int own = count(a, a);
        int most = 0, partner = -1;
        for (size_t t = 0; t < terms_ && most < own; ++t) {
            const int n = t == a ? 0 : count(a, t);
            if (n > most) {
                most = n;
                partner = int(t);
            }
        }
        count_[a] = most;
        partner_[a] = partner;
        exact_[a] = 1;
    }

    // Makes t = a ^ b, in place of a and b in every row that holds both;
    // returns t.
    size_t extract(size_t a, size_t b)
    {
        const size_t t = terms_++;
        uint64_t *x = &masks_[a * words()], *y = &masks_[b * words()], *z = &masks_[t * words()];
        for (size_t i = 0; i < words(); ++i) {
            z[i] = x[i] & y[i];
            x[i] &= ~z[i];
            y[i] &= ~z[i];
        }
        pairs_.emplace_back(int(a), int(b));
        return t;
    }

    const PairCounts &kernels_ = pair_counts();
    size_t words_;
    int first_, sources_;
    size_t terms_ = 0;
    std::vector<uint64_t> masks_;
    // Each term's best partner, how often they share a row, and whether
    // that count is exact.
    std::vector<int> count_, partner_, exact_;
    std::vector<std::pair<int, int>> pairs_;  // temporary t sums terms pairs_[t] (as this search numbers them)
};

// Rows as one array of terms: row r is terms[start[r], start[r + 1]).
struct RowLists {
    std::vector<int> start{0};
    std::vector<int> terms;

    const int *begin(size_t r) const { return terms.data() + start[r]; }
    const int *end(size_t r) const { return terms.data() + start[r + 1]; }
    void close() { start.push_back(int(terms.size())); }
};

// The output rows after the search (or without one: each its sources), in
// any order, and the pair of terms each temporary sums. A row never holds
// more terms than its set bits (a pair taken puts one term for two), so each
// row has that room in one array.
struct SearchedRows {
    int temps = 0;
    std::vector<int> start, filled, terms;       // output row r: terms[start[r], start[r] + filled[r])
    std::vector<std::pair<int, int>> temp_pairs;  // per temporary

    SearchedRows(const std::vector<uint8_t> &matrix, int outputs, int sources)
        : start(size_t(outputs) + 1, 0), filled(size_t(outputs), 0)
    {
        for (int r = 0; r < outputs; ++r) {
            int ones = 0;
            for (int c = 0; c < sources; ++c) ones += matrix[size_t(r) * sources + c];
            start[size_t(r) + 1] = start[size_t(r)] + ones;
        }
        terms.resize(size_t(start.back()));
    }
    void add(size_t r, int term) { terms[size_t(start[r] + filled[r]++)] = term; }
    const int *begin(size_t r) const { return terms.data() + start[r]; }
    const int *end(size_t r) const { return terms.data() + start[r] + filled[r]; }
};

// The block's search into the rows: its temporaries after those of the
// blocks before, each term in the rows its mask holds.
template <class Searched>
void take(const Searched &s, SearchedRows &rows)
{
    const int before = rows.temps;
    for (size_t t = 0; t < s.temps(); ++t) {
        const auto &p = s.pair_of(t);
        rows.temp_pairs.emplace_back(s.term(size_t(p.first), before), s.term(size_t(p.second), before));
    }
    rows.temps += int(s.temps());
    for (size_t x = 0; x < s.terms(); ++x) {
        const uint64_t *mask = s.mask(x);
        const int term = s.term(x, before);
        for (size_t i = 0; i < s.words(); ++i)
            for (uint64_t bits = mask[i]; bits != 0; bits &= bits - 1)
                rows.add(i * 64 + size_t(__builtin_ctzll(bits)), term);
    }
}

SearchedRows searched_rows(const std::vector<uint8_t> &matrix, int outputs, int sources, bool search)
{
    SearchedRows rows(matrix, outputs, sources);
    if (!search) {
        for (int r = 0; r < outputs; ++r)
            for (int c = 0; c < sources; ++c)
                if (matrix[size_t(r) * sources + c]) rows.add(size_t(r), c);
        return rows;
    }
    const int blocks = (sources + kMostSearchedSources - 1) / kMostSearchedSources;
    for (int block = 0; block < blocks; ++block) {
        const int first = int(int64_t(sources) * block / blocks), last = int(int64_t(sources) * (block + 1) / blocks);
        size_t ones = 0;
        for (int r = 0; r < outputs; ++r)
            for (int c = first; c < last; ++c) ones += matrix[size_t(r) * sources + c];
        // Each pair taken removes kMinShared set bits or more from the rows.
        const size_t most_temps = ones / kMinShared + 1;
        if (outputs <= 64) {
            Search<1> s(matrix, outputs, sources, first, last, most_temps);
            s.run();
            take(s, rows);
        } else if (outputs <= 128) {
            Search<2> s(matrix, outputs, sources, first, last, most_temps);
            s.run();
            take(s, rows);
        } else {
            Search<0> s(matrix, outputs, sources, first, last, most_temps);
            s.run();
            take(s, rows);
        }
    }
    return rows;
}

}  // namespace

Program make_program(const std::vector<uint8_t> &matrix, int outputs, int sources, bool optimise)
{
    size_t ones = 0;
    for (uint8_t b : matrix) ones += b;
    const SearchedRows searched = searched_rows(matrix, outputs, sources, optimise && ones <= kMostOnesShared);
    const int temps_made = searched.temps;
    const size_t row_count = size_t(outputs) + size_t(temps_made);
    auto is_temp = [&](int x) { return x >= sources; };

    // A temporary used once is folded into its user, recursively: a chain of
    // them becomes one op.
    std::vector<int> uses(size_t(temps_made), 0);
    for (int x : searched.terms)
        if (is_temp(x)) ++uses[size_t(x - sources)];
    for (const auto &p : searched.temp_pairs)
        for (int x : {p.first, p.second})
            if (is_temp(x)) ++uses[size_t(x - sources)];
    auto folded = [&](int t) { return uses[size_t(t)] == 1; };

    // Each row kept (outputs, and temporaries not folded) as the sorted terms
    // of its expansion; a term twice in a row is no term: x ^ x = 0.
    RowLists rows;
    rows.start.reserve(row_count + 1);
    std::vector<char> seen(size_t(sources) + size_t(temps_made), 0);  // 1: seen, 3: seen an odd number of times
    std::vector<int> touched, stack;
    auto expand = [&](const int *begin, const int *end) {
        touched.clear();
        stack.assign(begin, end);
        while (!stack.empty()) {
            const int x = stack.back();
            stack.pop_back();
            if (is_temp(x) && folded(x - sources)) {
                const auto &p = searched.temp_pairs[size_t(x - sources)];
                stack.push_back(p.second);
                stack.push_back(p.first);
                continue;
            }
            char &s = seen[size_t(x)];
            if (s == 0) touched.push_back(x);
            s = char((s ^ 2) | 1);
        }
        std::sort(touched.begin(), touched.end());
        for (int x : touched) {
            if (seen[size_t(x)] & 2) rows.terms.push_back(x);
            seen[size_t(x)] = 0;
        }
        rows.close();
    };
    for (int r = 0; r < outputs; ++r) expand(searched.begin(size_t(r)), searched.end(size_t(r)));
    for (int t = 0; t < temps_made; ++t) {
        if (folded(t)) {
            rows.close();
            continue;
        }
        const auto &p = searched.temp_pairs[size_t(t)];
        const int pair[2] = {p.first, p.second};
        expand(pair, pair + 2);
    }

    std::vector<int> uses_left(size_t(temps_made), 0);
    for (size_t r = 0; r < row_count; ++r)
        for (const int *x = rows.begin(r); x != rows.end(r); ++x)
            if (is_temp(*x)) ++uses_left[size_t(*x - sources)];

    // The order: each output in turn, after the temporaries it needs that
    // are not made yet (depth first).
    std::vector<int> emitted;  // rows, in the order they are computed
    emitted.reserve(row_count);
    std::vector<char> made(size_t(temps_made), 0);
    std::vector<std::pair<int, const int *>> pending;  // (temporary, next term to look at)
    auto need = [&](int root) {
        pending.push_back({root, rows.begin(size_t(outputs + root))});
        while (!pending.empty()) {
            const int t = pending.back().first;
            const int *&next = pending.back().second;
            const int *end = rows.end(size_t(outputs + t));
            int child = -1;
            while (next != end && child < 0) {
                const int x = *next++;
                if (is_temp(x) && !made[size_t(x - sources)]) child = x - sources;
            }
            if (child >= 0) {
                made[size_t(child)] = 1;
                pending.push_back({child, rows.begin(size_t(outputs + child))});
                continue;
            }
            emitted.push_back(outputs + t);
            pending.pop_back();
        }
    };
    for (int r = 0; r < outputs; ++r) {
        for (const int *x = rows.begin(size_t(r)); x != rows.end(size_t(r)); ++x)
            if (is_temp(*x) && !made[size_t(*x - sources)]) {
                made[size_t(*x - sources)] = 1;
                need(*x - sources);
            }
        emitted.push_back(r);
    }

    // Scratch slots in emission order: a slot is taken when its temporary is
    // written and given back after the op that reads it for the last time,
    // so that few slots, and few cache lines, are live.
    std::vector<int> slot(size_t(temps_made), -1);
    std::vector<int> free_slots, dying;
    int slots = 0;
    for (int r : emitted) {
        dying.clear();
        for (const int *x = rows.begin(size_t(r)); x != rows.end(size_t(r)); ++x) {
            if (!is_temp(*x)) continue;
            const size_t t = size_t(*x - sources);
            if (--uses_left[t] == 0) dying.push_back(slot[t]);
        }
        if (r >= outputs) {
            int &s = slot[size_t(r - outputs)];
            if (free_slots.empty()) {
                s = slots++;
            } else {
                s = free_slots.back();
                free_slots.pop_back();
            }
        }
        free_slots.insert(free_slots.end(), dying.begin(), dying.end());
    }

    // Program rows: the sources, the slots, then the outputs.
    Program p;
    p.sources = sources;
    p.temps = slots;
    p.outputs = outputs;
    p.ops.reserve(emitted.size());
    p.operands.reserve(rows.terms.size());
    for (int r : emitted) {
        const int dst = r < outputs ? sources + slots + r : sources + slot[size_t(r - outputs)];
        Op op{dst, int32_t(p.operands.size()), int32_t(rows.end(size_t(r)) - rows.begin(size_t(r)))};
        for (const int *x = rows.begin(size_t(r)); x != rows.end(size_t(r)); ++x)
            p.operands.push_back(is_temp(*x) ? sources + slot[size_t(*x - sources)] : *x);
        // Sources in address order: the loads of one op then walk forward.
        std::sort(p.operands.begin() + op.first, p.operands.end());
        p.ops.push_back(op);
    }
    return p;
}

}  // namespace cpu_engine
}  // namespace vaskel
