#include "core/containers/container.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/geometry/dimensions.hpp"

namespace spherefill {

namespace {

// Rounding allowance of the conservative tests: a box of centres is only excluded when it lies outside the
// admitted set by this relative margin, far above the few ulps the attempt's arithmetic can differ by.
constexpr double relative_slack = 1e-12;

double distance_to_interval(double x, double low, double high) {
    return x < low ? low - x : (x > high ? x - high : 0.0);
}

double farthest_in_interval(double x, double low, double high) {
    return std::max(std::fabs(x - low), std::fabs(high - x));
}

// The squared distance from the farthest point of the box [low, high] to the cube of `cell` (edge `size`).
template <int D>
double farthest_squared(const std::array<double, D>& low, const std::array<double, D>& high,
                        const std::array<long long, D>& cell, double size) {
    double far2 = 0.0;
    for (std::size_t a = 0; a < static_cast<std::size_t>(D); ++a) {
        const double cube_low = static_cast<double>(cell[a]) * size;
        const double cube_high = static_cast<double>(cell[a] + 1) * size;
        const double far = std::max(distance_to_interval(low[a], cube_low, cube_high),
                                    distance_to_interval(high[a], cube_low, cube_high));
        far2 += far * far;
    }
    return far2;
}

template <int D>
std::array<double, D> coordinates_of(const Point<D>& point) {
    std::array<double, D> coordinates;
    for (std::size_t a = 0; a < static_cast<std::size_t>(D); ++a) {
        coordinates[a] = point[static_cast<int>(a)];
    }
    return coordinates;
}

}  // namespace

#if SPHEREFILL_DIMENSION == 3

namespace {

Box<3> cylinder_box(double radius, double height, int axis, bool periodic) {
    if (!(radius > 0.0) || !std::isfinite(radius) || !(height > 0.0) || !std::isfinite(height)) {
        throw std::invalid_argument("A cylinder needs a positive finite radius and height.");
    }
    if (axis < 0 || axis > 2) {
        throw std::invalid_argument("A cylinder's axis is 0, 1 or 2 (x, y or z).");
    }
    Box<3> box;
    for (std::size_t a = 0; a < 3; ++a) {
        box.lengths[a] = static_cast<int>(a) == axis ? height : 2.0 * radius;
        box.periodic[a] = static_cast<int>(a) == axis && periodic;
    }
    return box;
}

}  // namespace

CylinderContainer::CylinderContainer(double radius, double height, int axis, bool periodic)
    : Container<3>(cylinder_box(radius, height, axis, periodic)),
      radius_(radius),
      height_(height),
      across_{axis == 0 ? 1 : 0, axis == 2 ? 1 : 2} {}

double CylinderContainer::volume() const {
    return 3.141592653589793 * radius_ * radius_ * height_;
}

bool CylinderContainer::admits(const Point<3>& center, double reach) const {
    const double room = radius_ - reach;
    if (!(room >= 0.0)) {
        return false;
    }
    const double a = center[across_[0]] - radius_;
    const double b = center[across_[1]] - radius_;
    return a * a + b * b <= room * room;
}

bool CylinderContainer::excludes(const std::array<double, 3>& low, const std::array<double, 3>& high,
                                 double reach) const {
    const double room = radius_ - reach;
    if (!(room >= 0.0)) {
        return true;
    }
    double near2 = 0.0;
    for (const int a : across_) {
        const auto k = static_cast<std::size_t>(a);
        const double near = distance_to_interval(radius_, low[k], high[k]);
        near2 += near * near;
    }
    return near2 > (room * room) * (1.0 + relative_slack);
}

#endif

namespace {

template <int D>
Box<D> ball_box(double radius, double inner_radius) {
    if (!(radius > 0.0) || !std::isfinite(radius)) {
        throw std::invalid_argument("A ball needs a positive finite radius.");
    }
    if (!(inner_radius >= 0.0) || !(inner_radius < radius)) {
        throw std::invalid_argument("A shell's inner radius must be at least 0 and below its radius.");
    }
    Box<D> box;
    box.lengths.fill(2.0 * radius);
    return box;
}

}  // namespace

template <int D>
BallContainer<D>::BallContainer(double radius, double inner_radius)
    : Container<D>(ball_box<D>(radius, inner_radius)), radius_(radius), inner_radius_(inner_radius) {}

template <int D>
double BallContainer<D>::volume() const {
    return ball_volume<D>(radius_) - ball_volume<D>(inner_radius_);
}

template <int D>
bool BallContainer<D>::admits(const Point<D>& center, double reach) const {
    const double room = radius_ - reach;
    if (!(room >= 0.0)) {
        return false;
    }
    double d2 = 0.0;
    for (int a = 0; a < D; ++a) {
        const double d = center[a] - radius_;
        d2 += d * d;
    }
    if (d2 > room * room) {
        return false;
    }
    const double hole = inner_radius_ + reach;
    return !(inner_radius_ > 0.0) || d2 >= hole * hole;
}

template <int D>
bool BallContainer<D>::excludes(const std::array<double, D>& low, const std::array<double, D>& high,
                                double reach) const {
    const double room = radius_ - reach;
    if (!(room >= 0.0)) {
        return true;
    }
    double near2 = 0.0;
    double far2 = 0.0;
    for (std::size_t k = 0; k < static_cast<std::size_t>(D); ++k) {
        const double near = distance_to_interval(radius_, low[k], high[k]);
        const double far = farthest_in_interval(radius_, low[k], high[k]);
        near2 += near * near;
        far2 += far * far;
    }
    if (near2 > (room * room) * (1.0 + relative_slack)) {
        return true;
    }
    const double hole = inner_radius_ + reach;
    return inner_radius_ > 0.0 && far2 < (hole * hole) * (1.0 - relative_slack);
}

namespace {

constexpr double unreachable = std::numeric_limits<double>::infinity();

// Squared distances in voxels between voxel middles, exact as integers; far_away stands for none near enough to
// count (a bound then says nothing beyond what it holds).
using Squared = std::uint32_t;
constexpr Squared far_away = std::numeric_limits<Squared>::max();

// The squared distance from each of the `m` sites of a line to the nearest site whose value is not far_away,
// plus that value: Felzenszwalb and Huttenlocher's lower envelope of parabolas, with the integer intersections
// of Meijster, Roerdink and Hesselink (the parabola of a site kept takes over from `starts[k]` on).
void distance_pass(const Squared* g, long long m, Squared* out, std::vector<long long>& sites,
                   std::vector<long long>& starts) {
    sites.resize(static_cast<std::size_t>(m));
    starts.resize(static_cast<std::size_t>(m));
    long long* site = sites.data();
    long long* start = starts.data();
    const auto height = [&](long long x, long long i) { return (x - i) * (x - i) + static_cast<long long>(g[i]); };
    long long top = -1;  // the last parabola kept
    for (long long u = 0; u < m; ++u) {
        if (g[u] == far_away) {
            continue;
        }
        while (top >= 0 && height(start[top], site[top]) > height(start[top], u)) {
            --top;
        }
        if (top < 0) {
            top = 0;
            site[0] = u;
            start[0] = 0;
            continue;
        }
        // Where u's parabola comes below the last one kept: not before that one's start, so never negative. The
        // quotient is truncated in doubles, a few times faster than in integers and as exact while the
        // numerator stays below 2^53 and the quotient times the divisor too: a quotient just below an integer
        // then lies at least 1 / divisor below it, far beyond the division's rounding.
        const long long i = site[top];
        const auto numerator =
            static_cast<double>(u * u - i * i + static_cast<long long>(g[u]) - static_cast<long long>(g[i]));
        const long long from = 1 + static_cast<long long>(numerator / static_cast<double>(2 * (u - i)));
        if (from < m) {
            ++top;
            site[top] = u;
            start[top] = from;
        }
    }
    if (top < 0) {
        std::fill(out, out + m, far_away);
        return;
    }
    for (long long u = m - 1; u >= 0; --u) {
        const long long d = height(u, site[top]);
        out[u] = d >= static_cast<long long>(far_away) ? far_away : static_cast<Squared>(d);
        if (u == start[top]) {
            --top;
        }
    }
}

// Calls use(start) for the first voxel of every block of `n` × `stride` voxels: `stride` lines side by side, of
// `n` voxels `stride` apart each.
template <class Use>
void for_each_block(std::size_t total, std::size_t n, std::size_t stride, Use&& use) {
    for (std::size_t start = 0; start < total; start += n * stride) {
        use(start);
    }
}

// The shut voxels (nonzero) grown by one across a face, edge or corner, the space beyond a closed face counting
// as shut, one axis after the other. A voxel's neighbours along an axis sit at the same place in the rows of
// the block before and after its own, so each pass reads whole rows.
template <int D>
std::vector<std::uint8_t> grown_by_one_voxel(std::vector<std::uint8_t> shut, const std::array<std::size_t, D>& shape,
                                             const std::array<std::size_t, D>& strides,
                                             const std::array<bool, D>& periodic) {
    const std::size_t total = shut.size();
    std::vector<std::uint8_t> grown(total);
    for (std::size_t a = 0; a < static_cast<std::size_t>(D); ++a) {
        const std::size_t n = shape[a];
        const std::size_t stride = strides[a];
        for_each_block(total, n, stride, [&](std::size_t start) {
            const std::uint8_t* in = shut.data() + start;
            std::uint8_t* out = grown.data() + start;
            for (std::size_t q = 0; q < n; ++q) {
                std::uint8_t* row = out + q * stride;
                const bool wraps = periodic[a];
                if (!wraps && (q == 0 || q + 1 == n)) {
                    std::fill(row, row + stride, std::uint8_t{1});  // next to the shut space beyond the face
                    continue;
                }
                const std::uint8_t* here = in + q * stride;
                const std::uint8_t* below = in + (q > 0 ? q - 1 : n - 1) * stride;
                const std::uint8_t* above = in + (q + 1 < n ? q + 1 : 0) * stride;
                for (std::size_t p = 0; p < stride; ++p) {
                    row[p] = here[p] | below[p] | above[p];
                }
            }
        });
        std::swap(shut, grown);
    }
    return shut;
}

// The squared distance from each voxel's middle to the nearest shut middle along its line across the first
// axis, a closed face counting as a shut voxel just beyond it (far_away when the line has none): a sweep each
// way over whole planes, which the first axis, the outermost, keeps contiguous. A periodic axis is swept twice
// each way, so that shut voxels reach across its ends.
void first_axis_squared_distances(const std::uint8_t* shut, std::size_t n, std::size_t plane, bool periodic,
                                  Squared* out) {
    constexpr Squared none = Squared{1} << 31;  // no shut voxel yet; one more stays below overflow
    // The plane before the first and after the last: a closed face's shut space, or nothing yet.
    const std::vector<Squared> beyond(plane, periodic ? none : 0);
    const int laps = periodic ? 2 : 1;
    for (int lap = 0; lap < laps; ++lap) {
        for (std::size_t q = 0; q < n; ++q) {
            const Squared* before = q > 0 ? out + (q - 1) * plane : (lap == 0 ? beyond.data() : out + (n - 1) * plane);
            const std::uint8_t* here = shut + q * plane;
            Squared* row = out + q * plane;
            for (std::size_t p = 0; p < plane; ++p) {
                row[p] = here[p] != 0 ? 0 : std::min(before[p] + 1, none);
            }
        }
    }
    // The last sweep squares each plane as it leaves it, keeping the distances of the plane after it aside.
    std::vector<Squared> after(beyond);
    std::vector<Squared> here(plane);
    for (int lap = 0; lap < laps; ++lap) {
        const bool squares = lap + 1 == laps;
        for (std::size_t q = n; q-- > 0;) {
            if (q + 1 == n && lap > 0) {
                std::copy(out, out + plane, after.begin());  // the first plane, not yet squared
            }
            Squared* row = out + q * plane;
            for (std::size_t p = 0; p < plane; ++p) {
                here[p] = std::min(row[p], after[p] + 1);
            }
            for (std::size_t p = 0; p < plane; ++p) {
                const std::uint64_t d = here[p];
                row[p] = !squares ? here[p] : (d >= none || d * d >= far_away ? far_away : static_cast<Squared>(d * d));
            }
            std::swap(here, after);
        }
    }
}

// Lines taken side by side: a pass copies this many lines out at once, element q of each next to the others.
constexpr std::size_t side_by_side = 16;
// The pass by offsets holds values in 16 bits: each is capped at `capped` (such a voxel is left to the envelope)
// and offsets go up to `widest`, so that a value plus a squared offset stays below 2^15.
constexpr std::int16_t capped = 16383;
constexpr std::size_t widest = 127;

// The offsets whose square lies below `value`: no site farther along a line can beat that value.
std::size_t reach_below(Squared value) {
    auto j = static_cast<std::size_t>(std::sqrt(static_cast<double>(value)));
    while (j > 0 && j * j >= value) {
        --j;
    }
    return j;
}

// Lines copied out side by side for the pass by offsets: row q of `padded` holds element q of each line,
// capped, with `widest` rows before and after the line for what lies beyond its ends.
struct LinesSideBySide {
    std::vector<std::int16_t> padded;
    std::vector<std::int16_t> least;

