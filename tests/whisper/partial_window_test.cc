// Where a partial recognition's window is cut: at its quietest stretch, never
// inside the piece it must commit or the rest it must keep.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "partial_window.h"

namespace velmora {
namespace whisper {
namespace {

constexpr size_t kRate = 16000;

// Speech-like loudness (a 200 Hz tone) with silent gaps [begin, end) in
// seconds.
std::vector<float> Bursts(double seconds, const std::vector<std::pair<double, double>> &gaps) {
  std::vector<float> x(static_cast<size_t>(seconds * kRate));
  for (size_t i = 0; i < x.size(); ++i) x[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 200.0 * i / kRate));
  for (const auto &g : gaps)
    for (size_t i = static_cast<size_t>(g.first * kRate); i < static_cast<size_t>(g.second * kRate); ++i) x[i] = 0.0f;
  return x;
}

const PartialWindowBounds kBounds = {4 * kRate, 3 * kRate / 2, kRate, kRate / 10};

TEST(PartialWindowCut, CutsInTheQuietestAllowedStretch) {
  struct Case {
    const char *what;
    double seconds;
    std::vector<std::pair<double, double>> gaps;
    size_t begin;     // window start, samples
    double low, high;  // the cut lies in [low, high) seconds; 0, 0: no cut
  };
  const Case cases[] = {
      {"a window within its bound is whole", 4.0, {{2.0, 2.3}}, 0, 0, 0},
      {"cut in the pause", 4.6, {{2.5, 2.8}}, 0, 2.5, 2.8},
      {"a pause before the committed minimum is passed over", 4.6, {{0.5, 1.0}, {2.9, 3.1}}, 0, 2.9, 3.1},
      {"a pause in the rest kept is passed over", 4.6, {{2.0, 2.1}, {3.8, 4.4}}, 0, 2.0, 2.1},
      {"the window's start counts from begin", 9.0, {{5.0, 5.2}, {7.0, 7.3}}, 4 * kRate, 7.0, 7.3},
      {"no pause: a cut within the bounds all the same", 4.6, {}, 0, 1.5, 3.6},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<float> x = Bursts(c.seconds, c.gaps);
    const size_t cut = PartialWindowCut(x.data(), c.begin, x.size(), kBounds);
    if (c.high == 0) {
      EXPECT_EQ(cut, 0u);
      continue;
    }
    EXPECT_GE(cut, static_cast<size_t>(c.low * kRate));
    EXPECT_LT(cut, static_cast<size_t>(c.high * kRate));
    EXPECT_GE(cut, c.begin + kBounds.min_commit);
    EXPECT_LE(cut, x.size() - kBounds.min_rest);
  }
}

TEST(PartialWindowCut, BoundsThatLeaveNoRoomGiveNoCut) {
  const std::vector<float> x = Bursts(5.0, {{2.0, 2.5}});
  PartialWindowBounds tight = kBounds;
  tight.max_samples = kRate;
  tight.min_commit = 3 * kRate;
  tight.min_rest = 2 * kRate;  // 3 + 2 + 0.1 s do not fit into 5 s
  EXPECT_EQ(PartialWindowCut(x.data(), 0, x.size(), tight), 0u);
  tight.min_rest = 6 * kRate;  // more than the window
  EXPECT_EQ(PartialWindowCut(x.data(), 0, x.size(), tight), 0u);
  EXPECT_EQ(PartialWindowCut(x.data(), x.size(), x.size(), kBounds), 0u);
}

}  // namespace
}  // namespace whisper
}  // namespace velmora
