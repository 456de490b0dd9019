#include "assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>

#include "shell.hpp"
#include "url.hpp"

namespace halvi {

AssetTable::AssetTable(std::vector<EmbeddedAsset> assets) : assets_(std::move(assets)) {
  std::sort(assets_.begin(), assets_.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
}

const EmbeddedAsset* AssetTable::find(std::string_view key) const {
  auto it = std::lower_bound(assets_.begin(), assets_.end(), key,
                             [](const EmbeddedAsset& a, std::string_view k) { return a.key < k; });
  if (it == assets_.end() || it->key != key) return nullptr;
  return &*it;
}

bool AssetTable::contains(std::string_view key) const { return find(key) != nullptr; }

std::optional<std::string> AssetTable::get(std::string_view key) const {
  const EmbeddedAsset* a = find(key);
  if (a == nullptr) return std::nullopt;
  return brotli_decompress(a->data, a->size);
}

std::vector<std::pair<std::string, std::string>> AssetTable::iterate() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& a : assets_)
    if (auto plain = brotli_decompress(a.data, a.size)) out.emplace_back(std::string(a.key), std::move(*plain));
  return out;
}

std::vector<std::string> AssetTable::keys() const {
  std::vector<std::string> out;
  for (const auto& a : assets_) out.emplace_back(a.key);
  return out;
}

AssetTable embedded_asset_table() { return AssetTable(embedded_assets()); }

std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, 16384> buffer;
  std::size_t available_in = size;
  const std::uint8_t* next_in = data;
  while (true) {
    std::size_t available_out = buffer.size();
    std::uint8_t* next_out = buffer.data();
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS)
      return available_in == 0 ? std::optional<std::string>(std::move(out)) : std::nullopt;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // error, or the input ended before the stream did
  }
}

std::string request_path(std::string_view address) {
  std::string_view rest = address;
  if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    rest = rest.substr(scheme_end + 3);
    auto path_start = rest.find_first_of("/?#");
    rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  }
  auto end = rest.find_first_of("?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  return std::string(rest);
}

namespace {

bool starts_with_bytes(std::string_view content, std::size_t offset, std::string_view sig) {
  return content.size() >= offset + sig.size() && content.substr(offset, sig.size()) == sig;
}

// Types recognised from the first bytes of the content: `head` at the start,
// then `tail` after `gap` more bytes (RIFF containers name their kind at byte 8).
std::optional<std::string> sniff_signature(std::string_view c) {
  using namespace std::string_view_literals;
  struct Sig {
    std::string_view head;
    const char* type;
    std::size_t gap = 0;
    std::string_view tail = {};
  };
  static const Sig sigs[] = {
      {"\x89PNG\r\n\x1A\n"sv, "image/png"},
      {"\xFF\xD8\xFF"sv, "image/jpeg"},
      {"GIF87a"sv, "image/gif"},
      {"GIF89a"sv, "image/gif"},
      {"BM"sv, "image/bmp"},
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"%PDF-"sv, "application/pdf"},
      {"wOFF"sv, "application/font-woff"},
      {"wOF2"sv, "application/font-woff"},
      {"\x00\x01\x00\x00\x00"sv, "application/font-sfnt"},
      {"OTTO"sv, "application/font-sfnt"},
      {"\0asm"sv, "application/wasm"},
      {"PK\x03\x04"sv, "application/zip"},
      {"\x1F\x8B"sv, "application/gzip"},
      {"OggS"sv, "audio/ogg"},
      {"ID3"sv, "audio/mpeg"},
      {"fLaC"sv, "audio/x-flac"},
      {"\x1A\x45\xDF\xA3"sv, "video/webm"},
      {"RIFF"sv, "image/webp", 4, "WEBP"sv},
      {"RIFF"sv, "audio/x-wav", 4, "WAVE"sv},
      {""sv, "video/mp4", 4, "ftyp"sv},
  };
  for (const auto& s : sigs)
    if (starts_with_bytes(c, 0, s.head) && starts_with_bytes(c, s.head.size() + s.gap, s.tail))
      return std::string(s.type);
  return std::nullopt;
}

std::string type_by_extension(std::string_view path) {
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return "text/html";
  std::string ext(path.substr(dot + 1));
  for (char& ch : ext)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  static const std::map<std::string, std::string, std::less<>> table = {
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"svg", "image/svg+xml"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"jsonld", "application/ld+json"},
      {"txt", "text/plain"},
      {"csv", "text/csv"},
      {"xml", "application/xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/vnd.microsoft.icon"},
      {"bmp", "image/bmp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
  };
  auto it = table.find(ext);
  return it == table.end() ? "text/html" : it->second;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string normalise_asset_path(std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded = url::percent_decode(path);
  if (!decoded.empty() && decoded.front() == '/') decoded.erase(0, 1);
  return decoded;
}

std::string asset_content_type(std::string_view path, std::string_view content) {
  if (ends_with(path, ".svg")) return "image/svg+xml";
  if (auto sniffed = sniff_signature(content)) return *sniffed;
  return type_by_extension(path);
}

AssetResponse serve_app_asset(const AssetTable& table, std::string_view address) {
  std::string path = normalise_asset_path(request_path(address));
  if (path.empty()) path = "index.html";
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
  std::optional<std::string> body;
  for (const auto& key : candidates) {
    if (!table.contains(key)) continue;
    body = table.get(key);
    if (body) break;  // a stored file that does not decompress falls through
  }
  AssetResponse r;
  if (!body) {
    r.status = 500;
    r.content_type = "text/plain";
    r.body = "failed to serve the page for " + path;
    return r;
  }
  r.content_type = asset_content_type(path, *body);
  r.body = std::move(*body);
  r.headers.emplace_back("Access-Control-Allow-Origin", std::string(shell::app_origin));
  return r;
}

}  // namespace halvi