    explicit LinesSideBySide(std::size_t n) : padded((n + 2 * widest) * side_by_side), least(n * side_by_side) {}

    std::int16_t* row(long long q) { return padded.data() + static_cast<std::size_t>(q + widest) * side_by_side; }
};

// Each voxel of the lines (n of them long, their largest value `largest`) takes the least of its neighbours'
// values plus the squared offset, into `lines.least`; beyond the lines' ends they continue periodically, or are
// shut (a closed face). Rows go a few at a time, offset after offset, until the next offset's square reaches
// their largest value so far: no farther site can beat any of them then. A value found below `capped` is exact
// (those above the cap are found by no offset); the others are left to the envelope. 16-bit values let the
// minima run eight lanes wide.
void squared_distance_by_offsets(LinesSideBySide& lines, std::size_t n, bool periodic, std::int16_t largest) {
    constexpr std::size_t w = side_by_side;
    const std::size_t r = std::min(reach_below(static_cast<Squared>(largest)), widest);
    const auto nn = static_cast<long long>(n);
    const auto reach = static_cast<long long>(r);
    for (long long q = -reach; q < nn + reach; ++q) {
        if (q == 0) {
            q = nn - 1;
            continue;
        }
        std::int16_t* to = lines.row(q);
        if (!periodic) {
            std::fill(to, to + w, std::int16_t{0});
        } else {
            const std::int16_t* from = lines.row(((q % nn) + nn) % nn);
            std::copy(from, from + w, to);
        }
    }
    std::int16_t* least = lines.least.data();
    std::copy(lines.row(0), lines.row(nn), least);
    constexpr std::size_t rows = 16;
    for (std::size_t first = 0; first < n; first += rows) {
        std::int16_t* chunk = least + first * w;
        const std::size_t count = std::min(n, first + rows) - first;
        std::int16_t most = *std::max_element(chunk, chunk + count * w);
        for (std::size_t j = 1; j <= r && static_cast<int>(j * j) < most; ++j) {
            const auto j2 = static_cast<std::int16_t>(j * j);
            const std::int16_t* below = lines.row(static_cast<long long>(first) - static_cast<long long>(j));
            const std::int16_t* above = lines.row(static_cast<long long>(first + j));
            std::array<std::int16_t, w> lanes{};  // the largest value in each lane
            for (std::size_t q = 0; q < count; ++q) {
                for (std::size_t k = 0; k < w; ++k) {
                    const std::size_t i = q * w + k;
                    const auto v = std::min(chunk[i], static_cast<std::int16_t>(std::min(below[i], above[i]) + j2));
                    chunk[i] = v;
                    lanes[k] = std::max(lanes[k], v);
                }
            }
            most = *std::max_element(lanes.begin(), lanes.end());
        }
    }
}

// The same for one line (`n` voxels of `squared` from `first`, `stride` apart) by the lower envelope of
// parabolas, for any values, in place; a closed face adds a shut voxel at either end of the line, and a
// periodic line is transformed three times over, so that shut voxels reach across its ends.
void squared_distance_by_envelope(Squared* squared, std::size_t first, std::size_t n, std::size_t stride,
                                  bool periodic, std::vector<Squared>& line, std::vector<Squared>& out,
                                  std::vector<long long>& sites, std::vector<long long>& starts) {
    const std::size_t copies = periodic && n > 1 ? 3 : 1;
    const std::size_t offset = periodic ? (copies == 3 ? n : 0) : 1;  // where the image's voxels start
    const std::size_t length = periodic ? n * copies : n + 2;
    line.resize(length);
    out.resize(length);
    for (std::size_t q = 0; q < n; ++q) {
        line[offset + q] = squared[first + q * stride];
    }
    if (!periodic) {
        line[0] = 0;
        line[n + 1] = 0;
    } else if (copies == 3) {
        std::copy(line.begin() + static_cast<std::ptrdiff_t>(n), line.begin() + static_cast<std::ptrdiff_t>(2 * n),
                  line.begin());
        std::copy(line.begin() + static_cast<std::ptrdiff_t>(n), line.begin() + static_cast<std::ptrdiff_t>(2 * n),
                  line.begin() + static_cast<std::ptrdiff_t>(2 * n));
    }
    distance_pass(line.data(), static_cast<long long>(length), out.data(), sites, starts);
    for (std::size_t q = 0; q < n; ++q) {
        squared[first + q * stride] = out[offset + q];
    }
}

// One pass of the transform along an axis other than the first, in place over lines of `n` voxels `stride`
// apart, in blocks of n × stride voxels. Lines are copied out side_by_side at a time (along an outer axis each
// read then brings a whole cache line) and passed by offsets; the few lines that keep a value at the cap, far
// from any shut voxel, go by the envelope.
void squared_distance_pass(Squared* squared, std::size_t total, std::size_t n, std::size_t stride, bool periodic) {
    constexpr std::size_t w = side_by_side;
    const std::size_t lines = total / n;
    LinesSideBySide side(n);
    std::array<std::size_t, w> first{};  // each line's first voxel
    std::vector<Squared> line;
    std::vector<Squared> out;
    std::vector<long long> sites;
    std::vector<long long> starts;
    for (std::size_t from = 0; from < lines; from += w) {
        const std::size_t count = std::min(w, lines - from);
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t l = from + k;
            first[k] = (l / stride) * n * stride + l % stride;
        }
        std::int16_t largest = 0;
        for (std::size_t q = 0; q < n; ++q) {
            std::int16_t* row = side.row(static_cast<long long>(q));
            for (std::size_t k = 0; k < count; ++k) {
                row[k] = static_cast<std::int16_t>(std::min(squared[first[k] + q * stride], Squared{capped}));
                largest = std::max(largest, row[k]);
            }
            std::fill(row + count, row + w, std::int16_t{0});
        }
        if (largest == 0) {
            continue;  // all shut
        }
        squared_distance_by_offsets(side, n, periodic, largest);
        std::array<std::int16_t, w> most{};
        for (std::size_t q = 0; q < n; ++q) {
            for (std::size_t k = 0; k < w; ++k) {
                most[k] = std::max(most[k], side.least[q * w + k]);
            }
        }
        for (std::size_t k = 0; k < count; ++k) {
            if (most[k] >= capped) {
                squared_distance_by_envelope(squared, first[k], n, stride, periodic, line, out, sites, starts);
            }
        }
        for (std::size_t q = 0; q < n; ++q) {
            const std::int16_t* row = side.least.data() + q * w;
            for (std::size_t k = 0; k < count; ++k) {
                if (most[k] < capped) {
                    squared[first[k] + q * stride] = static_cast<Squared>(row[k]);
                }
            }
        }
    }
}

// The squared distance from each voxel's middle to the nearest middle of a shut voxel (nonzero in `shut`), in
// voxels, the space beyond a closed face counting as shut voxels; far_away where nothing is shut.
template <int D>
std::vector<Squared> squared_distance_transform(const std::vector<std::uint8_t>& shut,
                                                const std::array<std::size_t, D>& shape,
                                                const std::array<std::size_t, D>& strides,
                                                const std::array<bool, D>& periodic) {
    std::vector<Squared> squared(shut.size());
    first_axis_squared_distances(shut.data(), shape[0], strides[0], periodic[0], squared.data());
    for (std::size_t a = 1; a < static_cast<std::size_t>(D); ++a) {
        squared_distance_pass(squared.data(), squared.size(), shape[a], strides[a], periodic[a]);
    }
    return squared;
}

// The square root of an integer `squared` in eighths, rounded down or up exactly.
std::uint16_t eighths_of_root(double squared, bool round_up, std::uint16_t cap) {
    if (!(squared < 1e12)) {
        return cap;
    }
    const auto target = static_cast<std::uint64_t>(squared) * 64;
    auto q = static_cast<std::uint64_t>(std::floor(8.0 * std::sqrt(squared)));
    while (q * q > target) {
        --q;
    }
    while ((q + 1) * (q + 1) <= target) {
        ++q;
    }
    if (round_up && q * q < target) {
        ++q;
    }
    return q >= cap ? cap : static_cast<std::uint16_t>(q);
}

// eighths_of_root looked up for the small squares that nearly every voxel has.
class EighthsOfRoots {
public:
    EighthsOfRoots(bool round_up, std::uint16_t cap) : round_up_(round_up), cap_(cap), table_(4096) {
        for (std::size_t i = 0; i < table_.size(); ++i) {
            table_[i] = eighths_of_root(static_cast<double>(i), round_up, cap);
        }
    }

