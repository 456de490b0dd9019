// The URL parser: the basic URL parser with its path rules, and the rest of
// url.hpp (serialising, origins, host suffixes, form encoding).
#include "url.hpp"

#include <cstddef>

#include "url_encoding.hpp"
#include "url_host.hpp"

namespace halvi::url {
namespace {

// ---------------------------------------------------------------------------
// Paths

bool is_windows_drive_letter(std::u32string_view s) {
  // Two code points: an ASCII letter followed by ':' or '|'. "C|" counts here, while the
  // normalized form below accepts only "C:".
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
// Byte form for path segments, which are held already encoded. A non-ASCII first byte is never a
// letter.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
// Only the ':' form, which is what a file URL's first segment holds after the path state rewrites
// it.
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}
// True for a drive letter that is the whole remaining input or is followed by '/', '\\', '?' or
// '#'. So "c:/x" qualifies and "c:x" does not.
bool starts_with_windows_drive_letter(std::u32string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char32_t c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Compares equal-length strings case-insensitively for ASCII letters, so that "%2E" and "%2e" both
// count as an encoded dot.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(static_cast<unsigned char>(a[i])) != ascii_lower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}
// Segments are compared after percent-encoding, so a dot segment may be spelled with encoded dots,
// as in ".%2E".
bool is_single_dot(std::string_view s) { return s == "." || iequals_ascii(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals_ascii(s, ".%2e") || iequals_ascii(s, "%2e.") || iequals_ascii(s, "%2e%2e");
}

// Drops the last segment; an empty path is left alone. A file URL whose path is only a normalized
// drive letter keeps it, so any number of ".." segments after "C:" stops at the drive.
void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

// Takes over the base's credentials, host and port for a relative reference that has no authority
// of its own.
void copy_authority(Url& url, const Url& base) {
  url.username = base.username;
  url.password = base.password;
  url.host = base.host;
  url.port = base.port;
}

// ---------------------------------------------------------------------------
// The basic URL parser

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

std::u32string prepare_input(std::string_view raw) {
  std::u32string all = decode_utf8(raw);
  std::size_t start = 0;
  std::size_t end = all.size();
  while (start < end && all[start] <= 0x20) ++start;
  while (end > start && all[end - 1] <= 0x20) --end;
  std::u32string out;
  out.reserve(end - start);
  for (std::size_t i = start; i < end; ++i)
    if (all[i] != 0x09 && all[i] != 0x0A && all[i] != 0x0D) out.push_back(all[i]);
  return out;
}

// Runs the state machine one code point at a time. Each state either consumes c, or changes state
// and steps p back so the next state reads c again. The first fatal error returns a failure.
// Otherwise url is built in place, with segments, query and fragment percent-encoded as they are
// read. A non-null base supplies the scheme, authority, path and query of a relative reference.
Result<Url> basic_parse(const std::u32string& input, const Url* base) {
  Url url;
  State state = State::SchemeStart;
  std::u32string buffer;  // scheme, userinfo, host and port text
  std::string segment;    // the path segment being built, already encoded
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  bool special = false;  // url.is_special(), kept up to date with the scheme
  const std::size_t n = input.size();
  // Every read past the end yields eof, so lookahead needs no bounds check.
  auto at = [&](std::size_t i) { return i < n ? input[i] : eof; };
  // Tests the code point right after p, not the one at p.
  auto remaining_starts = [&](std::size_t p, char32_t c) { return at(p + 1) == c; };
  // What ends a host, a port or a path segment.
  auto ends_part = [&](char32_t c) { return c == eof || c == '/' || c == '?' || c == '#' || (special && c == '\\'); };
  // Sets an empty fragment, which differs from none: "a:#" serializes with its '#', although
  // hash() gives "".
  auto start_fragment = [&] {
    url.fragment = std::string();
    state = State::Fragment;
  };
  // A '?' starts the query afresh and a '#' the fragment; false for anything else.
  auto starts_query_or_fragment = [&](char32_t c) {
    if (c == '?') {
      url.query = std::string();
      state = State::Query;
    } else if (c == '#') {
      start_fragment();
    } else {
      return false;
    }
    return true;
  };
  // A relative reference past the authority: the base's path and query
  // carry over unless a query or fragment starts here; anything else
  // starts a path against the base's, without its query (`new_path`
  // drops the base's path instead of its last segment). True when the
  // code point is to be read again in the path state.
  auto continues_base_path = [&](char32_t c, bool new_path) {
    url.path = base->path;
    url.query = base->query;
    if (starts_query_or_fragment(c) || c == eof) return false;
    url.query.reset();
    if (new_path)
      url.path.clear();
    else
      shorten_path(url);
    state = State::Path;
    return true;
  };
  // A special URL's "//" before its authority is skipped; without it the
  // parser goes on in `otherwise`, reading the code point again.
  auto skip_authority_slashes = [&](std::size_t& p, char32_t c, State otherwise) {
    // c is at p and remaining_starts looks at p+1. The ++p consumes the second slash, so the loop
    // resumes after it.
    if (c == '/' && remaining_starts(p, '/')) {
      state = State::SpecialAuthorityIgnoreSlashes;
      ++p;
    } else {
      state = otherwise;
      // Stepping back makes the loop's increment land on c again in the `otherwise` state.
      --p;
    }
  };

  // `p` runs one past the end to see the end-of-input code point; a
  // "decrease pointer" is a `--p` before the loop's increment.
  for (std::size_t p = 0; p <= n; ++p) {
    char32_t c = at(p);
    switch (state) {
      case State::SchemeStart:
        // Letters are lower-cased as they are collected, so "HTTP:" gives the scheme "http".
        if (is_ascii_alpha(c)) {
          buffer.push_back(ascii_lower(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(ascii_lower(c));
        } else if (c == ':') {
          // The scheme is fixed only at ':'. The branches below depend on whether it is special
          // and on whether the base shares it.
          url.scheme = to_utf8(buffer);
          special = url.is_special();
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (special && base != nullptr && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (special) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts(p, '/')) {
            state = State::PathOrAuthority;
            ++p;
          } else {
            // Anything else, as in "mailto:x", has an opaque path, which starts empty here.
            url.opaque_path = std::string();
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          // Setting p to the largest size_t makes the loop's ++p wrap to 0. The whole input is
          // then read again as a relative reference, and the partial scheme is discarded.
          p = static_cast<std::size_t>(-1);  // start over from the first code point
        }
        break;

      case State::NoScheme:
        // Without a base, or with an opaque-path base such as "mailto:x", only a lone fragment can
        // be resolved; anything else fails.
        if (base == nullptr || (base->has_opaque_path() && c != '#')) return fail("relative URL without a base");
        if (base->has_opaque_path() && c == '#') {
          url.scheme = base->scheme;
          special = url.is_special();
          url.opaque_path = base->opaque_path;
          url.query = base->query;
          start_fragment();
        } else {
          state = base->scheme != "file" ? State::Relative : State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        skip_authority_slashes(p, c, State::Relative);
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        url.scheme = base->scheme;
        special = url.is_special();
        // A leading "/" (or "\" for a special scheme) replaces the base's authority or path.
        // Anything else keeps the base's authority and works from its path.
        if (c == '/' || (special && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          copy_authority(url, *base);
          if (continues_base_path(c, false)) --p;
        }
        break;

      case State::RelativeSlash:
        if (special && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          copy_authority(url, *base);
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        skip_authority_slashes(p, c, State::SpecialAuthorityIgnoreSlashes);
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (char32_t cp : buffer) {
            // Only the first ':' splits the username from the password. Later ones are encoded
            // into the password, so "u:p:q@h" gives the password "p%3Aq".
            if (cp == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, cp, EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (ends_part(c)) {
          if (at_sign_seen && buffer.empty()) return fail("missing host after the credentials");
          p -= buffer.size() + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(c);
        }
        break;

      case State::Host: {
        // A port follows the host, or the host ends the authority.
        bool port_follows = c == ':' && !inside_brackets;
        if (port_follows || ends_part(c)) {
          if (buffer.empty() && (port_follows || special)) return fail("missing host");
          auto host = parse_host(buffer, !special);
          if (!host) return std::move(host).take_error();
          url.host = std::move(host).value();
          buffer.clear();
          if (port_follows) {
            state = State::Port;
          } else {
            state = State::PathStart;
            --p;
          }
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(c);
        }
        break;
      }

      case State::Port:
        if (is_ascii_digit(c)) {
          buffer.push_back(c);
        } else if (ends_part(c)) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char32_t d : buffer) {
              // The limit is checked after each digit, so the value never exceeds 655359 and
              // cannot overflow. Leading zeros are allowed, as in ":00080".
              port = port * 10 + (d - '0');
              if (port > 65535) return fail("invalid port number");
            }
            if (default_port(url.scheme) == port)
              url.port.reset();
            else
              url.port = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          // Any other code point, such as a letter, makes the port invalid.
          return fail("invalid port number");
        }
        break;

      case State::File:
        url.scheme = "file";
        special = true;
        // The host starts as the empty string, not null, so a file URL serializes with "//".
        url.host = std::string();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base != nullptr && base->scheme == "file") {
          url.host = base->host;
          if (continues_base_path(c, starts_with_windows_drive_letter(std::u32string_view(input).substr(p)))) --p;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base != nullptr && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_windows_drive_letter(std::u32string_view(input).substr(p)) && !base->path.empty() &&
                is_normalized_windows_drive_letter(base->path[0]))
              url.path.push_back(base->path[0]);
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (ends_part(c)) {  // a file URL is special: a backslash counts
          --p;
          if (is_windows_drive_letter(buffer)) {
            // The drive letter is the start of the path, not a host.
            segment = to_utf8(buffer);
            buffer.clear();
            state = State::Path;
          } else if (buffer.empty()) {
            url.host = std::string();
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, !special);
            if (!host) return std::move(host).take_error();
            // "localhost" is stored as the empty host.
            url.host = *host == "localhost" ? std::string() : std::move(host).value();
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case State::PathStart:
        if (special) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (!starts_query_or_fragment(c) && c != eof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path: {
        if (ends_part(c)) {
          bool slash = c == '/' || (special && c == '\\');
          // A segment is judged at its terminator. ".." removes the last segment, and unless a
          // slash follows it adds an empty one. So "/a/b/.." ends in "/a/".
          if (is_double_dot(segment)) {
            shorten_path(url);
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(segment) && !slash) {
            url.path.emplace_back();
          } else if (!is_single_dot(segment)) {
            // Only the first segment of a file URL is treated as a drive letter, and its '|'
            // becomes ':'.
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(std::string_view(segment)))
              segment[1] = ':';
            url.path.push_back(std::move(segment));
          }
          segment.clear();
          // After '/', parsing stays in Path with the segment cleared. '?' and '#' switch states.
          // eof does nothing more.
          starts_query_or_fragment(c);
        } else {
          // Encoded as read, which is why the dot checks above accept "%2e" forms.
          append_encoded(segment, c, EncodeSet::Path);
        }
        break;
      }

      case State::OpaquePath:
        if (starts_query_or_fragment(c) || c == eof) break;
        if (c == ' ') {
          // A space just before the query or fragment would otherwise be
          // lost when those are removed.
          char32_t next = at(p + 1);
          *url.opaque_path += (next == '?' || next == '#') ? "%20" : " ";
        } else {
          // Only C0 controls and non-ASCII are encoded. Everything else stays literal.
          append_encoded(*url.opaque_path, c, EncodeSet::C0Control);
        }
        break;

      case State::Query:
        if (c == '#') {
          start_fragment();
        } else if (c != eof) {
          // Special schemes encode the apostrophe as well.
          append_encoded(*url.query, c, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
        }
        break;

      case State::Fragment:
        if (c != eof) append_encoded(*url.fragment, c, EncodeSet::Fragment);
        break;
    }
  }
  return url;
}

// Each segment gets a leading '/', so {"a", ""} gives "/a/" and an empty path gives "".
std::string serialize_path(const Url& url) {
  if (url.opaque_path) return *url.opaque_path;
  std::string out;
  for (const auto& s : url.path) {
    out.push_back('/');
    out += s;
  }
  return out;
}

}  // namespace

// The suffix must be a dot followed by something other than a dot. The host must be strictly
// longer and end with the suffix, and the byte just before the suffix must not be '.', which rules
// out an empty label. The comparison is byte for byte, so both are expected in serialized lower
// case.
bool host_under_suffix(std::string_view host, std::string_view suffix) {
  if (suffix.size() < 2 || suffix[0] != '.' || suffix[1] == '.') return false;
  if (host.size() <= suffix.size() || !host.ends_with(suffix)) return false;
  return host[host.size() - suffix.size() - 1] != '.';
}

// ---------------------------------------------------------------------------
// Public interface

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  // "file" and every non-special scheme have no default port.
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const { return is_special_scheme(scheme); }

// Credentials are written only when there is a host. A password without a username still yields
// ":pw@".
std::string Url::href() const {
  std::string out = scheme;
  out.push_back(':');
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out.push_back(':');
        out += password;
      }
      out.push_back('@');
    }
    out += host_port();
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    // Keeps "//" at the start of the path from reading back as a host.
    out += "/.";
  }
  out += serialize_path(*this);
  // An empty query or fragment still writes its '?' or '#', unlike search() and hash().
  if (query) {
    out.push_back('?');
    out += *query;
  }
  if (fragment) {
    out.push_back('#');
    out += *fragment;
  }
  return out;
}

std::string Url::protocol() const { return scheme + ":"; }

std::string Url::host_port() const {
  if (!host) return {};
  if (!port) return *host;
  return *host + ":" + std::to_string(*port);
}

std::string Url::hostname() const { return host.value_or(std::string()); }

std::string Url::port_text() const { return port ? std::to_string(*port) : std::string(); }

std::string Url::pathname() const { return serialize_path(*this); }

std::string Url::search() const { return (query && !query->empty()) ? "?" + *query : std::string(); }

std::string Url::hash() const { return (fragment && !fragment->empty()) ? "#" + *fragment : std::string(); }

// A blob URL takes the origin of the http or https URL in its path, parsed without a base.
std::string Url::origin() const {
  if (scheme == "blob") {
    auto inner = parse(pathname());
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (is_special() && scheme != "file") {
    std::string out = scheme + "://" + host.value_or(std::string());
    if (port) out += ":" + std::to_string(*port);
    return out;
  }
  return "null";
}

Result<Url> parse(std::string_view input, const Url* base) { return basic_parse(prepare_input(input), base); }

// Works on bytes, so each byte of a multi-byte character is encoded on its own. A '+' in the text
// becomes "%2B", so it cannot read back as a space.
std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const SetTable& table = table_of(EncodeSet::Form);
  for (char ch : text) {
    if (ch == ' ')
      out.push_back('+');
    else
      append_encoded_byte(out, static_cast<unsigned char>(ch), table);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  // '+' is replaced before percent-decoding, so "%2B" gives a literal '+' while "+" gives a space.
  // The round trip through decode_utf8 turns invalid UTF-8 into U+FFFD.
  auto decode = [](std::string_view s) {
    std::string plus(s);
    for (char& ch : plus)
      if (ch == '+') ch = ' ';
    return to_utf8(decode_utf8(percent_decode(plus)));
  };
  std::size_t start = 0;
  // The `<=` lets the last item be read, including an empty query. Empty items, as in "a=1&&b=2",
  // are skipped.
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view item = query.substr(start, amp - start);
    if (!item.empty()) {
      std::size_t eq = item.find('=');
      std::string_view name = item.substr(0, eq);
      // An item without '=' gets an empty value. Only the first '=' splits, so "a=b=c" gives the
      // value "b=c".
      std::string_view value = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
      out.emplace_back(decode(name), decode(value));
    }
    start = amp + 1;
  }
  return out;
}

}  // namespace halvi::url
