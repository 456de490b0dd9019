// The process-wide error-report client, the scrubbing of events and
// breadcrumbs before they leave, and the throttle of named reports.
#include "telemetry.hpp"

#include <map>
#include <mutex>

#include "clock.hpp"
#include "unicode.hpp"

namespace halvi::telemetry {
namespace {

// The client and the throttle times have separate mutexes. The transparent less<> lets report look
// a string_view kind up without building a string.
struct Process {
  std::mutex mutex;
  std::shared_ptr<sentry::Client> client;
  std::mutex times_mutex;
  std::map<std::string, clock::SteadyTime, std::less<>> report_times;
};

Process& process() {
  static Process* p = new Process();  // never destroyed: reports may come during exit
  return *p;
}

// Ends a filtered value. For example, "halviAuthKey=abc&x=1" becomes
// "halviAuthKey=[Filtered]&x=1".
bool ends_key_value(char32_t c) { return unicode::is_white_space(c) || c == '"' || c == '&' || c == '\''; }
// The characters that end a piece in the token pass. Unlike ends_key_value, this set includes ','
// but not '&'.
bool is_token_separator(char32_t c) { return unicode::is_white_space(c) || c == '"' || c == '\'' || c == ','; }
// Plain ASCII letters, digits, '-' and '_'. The dot between the parts is handled by redact_jwt.
bool in_token_alphabet(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Every text anywhere inside `value`, scrubbed.
void scrub_strings(Json& value) {
  if (value.is_string()) {
    value = scrub(value.get_ref<const std::string&>());
  } else if (value.is_array() || value.is_object()) {
    // Iterating an object visits only its values, so object keys are left as they are.
    for (auto& child : value) scrub_strings(child);
  }
}

void scrub_member(Json& object, const char* key) {
  // A member that is missing or is not a string stays untouched.
  if (object.is_object() && object.contains(key) && object[key].is_string())
    object[key] = scrub(object[key].get_ref<const std::string&>());
}

// The url without its query and fragment (the server would otherwise read
// the query string back out of it).
std::string without_query(const std::string& url) {
  auto cut = url.find_first_of("?#");
  return cut == std::string::npos ? url : url.substr(0, cut);
}

bool is_cookie_header(std::string_view name) {
  std::string lower = unicode::to_lower(name);
  return lower == "cookie" || lower == "set-cookie";
}

// The query string and cookie fields are removed outright and the url is cut back to its path.
// Cookie headers are dropped whether the headers come as an object or as an array of [name, value]
// pairs. Only then are the remaining strings scrubbed.
void clean_request(Json& request) {
  if (!request.is_object()) return;
  request.erase("query_string");
  request.erase("cookies");
  if (request.contains("url") && request["url"].is_string())
    request["url"] = without_query(request["url"].get<std::string>());
  if (request.contains("headers")) {
    Json& headers = request["headers"];
    if (headers.is_object()) {
      for (auto it = headers.begin(); it != headers.end();) {
        if (is_cookie_header(it.key()))
          it = headers.erase(it);
        else
          ++it;
      }
    } else if (headers.is_array()) {
      Json kept = Json::array();
      for (auto& pair : headers)
        if (!(pair.is_array() && !pair.empty() && pair[0].is_string() &&
              is_cookie_header(pair[0].get_ref<const std::string&>())))
          kept.push_back(pair);
      headers = std::move(kept);
    }
  }
  scrub_strings(request);
}

void scrub_message(Json& event, const char* key) {
  if (!event.contains(key)) return;
  // The message may be a plain string, or an object whose formatted text, message and params are
  // scrubbed one by one.
  Json& m = event[key];
  if (m.is_string()) {
    m = scrub(m.get_ref<const std::string&>());
    return;
  }
  scrub_member(m, "formatted");
  scrub_member(m, "message");
  if (m.is_object() && m.contains("params")) scrub_strings(m["params"]);
}

}  // namespace

// ---------------------------------------------------------------- scrubbing

std::string redact_jwt(std::string_view piece) {
  // Trailing separators, decoded backwards one character at a time.
  std::size_t end = piece.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(piece[start]) & 0xC0) == 0x80) --start;
    char32_t c;
    std::size_t n = unicode::decode(piece, start, c);
    if (n != end - start || !is_token_separator(c)) break;
    end = start;
  }
  std::string_view core = piece.substr(0, end);
  // The 40-byte threshold applies to the piece without its trailing separators.
  if (core.size() <= 40) return std::string(piece);
  std::size_t parts = 1;
  std::size_t part_len = 0;
  for (char c : core) {
    if (c == '.') {
      // A leading dot or two dots in a row make an empty part, and the piece is kept.
      if (part_len == 0) return std::string(piece);
      ++parts;
      part_len = 0;
    } else if (in_token_alphabet(c)) {
      ++part_len;
    } else {
      return std::string(piece);
    }
  }
  // Exactly three parts are needed, and the last one must not be empty. "a.b.c" passes the shape
  // check, but "a.b." does not.
  if (parts != 3 || part_len == 0) return std::string(piece);
  // The trailing separators are kept. For example, a qualifying "xxx.yyy.zzz, " becomes "[jwt], ".
  return std::string(token_mark) + std::string(piece.substr(end));
}