    std::uint16_t operator()(Squared squared) const {
        return squared < table_.size() ? table_[squared]
                                       : eighths_of_root(static_cast<double>(squared), round_up_, cap_);
    }

private:
    bool round_up_;
    std::uint16_t cap_;
    std::vector<std::uint16_t> table_;
};

}  // namespace

template <int D>
MaskContainer<D>::MaskContainer(const std::array<std::size_t, D>& shape, const std::uint8_t* open, double voxel_size,
                                const std::array<bool, D>& periodic)
    : Container<D>([&] {
          if (!(voxel_size > 0.0) || !std::isfinite(voxel_size)) {
              throw std::invalid_argument("A mask's voxel size must be positive and finite.");
          }
          Box<D> box;
          for (std::size_t a = 0; a < static_cast<std::size_t>(D); ++a) {
              if (shape[a] == 0) {
                  throw std::invalid_argument("A mask needs at least one voxel along every axis.");
              }
              box.lengths[a] = static_cast<double>(shape[a]) * voxel_size;
              box.periodic[a] = periodic[a];
          }
          return box;
      }()),
      shape_(shape),
      voxel_size_(voxel_size) {
    std::size_t total = 1;
    for (int a = D - 1; a >= 0; --a) {
        strides_[static_cast<std::size_t>(a)] = total;
        total *= shape[static_cast<std::size_t>(a)];
    }
    std::vector<std::uint8_t> shut(total);
    for (std::size_t i = 0; i < total; ++i) {
        shut[i] = open[i] == 0 ? 1 : 0;
        open_count_ += open[i] != 0 ? 1 : 0;
    }
    bounds_.resize(total);
    // From a cube's farthest point (`round_up`) the distance between voxel i's cube and shut voxel j's is that
    // between their middles, per axis |i - j|; from its nearest point, that between i's middle and the nearest
    // middle of the voxels around j, per axis max(|i - j| - 1, 0).
    const auto bound_all = [&](const std::vector<std::uint8_t>& from, bool round_up,
                               std::uint16_t DistanceBounds::*bound) {
        const std::vector<Squared> squared = squared_distance_transform<D>(from, shape, strides_, periodic);
        const EighthsOfRoots root(round_up, unknown);
        for (std::size_t i = 0; i < total; ++i) {
            bounds_[i].*bound = root(squared[i]);
        }
    };
    bound_all(shut, true, &DistanceBounds::upper);
    bound_all(grown_by_one_voxel<D>(shut, shape, strides_, periodic), false, &DistanceBounds::lower);
    constexpr std::size_t last = static_cast<std::size_t>(D - 1);
    const std::size_t n = shape[last];
    const std::size_t rows = total / n;
    for (std::size_t a = 0; a < last; ++a) {
        row_strides_[a] = strides_[a] / n;
    }
    row_words_ = n / 64 + 4;
    shut_bits_.assign(rows * row_words_, 0);
    for (std::size_t row = 0; row < rows; ++row) {
        std::uint64_t* bits = shut_bits_.data() + row * row_words_;
        const std::uint8_t* line = open + row * n;
        const auto mark = [&](std::size_t p, bool shut) { bits[p / 64] |= std::uint64_t{shut} << (p % 64); };
        for (std::size_t q = 0; q < n; q += 64) {  // the image's cubes, a word at a time
            std::uint64_t word = 0;
            for (std::size_t p = 0; p < 64 && q + p < n; ++p) {
                word |= std::uint64_t{line[q + p] == 0} << p;
            }
            bits[1 + q / 64] = word;
        }
        if (!periodic[last]) {  // every cube beyond the image is shut
            bits[0] = ~std::uint64_t{0};
            bits[(n + 64) / 64] |= ~std::uint64_t{0} << ((n + 64) % 64);
            std::fill(bits + (n + 64) / 64 + 1, bits + row_words_, ~std::uint64_t{0});
            continue;
        }
        for (std::size_t p = 0; p < 64; ++p) {  // the cubes of index -64 .. -1
            mark(p, line[(n - (64 - p) % n) % n] == 0);
        }
        for (std::size_t p = n + 64; p < row_words_ * 64; ++p) {  // the cubes of index n on
            mark(p, line[(p - 64) % n] == 0);
        }
    }
    // The table of rows: as wide as a few thousand rows allow, and within the words on either side of a row.
    row_window_ = 0;
    while (row_window_ < widest_row_window) {
        double count = 1.0;
        for (int a = 0; a + 1 < D; ++a) {
            count *= 2.0 * (row_window_ + 1) + 1.0;
        }
        if (count > 16384.0) {
            break;
        }
        ++row_window_;
    }
    std::array<int, D - 1> offset;
    offset.fill(-row_window_);
    while (true) {
        RowOffset row{offset, 0};
        for (const int d : offset) {
            const int reduced = std::max(std::abs(d) - 1, 0);
            row.reduced += reduced * reduced;
        }
        rows_.push_back(row);
        int a = D - 2;
        while (a >= 0 && ++offset[static_cast<std::size_t>(a)] > row_window_) {
            offset[static_cast<std::size_t>(a)] = -row_window_;
            --a;
        }
        if (a < 0) {
            break;
        }
    }
    const auto length2 = [](const RowOffset& row) {
        int sum = 0;
        for (const int d : row.offset) {
            sum += d * d;
        }
        return sum;
    };
    std::stable_sort(rows_.begin(), rows_.end(), [&](const RowOffset& x, const RowOffset& y) {
        return x.reduced != y.reduced ? x.reduced < y.reduced : length2(x) < length2(y);
    });
}

