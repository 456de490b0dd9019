// Handling the order server's messages by topic, the popup address of a new
// order, and the print jobs the messages carry.
#include "order_messages.hpp"

#include <utility>

#include "clock.hpp"
#include "companion_state.hpp"
#include "logging.hpp"
#include "trust.hpp"
#include "url.hpp"

namespace halvi::mqtt {
namespace {

auto log() { return logging::get(logging::mqtt_target); }

// The pointer refers into `message`, so it is valid only while that JSON lives. A non-object
// message gives nullptr instead of a lookup.
const Json* member(const Json& message, const char* key) {
  if (!message.is_object()) return nullptr;
  auto it = message.find(key);
  return it == message.end() ? nullptr : &*it;
}

// A missing member and a non-string one both give an empty string, so callers cannot tell them
// apart from an empty value.
std::string text_member(const Json& message, const char* key) {
  const Json* v = member(message, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// True only for a boolean true; the string "true" or the number 1 count as off.
bool switch_on(const Json& message, const char* key) {
  const Json* v = member(message, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// Any JSON number, integer or float, is read as double; a missing member or any other type gives
// `fallback`.
double size_member(const Json& message, const char* key, double fallback) {
  const Json* v = member(message, key);
  return v != nullptr && v->is_number() ? v->get<double>() : fallback;
}

// "popupall" takes its size from an "options" object (800 by 600 by default) and is always on top.
// "popup" takes its size from the message itself (450 by 450). "notification" and "message" pass
// texts on, and any other type is only logged.
void machine_notification(OrderHost& host, const Json& message, const std::string& title, const std::string& type) {
  if (type == "popupall") {
    const Json* options = member(message, "options");
    // When "options" is missing or not an object, the empty object makes both sizes fall back.
    Json copy = options != nullptr ? *options : Json::object();
    host.open_popup(title, message_url(message), true, size_member(copy, "width", 800),
                    size_member(copy, "height", 600));
  } else if (type == "notification") {
    host.notify(title, text_member(message, "message"));
  } else if (type == "popup") {
    const Json* on_top = member(message, "alwaysOnTop");
    // A missing member, a non-boolean or true all keep the popup on top; only a boolean false
    // turns that off.
    bool always_on_top = !(on_top != nullptr && on_top->is_boolean() && !on_top->get<bool>());
    host.open_popup(title, text_member(message, "url"), always_on_top, size_member(message, "width", 450),
                    size_member(message, "height", 450));
  } else if (type == "message") {
    host.show_message_dialog(text_member(message, "messageType"), title, text_member(message, "message"),
                             text_member(message, "subtitle"));
  } else {
    log()->debug("mqtt: unknown machine notification type {}", logging::escaped(type));
  }
}

}  // namespace

std::string message_url(const Json& message) { return text_member(message, "url"); }

Task<> print_job_task(print::PrintHandle printer, print::PrintJob job) {
  // The job logs, counts, reports and emits its own outcome.
  (void)co_await print::print_job(std::move(printer), std::move(job));
}

// The task is handed to the runtime and not awaited, so handle_message returns before any printing
// starts.
void spawn_print_job(const OrderHandle& owner, print::PrintJob job) {
  Runtime& runtime = owner->order_parts().runtime;
  runtime.spawn(print_job_task(owner->print_host(), std::move(job)));
}

// Example: a trusted "/api/order/notification?id=7" becomes "?id=7&ui=2". No query, or an empty
// one, gives "?ui=2", and one already holding "ui=1" comes back unchanged.
std::string popup_address(std::string_view address) {
  auto parsed = url::parse(address);
  if (!parsed.ok()) return std::string(address);
  url::Url u = std::move(parsed).value();
  // An address that fails to parse, is not trusted or has another path is returned exactly as
  // given, not re-serialised.
  if (!is_trusted_url(u) || u.pathname() != "/api/order/notification") return std::string(address);
  if (u.query)
    for (const auto& pair : url::form_decode(*u.query))
      if (pair.first == "ui") return std::string(address);
  if (u.query && !u.query->empty())
    *u.query += "&ui=2";
  else
    u.query = "ui=2";
  return u.href();
}

namespace {

// A topic whose messages are print jobs.
bool is_print_topic(std::string_view topic) { return topic.find("print") != std::string_view::npos; }

}  // namespace

// Each topic check runs in turn and more than one can match, since they test for contained text.
// Every path except a bad payload or a restart ends with the "subscribe-mqtt-message" emit.
void handle_message(const OrderHandle& owner, std::string_view topic, std::string_view payload) {
  // Documents nested deeper than the reader takes come back discarded too.
  Json message = parse_or_discarded(payload);
  // A non-JSON payload reaches no branch and no emit, and last_message_at stays unchanged.
  if (message.is_discarded()) {
    log()->debug("mqtt: non-JSON message on {}", logging::escaped(topic));
    // On a print topic this is a job lost: worth a warning with the reason.
    if (is_print_topic(topic))
      log()->warn("mqtt: bad print job on {}: {}", logging::escaped(topic), logging::escaped(json_refusal(payload)));
    return;
  }

  // Builds {data:{data:message, success:true, topic}, success:true}; every emit below sends this
  // same event.
  Json envelope = Json::object();
  envelope["data"] = message;
  envelope["success"] = true;
  envelope["topic"] = std::string(topic);
  Json event = Json::object();
  event["data"] = std::move(envelope);
  event["success"] = true;

  // Stamped for any parsed message, whatever its topic, before any branch can return.
  OrderParts parts = owner->order_parts();
  *parts.companion.last_message_at.lock() = clock::system_now();

  // A bad job is only logged; the branches below still run for the same message.
  if (is_print_topic(topic)) {
    auto job = print::read_print_job(message);
    if (!job.ok())
      log()->warn("mqtt: bad print job on {}: {}", logging::escaped(topic), logging::escaped(job.error()));
    else
      spawn_print_job(owner, std::move(job).value());
  }

  // The event reaches the main page even without a heading or subheading; only the count, the
  // notification and the popup need both texts non-empty.
  if (topic.find("customer-order-placed") != std::string_view::npos) {
    owner->emit_to_main("mqtt-message", event);
    std::string heading = text_member(message, "heading");
    if (member(message, "subheading") != nullptr) {
      std::string subheading = text_member(message, "subheading");
      if (!heading.empty() && !subheading.empty()) {
        {
          // The stats lock is held only inside this block, so it is released before notify and
          // open_popup run.
          auto stats = companion::lock_today_stats(parts.companion);
          stats->orders += 1;
        }
        owner->notify(heading, subheading);
        bool popups = owner->order_popups_enabled();
        const Json* address = member(message, "url");
        // A popup needs the user setting on and a string "url"; its address goes through
        // popup_address and opens at 450 by 450, on top.
        if (address != nullptr && address->is_string() && popups)
          owner->open_popup(heading, popup_address(address->get_ref<const std::string&>()), true, 450, 450);
      }
    }
  }

  if (topic.find("client-machine-notification") != std::string_view::npos) {
    owner->emit_to_main("mqtt-message", event);
    std::string title = text_member(message, "title");
    if (member(message, "type") != nullptr) {
      std::string type = text_member(message, "type");
      // A "type" that is present but not a string reads as empty, so the notification is dropped.
      if (!type.empty() && !title.empty()) machine_notification(*owner, message, title, type);
    }
  }

  // An exact match, unlike the checks above. hardReload wins when both flags are true, and a
  // reload still reaches the final emit.
  if (topic == "systemnotification") {
    if (switch_on(message, "hardReload")) {
      owner->reload_main_page();
    } else if (switch_on(message, "restartApplication")) {
      // The shell ends the program and starts it again; nothing more here.
      owner->restart();
      // Returning skips the final emit.
      return;
    }
  }

  owner->emit_to_main("subscribe-mqtt-message", event);
}

}  // namespace halvi::mqtt
