#include <gtest/gtest.h>

#include <filesystem>

#include "assets.hpp"
#include "commands.hpp"
#include "context.hpp"
#include "sandbox.hpp"
#include "version.hpp"

using namespace halvi;
using halvi::testing::Sandbox;

namespace {

// Brotli streams made with `brotli -q 11`: "<p>start</p>", "body{}", "x()",
// "<svg/>", and the eight signature bytes of a PNG file.
const unsigned char br_start[] = {0x1f, 0x0b, 0x00, 0xf8, 0x25, 0x79, 0x7c, 0xe0,
                                  0x4a, 0x90, 0x4d, 0xca, 0x85, 0x66, 0x3a, 0x06};
const unsigned char br_css[] = {0x8f, 0x02, 0x80, 0x62, 0x6f, 0x64, 0x79, 0x7b, 0x7d, 0x03};
const unsigned char br_js[] = {0x0f, 0x01, 0x80, 0x78, 0x28, 0x29, 0x03};
const unsigned char br_svg[] = {0x8f, 0x02, 0x80, 0x3c, 0x73, 0x76, 0x67, 0x2f, 0x3e, 0x03};
const unsigned char br_png[] = {0x8f, 0x03, 0x80, 0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x03};
const unsigned char garbage[] = {0xde, 0xad, 0xbe, 0xef};

// The arrays are at namespace scope, so their pointers stay valid for as long as any table uses
// them.
EmbeddedAsset asset(std::string_view key, const unsigned char* data, std::size_t size) { return {key, data, size}; }

// With `with_index` false there is no "/index.html", so requests have no start page to fall back
// to. "/docs/index.html" reuses the style stream, so "/docs" answers "body{}" typed as text/html
// from its path.
AssetTable sample_table(bool with_index = true) {
  std::vector<EmbeddedAsset> assets = {
      asset("/settings.html", br_start, sizeof br_start),
      asset("/app.css", br_css, sizeof br_css),
      asset("/settings.js", br_js, sizeof br_js),
      asset("/mark.svg", br_svg, sizeof br_svg),
      asset("/logo", br_png, sizeof br_png),
      asset("/broken.html", garbage, sizeof garbage),
      asset("/docs/index.html", br_css, sizeof br_css),
  };
  if (with_index) assets.push_back(asset("/index.html", br_start, sizeof br_start));
  return AssetTable(std::move(assets));
}

}  // namespace

TEST(Assets, TheFilesOfUiAreCompiledIn) {
  AssetTable table = embedded_asset_table();
  std::filesystem::path ui = std::filesystem::path(HALVI_SOURCE_DIR) / "ui";
  std::filesystem::path built = std::filesystem::path(HALVI_BINARY_DIR) / "generated" / "ui";
  std::vector<std::string> on_disk;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(ui)) {
    if (!entry.is_regular_file()) continue;
    // Each key is "/" plus the path relative to ui with forward slashes. Any path with a part
    // starting with a dot is skipped, both here and in the key list the table must match.
    std::filesystem::path rel = std::filesystem::relative(entry.path(), ui);
    std::string key = "/" + rel.generic_string();
    if (key.find("/.") != std::string::npos) continue;
    on_disk.push_back(key);
    auto plain = table.get(key);
    // ASSERT stops at the first missing key, because the checks below dereference the result.
    ASSERT_TRUE(plain) << key;
    // Pages carry the build settings they show; other files are as written.
    EXPECT_EQ(*plain, Sandbox::read_file(built / rel)) << key;
    // A page must have every "@HALVI_" placeholder filled in. Every other file must equal its
    // source as well as its built copy.
    if (entry.path().extension() == ".html")
      EXPECT_EQ(plain->find("@HALVI_"), std::string::npos) << key;
    else
      EXPECT_EQ(*plain, Sandbox::read_file(entry.path())) << key;
  }
  // The keys are compared as an ordered vector, and directory iteration has no set order.
  std::sort(on_disk.begin(), on_disk.end());
  EXPECT_EQ(table.keys(), on_disk);
  EXPECT_TRUE(table.contains("/index.html"));
  EXPECT_TRUE(table.contains("/settings.html"));
  // `iterate` leaves out entries that fail to decode (see the next test), so this also checks that
  // every compiled-in asset decodes.
  EXPECT_EQ(table.iterate().size(), on_disk.size());
}