template <int D>
double MaskContainer<D>::volume() const {
    double cube = voxel_size_;
    for (int a = 1; a < D; ++a) {
        cube = cube * voxel_size_;
    }
    return static_cast<double>(open_count_) * cube;
}

template <int D>
std::size_t MaskContainer<D>::voxel_of(const Point<D>& point) const {
    std::size_t index = 0;
    for (std::size_t a = 0; a < static_cast<std::size_t>(D); ++a) {
        const double cell = std::floor(point[static_cast<int>(a)] / voxel_size_);
        const auto n = static_cast<double>(shape_[a]);
        double i = cell;
        if (this->box().periodic[a]) {
            i = cell - n * std::floor(cell / n);
        }
        i = std::clamp(i, 0.0, n - 1.0);
        index += static_cast<std::size_t>(i) * strides_[a];
    }
    return index;
}

// A point of the bounding box lies in the closed cube of the voxel voxel_of finds (clamping only moves a point
// on the image's far face into the voxel whose face it is), to within rounding: the bounds of that voxel hold.
template <int D>
void MaskContainer<D>::distance_bounds(const Point<D>& point, double& lower, double& upper) const {
    const DistanceBounds b = bounds_[voxel_of(point)];
    lower = static_cast<double>(b.lower) / eighths * voxel_size_;
    upper = b.upper == unknown ? unreachable : static_cast<double>(b.upper) / eighths * voxel_size_;
}

