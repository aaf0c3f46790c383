#pragma once

// What the 2400 and 1200 bit/s parts of the codebook trainer share: the
// deterministic parallel loop, corpus reading and the anchored k-means.
// Every sum reduced over threads is an exact integer, so results do not
// depend on the thread count.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

namespace MelpeTraining
{

// Frames quieter than 10 dB are digital silence between utterances: they
// would only pile up on one code vector.
constexpr int16_t kSilentGain = 2560;

// Runs fn(i) for i in [0, n) on the given number of threads.  Each index
// writes only its own outputs, so the result does not depend on the split.
template <typename Fn>
void parallelFor(size_t n, int threads, const Fn& fn)
{
    if (threads <= 1 || n < 2) {
        for (size_t i = 0; i < n; ++i) {
            fn(i);
        }
        return;
    }
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (size_t i = next++; i < n; i = next++) {
                fn(i);
            }
        });
    }
    for (std::thread& w : workers) {
        w.join();
    }
}

// A raw 8000 Hz 16-bit little-endian mono file.
std::vector<int16_t> readRaw(const std::filesystem::path& path);

// Keeps at most limit items, evenly strided, in order.
template <typename T>
std::vector<T> stride(const std::vector<T>& all, size_t limit)
{
    if (all.size() <= limit) {
        return all;
    }
    std::vector<T> kept;
    kept.reserve(limit);
    for (size_t k = 0; k < limit; ++k) {
        kept.push_back(all[k * all.size() / limit]);
    }
    return kept;
}

// Assigns every sample on its own: assign(i, book, cost) returns sample i's
// row under the codec's search and its distortion.
template <typename Assign>
auto eachSample(int threads, const Assign& assign)
{
    return [threads, assign](const int16_t* book, std::vector<int>& cell, std::vector<int64_t>& cost) {
        parallelFor(cell.size(), threads, [&](size_t i) {
            int64_t c = 0;
            cell[i] = assign(i, book, c);
            cost[i] = c;
        });
    };
}

// One codebook's k-means over n samples of `columns` values.
// assignAll(book, cell, cost) fills every sample's row and distortion (the
// codec's own search); centroid sums are weighted by weight(i, column), and a
// column no member weighs keeps its value.  Rows in `anchors` never move.
// Empty cells take the worst-fitting sample of the busiest cell, also after
// the last pass.  Initial rows are distinct samples drawn by a seeded
// shuffle.
// seedable(i) says whether sample i may seed an empty cell (for a search
// where a copy of a sample need not win that sample).
template <typename AssignAll, typename Value, typename Weight, typename Seedable>
void kMeans(int16_t* book, int rows, int columns, size_t n, const std::vector<int>& anchors, int16_t low,
            int16_t high, int iterations, uint32_t seed, const AssignAll& assignAll, const Value& value,
            const Weight& weight, const Seedable& seedable)
{
    const size_t width = static_cast<size_t>(columns);
    auto isAnchor = [&](int row) { return std::find(anchors.begin(), anchors.end(), row) != anchors.end(); };
    std::mt19937 random(seed);
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) {
        order[i] = i;
    }
    for (size_t i = 0; i + 1 < n && i < static_cast<size_t>(rows); ++i) {
        const size_t j = i + random() % (n - i);
        std::swap(order[i], order[j]);
    }
    for (int row = 0, k = 0; row < rows; ++row) {
        if (isAnchor(row)) {
            continue;
        }
        const size_t sample = order[static_cast<size_t>(k++) % n];
        for (int d = 0; d < columns; ++d) {
            book[row * columns + d] = std::clamp(value(sample, d), low, high);
        }
    }

    std::vector<int> cell(n);
    std::vector<int64_t> cost(n);
    std::vector<bool> taken(n, false);
    // Re-seeds every empty row with the worst-fitting sample (not yet used
    // for this) of the busiest row, or with anywhere: of any row that keeps
    // another member; true when there was an empty row.
    auto reseed = [&](std::vector<size_t>& count, bool anywhere) {
        bool any = false;
        for (int row = 0; row < rows; ++row) {
            if (isAnchor(row) || count[static_cast<size_t>(row)] != 0) {
                continue;
            }
            any = true;
            const size_t busiest = static_cast<size_t>(std::max_element(count.begin(), count.end()) - count.begin());
            size_t worst = n;
            for (size_t i = 0; i < n; ++i) {
                const size_t home = static_cast<size_t>(cell[i]);
                if ((anywhere ? count[home] >= 2 : home == busiest) && !taken[i] && seedable(i) &&
                    (worst == n || cost[i] > cost[worst])) {
                    worst = i;
                }
            }
            if (worst == n) {
                continue;
            }
            taken[worst] = true;
            count[static_cast<size_t>(cell[worst])] -= 1;
            count[static_cast<size_t>(row)] = 1;
            for (int d = 0; d < columns; ++d) {
                book[row * columns + d] = std::clamp(value(worst, d), low, high);
            }
        }
        return any;
    };
    for (int pass = 0; pass < iterations; ++pass) {
        std::fill(taken.begin(), taken.end(), false);
        assignAll(static_cast<const int16_t*>(book), cell, cost);
        std::vector<__int128> num(static_cast<size_t>(rows) * width, 0);
        std::vector<int64_t> den(static_cast<size_t>(rows) * width, 0);
        std::vector<size_t> count(static_cast<size_t>(rows), 0);
        for (size_t i = 0; i < n; ++i) {
            const size_t row = static_cast<size_t>(cell[i]);
            ++count[row];
            for (int d = 0; d < columns; ++d) {
                const int64_t w = weight(i, d);
                num[row * width + static_cast<size_t>(d)] += static_cast<__int128>(w) * value(i, d);
                den[row * width + static_cast<size_t>(d)] += w;
            }
        }
        reseed(count, false);
        for (int row = 0; row < rows; ++row) {
            if (isAnchor(row) || count[static_cast<size_t>(row)] == 0) {
                continue;
            }
            for (int d = 0; d < columns; ++d) {
                const size_t k = static_cast<size_t>(row) * width + static_cast<size_t>(d);
                if (den[k] == 0) {
                    continue;
                }
                const __int128 half = den[k] / 2;
                const __int128 q = num[k] >= 0 ? (num[k] + half) / den[k] : -((-num[k] + half) / den[k]);
                book[row * columns + d] = static_cast<int16_t>(std::clamp<__int128>(q, low, high));
            }
        }
    }
    // The last update can leave rows that no sample chooses (a search that
    // weighs more than the distance to the row, such as the pitch search's
    // smoothness costs, can pass over even a copy of a sample): they take
    // the worst-fitting samples of all, which lie where a copy takes members
    // from no other row, until every row is chosen, for a few rounds at most.
    constexpr int kPolishRounds = 16;
    for (int round = 0; round < kPolishRounds; ++round) {
        assignAll(static_cast<const int16_t*>(book), cell, cost);
        std::vector<size_t> count(static_cast<size_t>(rows), 0);
        for (size_t i = 0; i < n; ++i) {
            ++count[static_cast<size_t>(cell[i])];
        }
        if (!reseed(count, true)) {
            break;
        }
    }
}

template <typename AssignAll, typename Value, typename Weight>
void kMeans(int16_t* book, int rows, int columns, size_t n, const std::vector<int>& anchors, int16_t low,
            int16_t high, int iterations, uint32_t seed, const AssignAll& assignAll, const Value& value,
            const Weight& weight)
{
    kMeans(book, rows, columns, n, anchors, low, high, iterations, seed, assignAll, value, weight,
           [](size_t) { return true; });
}

}  // namespace MelpeTraining