TEST(Assets, DecompressionFailsCleanly) {
  EXPECT_FALSE(brotli_decompress(garbage, sizeof garbage));
  // Without its last three bytes the stream is incomplete and must fail, not yield part of
  // "<p>start</p>".
  EXPECT_FALSE(brotli_decompress(br_start, sizeof br_start - 3));  // cut short
  EXPECT_EQ(brotli_decompress(br_start, sizeof br_start), "<p>start</p>");
  AssetTable table = sample_table();
  EXPECT_FALSE(table.get("/broken.html"));
  EXPECT_FALSE(table.get("/absent"));
  // Seven listed entries plus "/index.html" make eight; dropping "/broken.html" leaves 7.
  EXPECT_EQ(table.iterate().size(), 7u);  // the broken one is left out
}

TEST(AppScheme, FallbacksAndTypes) {
  struct Case {
    std::string address;
    std::string body;
    std::string type;
  };
  const std::string start = "<p>start</p>";
  // A path without a suffix is found as "<path>.html" or "<path>/index.html". Query and fragment
  // are ignored and %73 decodes to "s". A bare path without the scheme works too. Missing or
  // undecodable files give the start page, but the type still comes from the path asked for, so
  // "no-such-file.png" is image/png.
  const std::vector<Case> cases = {
      {"halvi://localhost", start, "text/html"},
      {"halvi://localhost/", start, "text/html"},
      {"halvi://localhost/index.html", start, "text/html"},
      {"halvi://localhost/settings", start, "text/html"},  // "/settings.html"
      {"halvi://localhost/settings/", start, "text/html"},
      {"halvi://localhost/settings.html?tab=printers#top", start, "text/html"},
      {"halvi://localhost/settings.html#top", start, "text/html"},
      {"halvi://localhost/%73ettings.html", start, "text/html"},
      {"halvi://localhost/app.css", "body{}", "text/css"},
      {"halvi://localhost/settings.js", "x()", "text/javascript"},
      {"halvi://localhost/mark.svg", "<svg/>", "image/svg+xml"},
      {"halvi://localhost/logo", "\x89PNG\r\n\x1A\n", "image/png"},  // by its signature
      {"halvi://localhost/docs", "body{}", "text/html"},             // "/docs/index.html"
      {"halvi://localhost/no-such-page", start, "text/html"},
      {"halvi://localhost/no-such-file.png", start, "image/png"},  // the type follows the path asked for
      {"halvi://localhost/no-such-file.weird", start, "text/html"},
      {"halvi://localhost/broken.html", start, "text/html"},  // does not decompress: the start page
      {"/settings.html", start, "text/html"},
  };
  AssetTable table = sample_table();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto r = serve_app_asset(table, c.address);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.content_type, c.type);
    // Every answer carries exactly one header, allowing only the scheme's own origin.
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0].first, "Access-Control-Allow-Origin");
    EXPECT_EQ(r.headers[0].second, "halvi://localhost");
  }
}

// The error body names the path asked for, and files that exist are still served.
TEST(AppScheme, WithoutAStartPageTheAnswerIsAnError) {
  AssetTable table = sample_table(false);
  auto r = serve_app_asset(table, "halvi://localhost/nothing");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.content_type, "text/plain");
  EXPECT_NE(r.body.find("nothing"), std::string::npos);
  EXPECT_EQ(serve_app_asset(table, "halvi://localhost/app.css").status, 200);
}