// Cells beyond the image along a closed axis are shut: a sphere must not cross the image's faces there.
template <int D>
std::size_t MaskContainer<D>::index_of(const std::array<long long, D>& cell, bool& beyond) const {
    std::size_t index = 0;
    for (std::size_t a = 0; a < static_cast<std::size_t>(D); ++a) {
        const auto n = static_cast<long long>(shape_[a]);
        if (!this->box().periodic[a] && (cell[a] < 0 || cell[a] >= n)) {
            beyond = true;
            return 0;
        }
        index += static_cast<std::size_t>(((cell[a] % n) + n) % n) * strides_[a];
    }
    return index;
}

template <int D>
const std::uint64_t* MaskContainer<D>::row_bits(const std::array<long long, D>& cell) const {
    std::size_t row = 0;
    for (std::size_t a = 0; a + 1 < static_cast<std::size_t>(D); ++a) {
        const auto n = static_cast<long long>(shape_[a]);
        long long c = cell[a];
        if (c < 0 || c >= n) {
            if (!this->box().periodic[a]) {
                return nullptr;
            }
            c = ((c % n) + n) % n;
        }
        row += static_cast<std::size_t>(c) * row_strides_[a];
    }
    return shut_bits_.data() + row * row_words_;
}

namespace {

// The 64 bits of a padded row from bit `start` on.
std::uint64_t bits_from(const std::uint64_t* row, long long start) {
    const auto word = static_cast<std::size_t>(start / 64);
    const int shift = static_cast<int>(start % 64);
    return shift == 0 ? row[word] : (row[word] >> shift) | (row[word + 1] << (64 - shift));
}

// Along the last axis the distance from a point of cube i to cube j only grows with |j - i| on either side
// (the arithmetic too: products and differences round monotonically), so only the nearest shut cube on each
// side can be nearest. Up to three cubes of a row, by index along the last axis within [first, last] (at most 64
// cubes, i among them): the shut ones nearest below and above i, and i itself. Bit p of a padded row is the cube
// of index p - 64; a null row lies beyond a closed face, where every cube is shut.
int row_candidates(const std::uint64_t* row, long long i, long long first, long long last,
                   std::array<long long, 3>& found) {
    int count = 0;
    if (row == nullptr) {
        for (long long q = std::max(i - 1, first); q <= std::min(i + 1, last); ++q) {
            found[static_cast<std::size_t>(count++)] = q;
        }
        return count;
    }
    const int width = static_cast<int>(last - first) + 1;
    std::uint64_t window = bits_from(row, first + 64);  // bit k: the cube of index first + k
    if (width < 64) {
        window &= (std::uint64_t{1} << width) - 1;
    }
    if (window == 0) {
        return 0;
    }
    const int at = static_cast<int>(i - first);
    const std::uint64_t below = window & ((std::uint64_t{1} << at) - 1);
    if (below != 0) {
        found[static_cast<std::size_t>(count++)] = first + 63 - std::countl_zero(below);
    }
    if ((window >> at) & 1U) {
        found[static_cast<std::size_t>(count++)] = i;
    }
    const std::uint64_t above = at + 1 < 64 ? window >> (at + 1) : 0;
    if (above != 0) {
        found[static_cast<std::size_t>(count++)] = i + 1 + std::countr_zero(above);
    }
    return count;
}

}  // namespace

