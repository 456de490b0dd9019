// The local pages carried inside the program: the files of ui/, compressed
// with brotli when the program is built, and how one request on the
// app-local scheme is answered from them.
#pragma once
#ifndef HALVI_LAYER_APP
#error "app/ headers are for the app layer and those above it, included by name"
#endif

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvi {

// One compressed file: key "/" + its path inside ui/.
struct EmbeddedAsset {
  std::string_view key;
  const unsigned char* data = nullptr;
  std::size_t size = 0;
};

class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(std::vector<EmbeddedAsset> assets);

  // The plain bytes of one asset, decompressed afresh; none when the key is
  // absent or the stored bytes do not decompress.
  std::optional<std::string> get(std::string_view key) const;
  // Every key with its plain bytes (assets that do not decompress are left out).
  std::vector<std::pair<std::string, std::string>> iterate() const;

  bool contains(std::string_view key) const;
  std::vector<std::string> keys() const;
  std::size_t size() const { return assets_.size(); }

 private:
  const EmbeddedAsset* find(std::string_view key) const;
  std::vector<EmbeddedAsset> assets_;  // sorted by key
};

// The table compiled into the program.
AssetTable embedded_asset_table();
// The compressed files as generated at build time.
std::vector<EmbeddedAsset> embedded_assets();

// Brotli (RFC 7932) decompression; none when the bytes are not a complete stream.
std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size);

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
};

// The path part of a request address ("halvi://localhost/a/b?q#f" gives
// "/a/b"); an address without "://" is taken as a path.
std::string request_path(std::string_view address);
// Drops one trailing "/", percent-decodes, drops the leading "/".
std::string normalise_asset_path(std::string_view path);
// The type of `content` served for `path`: by name for ".svg", else by the
// content's signature bytes, else by the extension; text/html by default.
std::string asset_content_type(std::string_view path, std::string_view content);
// Answers one request on the app-local scheme; every path gets a page.
AssetResponse serve_app_asset(const AssetTable& table, std::string_view address);

}  // namespace halvi
