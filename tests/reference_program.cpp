// The pair search the engine ran before its rows were kept as bit masks,
// kept whole (only its ops' destinations written plainly, no sentinel) as the
// slow, obvious reference: the engine's programs must equal its programs (or
// be no longer) for every plan of the planning tests.
#include "reference_program.h"

#include <algorithm>

namespace vaskel_test {

using vaskel::cpu_engine::Op;
using vaskel::cpu_engine::Program;

namespace {

// A pair shared by n rows saves n - 1 XORs but costs an op of its own (a
// store, and loads of the pair) and a row of scratch; measured on AVX2,
// pairs of four rows and more pay.
constexpr int kMinShared = 4;

constexpr size_t kMostOnesShared = size_t(1) << 16;

struct Best {
    int count = 0;
    int partner = -1;
    bool exact = false;  // else an upper bound: counts with the partner may have fallen
};

// Rows (the outputs, then the temporaries) as lists of terms (sources
// 0..S-1, temporary t as S + t), and how many rows hold each pair of terms.
class Rows {
public:
    std::vector<std::vector<int>> rows;
    std::vector<std::vector<int>> rows_of;  // the rows that hold each term

    Rows(const std::vector<uint8_t> &matrix, int outputs, int sources)
        : rows(static_cast<size_t>(outputs)), rows_of(static_cast<size_t>(sources))
    {
        grow(size_t(sources) + 64);
        for (int r = 0; r < outputs; ++r) {
            std::vector<int> &row = rows[size_t(r)];
            for (int c = 0; c < sources; ++c)
                if (matrix[size_t(r) * sources + c]) {
                    for (int x : row) bump(x, c, 1);
                    row.push_back(c);
                    rows_of[size_t(c)].push_back(r);
                }
        }
    }

    size_t terms() const { return rows_of.size(); }

    // The partner most often in a row with term a, and how often.
    Best best_of(int a) const
    {
        Best b;
        b.exact = true;
        const int32_t *counts = &pairs_[size_t(a) * capacity_];
        for (size_t x = 0; x < terms(); ++x)
            if (counts[x] > b.count && int(x) != a) b = Best{counts[x], int(x), true};
        return b;
    }
    int pair(int a, int b) const { return pairs_[size_t(a) * capacity_ + size_t(b)]; }

    // Makes t = a ^ b, in place of a and b in every row that holds both;
    // returns t.
    int extract(int a, int b)
    {
        const int t = int(terms());
        grow(size_t(t) + 1);
        const int own = int(rows.size());
        std::vector<int> shared;
        for (int r : rows_of[size_t(a)]) {
            const std::vector<int> &row = rows[size_t(r)];
            if (std::find(row.begin(), row.end(), b) != row.end()) shared.push_back(r);
        }
        for (int r : shared) {
            std::vector<int> &row = rows[size_t(r)];
            drop(row, a);
            drop(row, b);
            bump(a, b, -1);
            for (int x : row) {
                bump(a, x, -1);
                bump(b, x, -1);
                bump(t, x, 1);
            }
            row.push_back(t);
            drop(rows_of[size_t(a)], r);
            drop(rows_of[size_t(b)], r);
        }
        rows_of.push_back(shared);
        rows.push_back({a, b});
        bump(a, b, 1);
        rows_of[size_t(a)].push_back(own);
        rows_of[size_t(b)].push_back(own);
        return t;
    }

private:
    static void drop(std::vector<int> &list, int value)
    {
        auto it = std::find(list.begin(), list.end(), value);
        *it = list.back();
        list.pop_back();
    }

    void bump(int a, int b, int by)
    {
        pairs_[size_t(a) * capacity_ + size_t(b)] += by;
        pairs_[size_t(b) * capacity_ + size_t(a)] += by;
    }

    void grow(size_t terms)
    {
        if (terms <= capacity_) return;
        const size_t capacity = std::max(terms, capacity_ + capacity_ / 2);
        std::vector<int32_t> pairs(capacity * capacity, 0);
        for (size_t a = 0; a < capacity_; ++a)
            std::copy_n(&pairs_[a * capacity_], capacity_, &pairs[a * capacity]);
        pairs_.swap(pairs);
        capacity_ = capacity;
    }

