#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "commands.hpp"
#include "context.hpp"

using namespace halvi;

namespace {

const std::filesystem::path icon_png = std::filesystem::path(HALVI_SOURCE_DIR) / "bundle/icons/32x32.png";

struct Pixel {
  int r, g, b, a;
};

Pixel at(int x, int y) {
  auto icon = default_window_icon();
  std::size_t i = (static_cast<std::size_t>(y) * 32 + static_cast<std::size_t>(x)) * 4;
  return {icon[i], icon[i + 1], icon[i + 2], icon[i + 3]};
}

}  // namespace

TEST(DefaultWindowIcon, ThirtyTwoByThirtyTwoRgba) {
  EXPECT_EQ(default_window_icon().size(), 4096u);
  EXPECT_EQ(32 * 32 * 4, 4096);
  auto ctx = build_app_context(command_names());
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  auto icon = default_window_icon();
  EXPECT_EQ(ctx->default_window_icon, std::vector<std::uint8_t>(icon.begin(), icon.end()));
}

TEST(DefaultWindowIcon, MarkOnAWhiteTileWithTransparentCorners) {
  for (auto [x, y] : std::array<std::pair<int, int>, 4>{{{0, 0}, {31, 0}, {0, 31}, {31, 31}}}) {
    EXPECT_EQ(at(x, y).a, 0) << x << "," << y;
  }
  // The tile is opaque white between the mark and its edge.
  Pixel edge = at(16, 1);
  EXPECT_EQ(edge.a, 255);
  EXPECT_EQ(edge.r + edge.g + edge.b, 3 * 255);
  // The dark square in the middle of the outline.
  Pixel middle = at(15, 15);
  EXPECT_EQ(middle.a, 255);
  EXPECT_LT(middle.r + middle.g + middle.b, 3 * 60);
  // The amber outline on the left side, half way down.
  bool amber = false;
  for (int x = 4; x < 12; ++x) {
    Pixel p = at(x, 16);
    amber = amber || (p.a == 255 && p.r > 230 && p.g > 150 && p.g < 200 && p.b < 40);
  }
  EXPECT_TRUE(amber);
}

TEST(DefaultWindowIcon, StraightAlphaAsInTheBundleIcon) {
  // ImageMagick's own reading of the file, as straight 8-bit RGBA.
  std::string convert = std::filesystem::exists("/usr/bin/convert") ? "/usr/bin/convert" : "convert";
  std::string cmd = convert + " '" + icon_png.string() + "' -depth 8 rgba:- 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::array<unsigned char, 4097> buf{};
  std::size_t n = std::fread(buf.data(), 1, buf.size(), p);
  pclose(p);
  ASSERT_EQ(n, 4096u);
  auto icon = default_window_icon();
  int partly_transparent = 0;
  for (std::size_t i = 0; i < 4096; ++i) {
    ASSERT_EQ(icon[i], buf[i]) << "byte " << i;
    if (i % 4 == 3 && icon[i] > 0 && icon[i] < 255) ++partly_transparent;
  }
  // The rounded corners are anti-aliased: with premultiplied pixels their
  // white would have turned grey.
  ASSERT_GT(partly_transparent, 0);
  for (std::size_t i = 0; i < 4096; i += 4) {
    if (icon[i + 3] > 0 && icon[i + 3] < 255 && i / 4 % 32 < 3 && i / 4 / 32 < 3) {
      EXPECT_EQ(icon[i], 255) << "pixel " << i / 4;
    }
  }
}
