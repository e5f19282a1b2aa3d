#pragma once
// A half-open range of logical sector addresses [lower, upper). Logical addresses are the table of
// contents' block numbers minus 150, so the first track of an ordinary disc starts at 0.
#include <QtGlobal>

#include <algorithm>

namespace tavro {

struct SectorRange {
    qint64 lower = 0;
    qint64 upper = 0;

    constexpr SectorRange() = default;
    // An upper bound below the lower one makes an empty range at `lower`.
    constexpr SectorRange(qint64 lower, qint64 upper) : lower(lower), upper(std::max(lower, upper)) {}

    constexpr qint64 count() const { return upper - lower; }
    constexpr bool isEmpty() const { return upper == lower; }
    constexpr bool contains(qint64 sector) const { return sector >= lower && sector < upper; }
    // The overlap of two ranges; empty (at the larger lower bound) when they do not meet.
    constexpr SectorRange clamped(SectorRange limits) const {
        qint64 lo = std::clamp(lower, limits.lower, limits.upper);
        return {lo, std::clamp(upper, lo, limits.upper)};
    }

    friend constexpr bool operator==(const SectorRange &, const SectorRange &) = default;
};

} // namespace tavro