    size_t capacity_ = 0;
    std::vector<int32_t> pairs_;
};

// Extracts shared pairs, most frequent first (lazy greedy: a term's best
// count is recomputed only when it is the candidate); returns the rows.
std::vector<std::vector<int>> shared_pairs(const std::vector<uint8_t> &matrix, int outputs, int sources)
{
    Rows s(matrix, outputs, sources);
    std::vector<Best> best(static_cast<size_t>(sources));
    for (int a = 0; a < sources; ++a) best[size_t(a)] = s.best_of(a);

    for (;;) {
        int a = 0;
        for (int t = 1; t < int(best.size()); ++t)
            if (best[size_t(t)].count > best[size_t(a)].count) a = t;
        if (best.empty() || best[size_t(a)].count < kMinShared) break;
        if (!best[size_t(a)].exact) {
            best[size_t(a)] = s.best_of(a);
            continue;
        }
        const int b = best[size_t(a)].partner;
        const int t = s.extract(a, b);

        // Counts with a or b may have fallen; counts with t are new.
        best.push_back(Best{});
        for (Best &c : best)
            if (c.partner == a || c.partner == b) c.exact = false;
        for (size_t x = 0; x + 1 < best.size(); ++x) {
            const int n = s.pair(int(x), t);
            if (n > best[x].count) best[x] = Best{n, t, best[x].exact};
        }
        best[size_t(a)] = s.best_of(a);
        best[size_t(b)] = s.best_of(b);
        best[size_t(t)] = s.best_of(t);
    }
    return s.rows;
}

}  // namespace

Program reference_program(const std::vector<uint8_t> &matrix, int outputs, int sources, bool optimise)
{
    std::vector<std::vector<int>> rows;
    size_t ones = 0;
    for (uint8_t b : matrix) ones += b;
    // The search for shared pairs holds a count for every pair of terms and
    // grows faster than the matrix: beyond this many set bits (k 10, m 4,
    // w 32 has about 20,000), planning would cost seconds, and the plain
    // program is run instead.
    if (optimise && ones <= kMostOnesShared) {
        rows = shared_pairs(matrix, outputs, sources);
    } else {
        rows.resize(size_t(outputs));
        for (int r = 0; r < outputs; ++r)
            for (int c = 0; c < sources; ++c)
                if (matrix[size_t(r) * sources + c]) rows[size_t(r)].push_back(c);
    }
    const int temps_made = int(rows.size()) - outputs;

    // Fold temporaries used once into their user, last made first, so that a
    // chain of them becomes one op.
    std::vector<int> uses(size_t(temps_made), 0);
    for (const auto &row : rows)
        for (int x : row)
            if (x >= sources) ++uses[size_t(x - sources)];
    std::vector<char> folded(size_t(temps_made), 0);
    for (size_t r = 0; r < rows.size(); ++r) {
        std::vector<int> &row = rows[r];
        for (size_t i = 0; i < row.size();) {
            const int x = row[i];
            if (x >= sources && uses[size_t(x - sources)] == 1) {
                folded[size_t(x - sources)] = 1;
                const std::vector<int> inner = rows[size_t(outputs + x - sources)];
                row.erase(row.begin() + std::ptrdiff_t(i));
                row.insert(row.end(), inner.begin(), inner.end());
                continue;  // the same position now holds the next term
            }
            ++i;
        }
    }

    // The order: each output in turn, after the temporaries it needs that
    // are not made yet (depth first). A temporary's scratch slot is free again
    // after its last use, so that few slots, and few cache lines, are live.
    // A term twice in a row is no term: x ^ x = 0.
    for (size_t r = 0; r < rows.size(); ++r) {
        std::vector<int> &row = rows[r];
        std::sort(row.begin(), row.end());
        std::vector<int> kept;
        for (size_t i = 0; i < row.size(); ++i) {
            if (i + 1 < row.size() && row[i] == row[i + 1]) {
                ++i;
                continue;
            }
            kept.push_back(row[i]);
        }
        row.swap(kept);
    }
    std::vector<int> uses_left(size_t(temps_made), 0);
    for (size_t r = 0; r < rows.size(); ++r) {
        if (r >= size_t(outputs) && folded[r - size_t(outputs)]) continue;
        for (int x : rows[r])
            if (x >= sources) ++uses_left[size_t(x - sources)];
    }
    std::vector<int> slot(size_t(temps_made), -1);
    std::vector<int> free_slots;
    int slots = 0;
    struct Pending {
        int dst;  // a temporary (>= 0) or output -1 - r
        std::vector<int> row;
    };
    std::vector<Pending> emitted;
    std::vector<char> made(size_t(temps_made), 0);

    // Emits `row` into dst once the temporaries it reads are made.
    std::vector<std::pair<int, size_t>> stack;  // (temporary, next term to look at)
    auto emit_row = [&](int dst, const std::vector<int> &row) {
        std::vector<int> terms;
        for (int x : row) {
            if (x < sources) {
                terms.push_back(x);
            } else {
                const size_t t = size_t(x - sources);
                terms.push_back(-1 - int(t));  // a temporary, numbered when slots are known
            }
        }
        emitted.push_back(Pending{dst, terms});
    };
    auto need = [&](int root) {
        stack.push_back({root, 0});
        while (!stack.empty()) {
            auto &[t, next] = stack.back();
            const std::vector<int> &row = rows[size_t(outputs + t)];
            bool pushed = false;
            while (next < row.size()) {
                const int x = row[next++];
                if (x >= sources && !made[size_t(x - sources)]) {
                    made[size_t(x - sources)] = 1;
                    stack.push_back({x - sources, 0});
                    pushed = true;
                    break;
                }
            }
            if (pushed) continue;
            emit_row(t, row);
            stack.pop_back();
        }
    };
    for (int r = 0; r < outputs; ++r) {
        for (int x : rows[size_t(r)])
            if (x >= sources && !made[size_t(x - sources)]) {
                made[size_t(x - sources)] = 1;
                need(x - sources);
            }
        emit_row(-1 - r, rows[size_t(r)]);
    }

    // Slots in emission order: a slot is taken when its temporary is written
    // and given back after the op that reads it for the last time.
    std::vector<std::vector<int>> op_terms;
    struct Dst {
        bool output;  // else a temporary's slot
        int index;
    };
    std::vector<Dst> op_dst;
    for (const Pending &e : emitted) {
        std::vector<int> terms;
        std::vector<int> dying;
        for (int x : e.row) {
            if (x >= 0) {
                terms.push_back(x);
                continue;
            }
            const size_t t = size_t(-1 - x);
            terms.push_back(-1 - slot[t]);
            if (--uses_left[t] == 0) dying.push_back(slot[t]);
        }
        Dst dst{e.dst < 0, e.dst < 0 ? -1 - e.dst : 0};  // an output's row is numbered below
        if (!dst.output) {
            if (free_slots.empty()) {
                slot[size_t(e.dst)] = slots++;
            } else {
                slot[size_t(e.dst)] = free_slots.back();
                free_slots.pop_back();
            }
            dst.index = slot[size_t(e.dst)];
        }
        for (int d : dying) free_slots.push_back(d);
        op_terms.push_back(terms);
        op_dst.push_back(dst);
    }

    Program p;
    p.sources = sources;
    p.temps = slots;
    p.outputs = outputs;
    for (size_t o = 0; o < op_terms.size(); ++o) {
        const Dst d = op_dst[o];
        const int dst = d.output ? sources + slots + d.index : sources + d.index;
        Op op{dst, int32_t(p.operands.size()), int32_t(op_terms[o].size())};
        for (int x : op_terms[o]) p.operands.push_back(x >= 0 ? x : sources + (-1 - x));
        // Sources in address order: the loads of one op then walk forward.
        std::sort(p.operands.begin() + op.first, p.operands.end());
        p.ops.push_back(op);
    }
    return p;
}

}  // namespace vaskel_test