std::string scrub(std::string_view text) {
  // Key pass.
  std::string keyed;
  keyed.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    // The key text itself is copied and only its value is replaced. An empty value still gets the
    // mark, so "halviAuthKey= x" becomes "halviAuthKey=[Filtered] x".
    std::size_t key = text.find(filter_key, pos);
    if (key == std::string_view::npos) {
      keyed.append(text.substr(pos));
      break;
    }
    std::size_t value = key + filter_key.size();
    keyed.append(text.substr(pos, value - pos));
    std::size_t v = value;
    while (v < text.size()) {
      char32_t c;
      std::size_t n = unicode::decode(text, v, c);
      if (ends_key_value(c)) break;
      v += n;
    }
    keyed.append(filter_mark);
    pos = v;
  }

  // Token pass: pieces end right after each separator.
  std::string out;
  out.reserve(keyed.size());
  std::string_view view = keyed;
  std::size_t start = 0;
  std::size_t i = 0;
  // Each piece ends with at most one separator, so two separators in a row give a piece made of
  // the separator alone. "[Filtered]" contains brackets, which are outside the token alphabet, so
  // the token pass never marks it.
  while (i < view.size()) {
    char32_t c;
    i += unicode::decode(view, i, c);
    if (is_token_separator(c)) {
      out += redact_jwt(view.substr(start, i - start));
      start = i;
    }
  }
  // The last piece has no separator after it.
  if (start < view.size()) out += redact_jwt(view.substr(start));
  return out;
}

Json before_send(Json event) {
  if (!event.is_object()) return event;
  scrub_message(event, "message");
  scrub_message(event, "logentry");
  if (event.contains("exception")) {
    Json& exception = event["exception"];
    // The exception is either an object with a values array or the array itself.
    Json* values = exception.is_object() && exception.contains("values") ? &exception["values"] : &exception;
    if (values->is_array())
      for (auto& e : *values) scrub_member(e, "value");
  }
  if (event.contains("request")) clean_request(event["request"]);
  return event;
}

Json before_breadcrumb(Json breadcrumb) {
  if (!breadcrumb.is_object()) return breadcrumb;
  scrub_member(breadcrumb, "message");
  if (breadcrumb.contains("data")) scrub_strings(breadcrumb["data"]);
  return breadcrumb;
}

// ---------------------------------------------------------------- the client

Status init(sentry::Options options) {
  // The old client is closed first. If create then fails, no client is left at all.
  close();
  auto created = sentry::Client::create(std::move(options));
  if (!created) return std::move(created).take_error();
  std::lock_guard lock(process().mutex);
  process().client = std::move(created).value();
  return ok();
}

std::shared_ptr<sentry::Client> client() {
  std::lock_guard lock(process().mutex);
  return process().client;
}

bool enabled() {
  // client() copies the pointer under the lock, and the call runs outside it.
  auto c = client();
  return c && c->enabled();
}

void set_user(std::string_view id) {
  if (auto c = client()) c->set_user(Json{{"id", std::string(id)}});
}

void set_tag(std::string_view key, std::string_view value) {
  if (auto c = client()) c->set_tag(std::string(key), std::string(value));
}

void add_breadcrumb(std::string_view category, std::string_view message, sentry::Level level) {
  if (auto c = client())
    c->add_breadcrumb(Json{{"type", "default"},
                           {"category", std::string(category)},
                           {"message", std::string(message)},
                           {"level", std::string(sentry::level_name(level))}});
}

void report(std::string_view kind, std::string_view message,
            std::optional<std::pair<std::string, std::string>> extra_tag) {
  auto c = client();
  if (!c || !c->enabled()) return;
  auto now = clock::steady_now();
  {
    auto& p = process();
    std::lock_guard lock(p.times_mutex);
    auto it = p.report_times.find(kind);
    if (it != p.report_times.end()) {
      // The duration is truncated to whole seconds. Reported at t, the same kind at t+599.9 s
      // counts as 599 s and is dropped, while at t+600 s it is sent and the time moves on.
      if (it->second > now || std::chrono::duration_cast<std::chrono::seconds>(now - it->second) < report_interval)
        return;
      it->second = now;
    } else {
      // The time is recorded before capture_message, so the kind stays throttled even if the
      // client then drops the message.
      p.report_times.emplace(std::string(kind), now);
    }
  }
  sentry::Scope local;
  local.tags["kind"] = std::string(kind);
  // An extra tag whose key is "kind" replaces the kind tag.
  if (extra_tag) local.tags[extra_tag->first] = extra_tag->second;
  c->capture_message(scrub(message), sentry::Level::warning, &local);
}

void close() {
  std::shared_ptr<sentry::Client> c;
  {
    std::lock_guard lock(process().mutex);
    // Moving the client out empties the slot under the lock, so client() returns null from here
    // on, while the possibly slow close runs without the lock held.
    c = std::move(process().client);
  }
  if (c) c->close();
}

void reset_report_times() {
  auto& p = process();
  std::lock_guard lock(p.times_mutex);
  p.report_times.clear();
}

}  // namespace halvi::telemetry