template <int D>
bool MaskContainer<D>::cube_window(const std::array<double, D>& low, const std::array<double, D>& high, double reach,
                                   long long margin, std::array<long long, D>& first,
                                   std::array<long long, D>& last) const {
    for (std::size_t a = 0; a < static_cast<std::size_t>(D); ++a) {
        first[a] = static_cast<long long>(std::floor((high[a] - reach) / voxel_size_)) - margin;
        last[a] = static_cast<long long>(std::floor((low[a] + reach) / voxel_size_)) + margin;
        if (first[a] > last[a]) {
            return false;
        }
    }
    return true;
}

template <int D>
bool MaskContainer<D>::fits_rows(const Point<D>& point, double reach, std::array<long long, D>& cell) const {
    if (!(reach / voxel_size_ + 3.0 <= static_cast<double>(row_window_))) {
        return false;
    }
    for (std::size_t a = 0; a < static_cast<std::size_t>(D); ++a) {
        const double c = std::floor(point[static_cast<int>(a)] / voxel_size_);
        if (!(c >= 0.0 && c <= static_cast<double>(shape_[a]))) {
            return false;
        }
        cell[a] = static_cast<long long>(c);
    }
    return true;
}

// Rows are visited nearest first and each gives at most three cubes; the visit ends at the first row that
// cannot come nearer than the nearest cube found (a point of cube i along an axis lies at least
// (|j - i| - 1) s from cube j), or as soon as a cube nearer than `enough` is found. The cubes that count are
// those of the window the whole visit would take, so the answer is that visit's to the last bit.
template <int D>
double MaskContainer<D>::clearance_squared(const Point<D>& point, double limit, double enough) const {
    std::array<long long, D> cell;
    if (!fits_rows(point, limit, cell)) {
        return clearance_squared_in_window(point, limit);
    }
    std::array<long long, D> first;
    std::array<long long, D> last;
    const std::array<double, D> at = coordinates_of(point);
    cube_window(at, at, limit, 0, first, last);
    constexpr std::size_t axis = static_cast<std::size_t>(D - 1);
    const double x = point[D - 1];
    const double in_voxels2 = 1.0 / (voxel_size_ * voxel_size_);
    // The squared distance along each axis but the last to each cube of the window, computed once for all rows.
    AcrossWindow across;
    for (std::size_t a = 0; a < axis; ++a) {
        for (long long c = first[a]; c <= last[a]; ++c) {
            const double d = distance_to_interval(point[static_cast<int>(a)], static_cast<double>(c) * voxel_size_,
                                                  static_cast<double>(c + 1) * voxel_size_);
            across[a][static_cast<std::size_t>(c - first[a])] = d * d;
        }
    }
    double nearest2 = limit * limit;
    double farthest_row = nearest2 * in_voxels2 * (1.0 + 1e-9) + 1e-9;
    std::array<long long, D> row_cell = cell;
    std::array<long long, 3> found;
    for (const RowOffset& row : rows_) {
        if (static_cast<double>(row.reduced) > farthest_row) {
            break;
        }
        double partial = 0.0;
        bool inside = true;
        for (std::size_t a = 0; a < axis && inside; ++a) {
            const long long c = cell[a] + row.offset[a];
            inside = c >= first[a] && c <= last[a];
            row_cell[a] = c;
            partial += inside ? across[a][static_cast<std::size_t>(c - first[a])] : 0.0;
        }
        if (!inside || !(partial < nearest2)) {
            continue;
        }
        const int count = row_candidates(row_bits(row_cell), cell[axis], first[axis], last[axis], found);
        for (int k = 0; k < count; ++k) {
            const long long c = found[static_cast<std::size_t>(k)];
            const double d = distance_to_interval(x, static_cast<double>(c) * voxel_size_,
                                                  static_cast<double>(c + 1) * voxel_size_);
            const double d2 = partial + d * d;
            if (d2 < nearest2) {
                nearest2 = d2;
                farthest_row = nearest2 * in_voxels2 * (1.0 + 1e-9) + 1e-9;
            }
        }
        if (nearest2 < enough) {
            return nearest2;
        }
    }
    return nearest2;
}