TEST(AppScheme, PathHandling) {
  // The query and fragment are dropped, and the bare host gives "". Normalising strips the outer
  // slashes and decodes valid %XX escapes. A cut-short "%2" and an invalid "%zz" stay as written.
  EXPECT_EQ(request_path("halvi://localhost/a/b?q=1#f"), "/a/b");
  EXPECT_EQ(request_path("halvi://localhost?q"), "");
  EXPECT_EQ(request_path("halvi://localhost"), "");
  EXPECT_EQ(normalise_asset_path("/a/b/"), "a/b");
  EXPECT_EQ(normalise_asset_path("//"), "");
  EXPECT_EQ(normalise_asset_path("/a%20b%2"), "a b%2");
  EXPECT_EQ(normalise_asset_path("/%zz"), "%zz");
}

TEST(AppScheme, ContentTypes) {
  struct Case {
    const char* path;
    std::string content;
    const char* type;
  };
  // A suffix matches in any case (".HTM"). A dot in a folder name is not a suffix. In ".svg" the
  // suffix wins over PNG bytes, but in ".txt" GIF bytes win. With no suffix, or an unknown one,
  // the type is text/html.
  for (Case c :
       {Case{"a.html", "<p>", "text/html"}, Case{"a.HTM", "", "text/html"}, Case{"a.js", "", "text/javascript"},
        Case{"a.mjs", "", "text/javascript"}, Case{"a.css", "", "text/css"},
        Case{"a.svg", "\x89PNG\r\n\x1A\n", "image/svg+xml"}, Case{"a.json", "{}", "application/json"},
        Case{"a.txt", "hello", "text/plain"}, Case{"a.woff2", "", "font/woff2"},
        Case{"a.txt", "GIF89a...", "image/gif"}, Case{"noext", "", "text/html"}, Case{"dir.v2/file", "", "text/html"},
        Case{"a.unknownext", "", "text/html"}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(asset_content_type(c.path, c.content), c.type);
  }
}

TEST(AppScheme, ContentTypesOfSignaturesPastTheFirstBytes) {
  using namespace std::string_literals;
  // These signatures are not at offset 0: "WEBP" and "WAVE" follow "RIFF" and a four-byte size at
  // offset 8, and "ftyp" sits at offset 4.
  EXPECT_EQ(asset_content_type("a.bin", "RIFF\x10\0\0\0WEBPVP8 "s), "image/webp");
  EXPECT_EQ(asset_content_type("a.bin", "RIFF\x10\0\0\0WAVEfmt "s), "audio/x-wav");
  EXPECT_EQ(asset_content_type("a.bin", "\0\0\0\030ftypmp42"s), "video/mp4");
  EXPECT_EQ(asset_content_type("a.bin", "\0asm\x01\0\0\0"s), "application/wasm");
  // A RIFF file of another kind, or one cut short, goes by its name.
  EXPECT_EQ(asset_content_type("a.css", "RIFF\x10\0\0\0AVI "s), "text/css");
  // Only "WEB" is present, so no signature matches and the ".css" suffix decides.
  EXPECT_EQ(asset_content_type("a.css", "RIFF\x10\0\0\0WEB"s), "text/css");
}

TEST(Context, TheDefaultWindowIcon) {
  auto ctx = build_app_context(command_names());
  ASSERT_TRUE(ctx);
  const auto& icon = ctx->default_window_icon;
  // The icon is 32×32 RGBA with alpha at index*4+3. The corners are pixels 0, 31, 992 and 1023,
  // and all four must be transparent.
  ASSERT_EQ(icon.size(), 4096u);
  for (std::size_t corner : {0u, 31u, 31u * 32u, 32u * 32u - 1u}) EXPECT_EQ(icon[corner * 4 + 3], 0) << corner;
  std::size_t centre = (16 * 32 + 16) * 4;
  EXPECT_EQ(icon[centre + 3], 255);  // the dark square in the middle
  EXPECT_EQ(ctx->identity.version_text, halvi::testing::app_version);
  EXPECT_TRUE(ctx->assets.contains("/index.html"));
}
