// Checks that a screenshot shows a drawn window: big enough, and with
// enough different colours that it is neither blank nor a single fill.
// Exit status 0 when it does.
#include <QHash>
#include <QImage>
#include <algorithm>
#include <cstdio>

namespace {

constexpr int kMinWidth = 600;   // the window is 664 x 373
constexpr int kMinHeight = 300;
constexpr int kMinColours = 8;   // text, frames, button faces, header
// Share of pixels that differ from the most common colour: text and frames.
constexpr double kMinDrawnShare = 0.005;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: screenshot_check FILE.png\n");
    return 2;
  }
  const QImage image(QString::fromLocal8Bit(argv[1]));
  if (image.isNull() || image.width() < kMinWidth || image.height() < kMinHeight) {
    std::fprintf(stderr, "no picture of the window size in %s\n", argv[1]);
    return 1;
  }
  QHash<QRgb, qint64> counts;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y)];
  }
  qint64 most = 0;
  for (qint64 count : counts) most = std::max(most, count);
  const qint64 total = qint64(image.width()) * image.height();
  const double drawn = double(total - most) / double(total);
  std::printf("%lld colours, %.1f%% drawn\n", static_cast<long long>(counts.size()),
              drawn * 100.0);
  return counts.size() >= kMinColours && drawn >= kMinDrawnShare ? 0 : 1;
}