template <int D>
double MaskContainer<D>::clearance_squared_in_window(const Point<D>& point, double limit) const {
    // The cubes that can come nearer than `limit`; periodic axes wrap the index.
    std::array<long long, D> first;
    std::array<long long, D> last;
    const std::array<double, D> at = coordinates_of(point);
    cube_window(at, at, limit, 0, first, last);
    double nearest2 = limit * limit;
    std::array<long long, D> cell = first;
    while (true) {
        bool beyond = false;
        const std::size_t index = index_of(cell, beyond);
        double d2 = 0.0;
        for (std::size_t a = 0; a < static_cast<std::size_t>(D); ++a) {
            const double low = static_cast<double>(cell[a]) * voxel_size_;
            const double high = static_cast<double>(cell[a] + 1) * voxel_size_;
            const double d = distance_to_interval(point[static_cast<int>(a)], low, high);
            d2 += d * d;
        }
        if ((beyond || bounds_[index].upper == 0) && d2 < nearest2) {
            nearest2 = d2;
        }
        int a = D - 1;
        while (a >= 0 && ++cell[static_cast<std::size_t>(a)] > last[static_cast<std::size_t>(a)]) {
            cell[static_cast<std::size_t>(a)] = first[static_cast<std::size_t>(a)];
            --a;
        }
        if (a < 0) {
            break;
        }
    }
    return nearest2;
}

template <int D>
bool MaskContainer<D>::admits(const Point<D>& center, double reach) const {
    reach += clearance();
    double lower = 0.0;
    double upper = 0.0;
    distance_bounds(center, lower, upper);
    if (lower >= reach * (1.0 + relative_slack) + 1e-300) {
        return true;
    }
    if (upper < reach * (1.0 - relative_slack)) {
        return false;
    }
    // Measured squared, like the overlap of two spheres: touching a shut cube is allowed.
    const double reach2 = reach * reach;
    return clearance_squared(center, reach * (1.0 + relative_slack), reach2) >= reach2;
}

// The distance to the shut cubes changes by at most the distance moved: over the box it stays below its value
// at the middle plus half the diagonal. The transforms' bounds decide only what the exact distance at the
// middle would decide the same way.
template <int D>
bool MaskContainer<D>::excludes(const std::array<double, D>& low, const std::array<double, D>& high,
                                double reach) const {
    reach += clearance();
    Point<D> middle;
    double half_diagonal2 = 0.0;
    for (std::size_t a = 0; a < static_cast<std::size_t>(D); ++a) {
        double m = 0.5 * (low[a] + high[a]);
        if (this->box().periodic[a]) {
            m = wrap_coordinate(m, this->box().lengths[a]);
        }
        middle[static_cast<int>(a)] = m;
        const double half = 0.5 * (high[a] - low[a]);
        half_diagonal2 += half * half;
    }
    const double half_diagonal = std::sqrt(half_diagonal2) * (1.0 + relative_slack);
    const double needed = reach * (1.0 - relative_slack);
    const double limit = reach * (1.0 + relative_slack);
    double lower = 0.0;
    double upper = 0.0;
    distance_bounds(middle, lower, upper);
    if (upper * (1.0 + 4.0 * relative_slack) + half_diagonal < needed) {
        return true;
    }
    if (lower > limit * (1.0 + 1e-9)) {
        return false;  // the middle itself is admitted
    }
    const auto near_enough = [&](double squared) {
        return std::sqrt(squared) * (1.0 + relative_slack) + half_diagonal < needed;
    };
    // The search may stop at any cube nearer than `enough`: every such distance decides as the nearest would
    // (the test above only grows with the distance, its rounding too).
    double enough = 0.0;
    if (needed > half_diagonal) {
        const double room = (needed - half_diagonal) / (1.0 + relative_slack);
        enough = room * room * (1.0 - 1e-9);
        if (!near_enough(enough)) {
            enough = 0.0;
        }
    }
    const double clear2 = clearance_squared(middle, limit, enough);
    if (near_enough(clear2)) {
        return true;
    }
    if (clear2 > (reach * reach) * (1.0 + relative_slack)) {
        return false;
    }
    return covered_in_pieces(low, high, reach);
}

// Near a gap between shut faces barely wider than 2 × reach, the bound above proves a box useless only once it
// is as thin as the gap's excess: the box straddling the gap's middle plane is nearer than reach to one face
// on one side and to the other face on the other side, never to one face all over. Cut at the voxels' faces
// and middles (where such planes lie in an image), each piece lies within reach of one shut cube, which its
// farthest corner proves (the distance to a cube is convex).
template <int D>
bool MaskContainer<D>::covered_in_pieces(const std::array<double, D>& low, const std::array<double, D>& high,
                                         double reach) const {
    const double half = 0.5 * voxel_size_;
    std::array<std::array<double, 4>, D> cuts;
    std::array<int, D> pieces;
    for (std::size_t a = 0; a < static_cast<std::size_t>(D); ++a) {
        if (!(high[a] - low[a] <= voxel_size_)) {
            return false;  // not small enough yet
        }
        int n = 0;
        cuts[a][n++] = low[a];
        for (double k = std::floor(low[a] / half) + 1.0; k * half < high[a] && n < 3; k += 1.0) {
            cuts[a][static_cast<std::size_t>(n++)] = k * half;
        }
        cuts[a][static_cast<std::size_t>(n)] = high[a];
        pieces[a] = n;
    }
    // Neighbouring pieces are mostly within reach of the same cube: the last one found is tried first.
    const double limit2 = (reach * reach) * (1.0 - relative_slack);
    bool found = false;
    std::array<long long, D> cube{};
    std::array<int, D> piece{};
    while (true) {
        std::array<double, D> piece_low;
        std::array<double, D> piece_high;
        for (std::size_t a = 0; a < static_cast<std::size_t>(D); ++a) {
            piece_low[a] = cuts[a][static_cast<std::size_t>(piece[a])];
            piece_high[a] = cuts[a][static_cast<std::size_t>(piece[a] + 1)];
        }
        if (!(found && farthest_squared<D>(piece_low, piece_high, cube, voxel_size_) <= limit2)) {
            if (!within_reach_of_one_cube(piece_low, piece_high, reach, cube)) {
                return false;
            }
            found = true;
        }
        int a = D - 1;
        while (a >= 0 && ++piece[static_cast<std::size_t>(a)] == pieces[static_cast<std::size_t>(a)]) {
            piece[static_cast<std::size_t>(a)] = 0;
            --a;
        }
        if (a < 0) {
            return true;
        }
    }
}

// The piece is at most half a voxel wide along each axis, so the farthest distance from it to cube j along the
// last axis also only grows away from the cube of its middle: the row candidates of that cube hold the best.
template <int D>
bool MaskContainer<D>::within_reach_of_one_cube(const std::array<double, D>& low, const std::array<double, D>& high,
                                                double reach, std::array<long long, D>& cube) const {
    Point<D> middle;
    for (std::size_t a = 0; a < static_cast<std::size_t>(D); ++a) {
        middle[static_cast<int>(a)] = 0.5 * (low[a] + high[a]);
    }
    std::array<long long, D> cell;
    if (!fits_rows(middle, reach, cell)) {
        return within_reach_of_one_cube_in_window(low, high, reach, cube);
    }
    const double limit2 = (reach * reach) * (1.0 - relative_slack);
    // Only cubes within reach of both ends of the piece along every axis can be within reach of all of it.
    // One cube more on either side: at a tie the piece's end lies on a cube's face, where floor may round either
    // way.
    std::array<long long, D> first;
    std::array<long long, D> last;
    if (!cube_window(low, high, reach, 1, first, last)) {
        return false;
    }
    constexpr std::size_t axis = static_cast<std::size_t>(D - 1);
    const double bound = (reach / voxel_size_) * (reach / voxel_size_) * (1.0 + 1e-9) + 1e-9;
    const auto far_from = [&](std::size_t a, long long c) {
        const double cube_low = static_cast<double>(c) * voxel_size_;
        const double cube_high = static_cast<double>(c + 1) * voxel_size_;
        return std::max(distance_to_interval(low[a], cube_low, cube_high),
                        distance_to_interval(high[a], cube_low, cube_high));
    };
    AcrossWindow across;
    for (std::size_t a = 0; a < axis; ++a) {
        for (long long c = first[a]; c <= last[a]; ++c) {
            const double far = far_from(a, c);
            across[a][static_cast<std::size_t>(c - first[a])] = far * far;
        }
    }
    std::array<long long, D> row_cell = cell;
    std::array<long long, 3> found;
    for (const RowOffset& row : rows_) {
        if (static_cast<double>(row.reduced) > bound) {
            return false;
        }
        double partial = 0.0;
        bool inside = true;
        for (std::size_t a = 0; a < axis && inside; ++a) {
            const long long c = cell[a] + row.offset[a];
            inside = c >= first[a] && c <= last[a];
            row_cell[a] = c;
            partial += inside ? across[a][static_cast<std::size_t>(c - first[a])] : 0.0;
        }
        if (!inside || !(partial <= limit2)) {
            continue;
        }
        const int count = row_candidates(row_bits(row_cell), cell[axis], first[axis], last[axis], found);
        for (int k = 0; k < count; ++k) {
            const double far = far_from(axis, found[static_cast<std::size_t>(k)]);
            if (partial + far * far <= limit2) {
                cube = row_cell;
                cube[axis] = found[static_cast<std::size_t>(k)];
                return true;
            }
        }
    }
    return false;
}

template <int D>
bool MaskContainer<D>::within_reach_of_one_cube_in_window(const std::array<double, D>& low,
                                                          const std::array<double, D>& high, double reach,
                                                          std::array<long long, D>& cube) const {
    const double limit2 = (reach * reach) * (1.0 - relative_slack);
    std::array<long long, D> first;
    std::array<long long, D> last;
    if (!cube_window(low, high, reach, 1, first, last)) {
        return false;
    }
    std::array<long long, D> cell = first;
    while (true) {
        bool beyond = false;
        const std::size_t index = index_of(cell, beyond);
        if ((beyond || bounds_[index].upper == 0) && farthest_squared<D>(low, high, cell, voxel_size_) <= limit2) {
            cube = cell;
            return true;
        }
        int a = D - 1;
        while (a >= 0 && ++cell[static_cast<std::size_t>(a)] > last[static_cast<std::size_t>(a)]) {
            cell[static_cast<std::size_t>(a)] = first[static_cast<std::size_t>(a)];
            --a;
        }
        if (a < 0) {
            return false;
        }
    }
}

SPHEREFILL_INSTANTIATE(template class BallContainer)
SPHEREFILL_INSTANTIATE(template class MaskContainer)

}  // namespace spherefill
