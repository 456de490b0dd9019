// Connecting to the order server with the POS's details, reusing or
// replacing the standing connection, and subscribing on it.
#include "mqtt_connection.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "mqtt_client.hpp"
#include "mqtt_event_loop.hpp"
#include "mqtt_first_result.hpp"
#include "mqtt_slot.hpp"
#include "mqtt_timing.hpp"

namespace halvi::mqtt {

// GCC 12 at -O2 may see through Asio's coroutine-frame operator new to the
// aligned_alloc inside it and warn, at the end of this coroutine, that the
// frame's operator delete does not match; the two are a pair (the delete
// ends in free). Remove the fence once the build no longer uses GCC 12.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<Result<std::string>> connect(OrderHandle owner, Details details) {
  OrderParts parts = owner->order_parts();
  std::string host = broker_host(details);
  if (host.empty() || details.settings.client_id.empty()) co_return fail(std::string(incomplete_text));
  std::uint16_t port = details_port(details);
  std::string key = fmt::format("{}:{}|{}|{}|{}", host, port, details.settings.client_id, details.settings.username,
                                details.settings.password);
  std::vector<std::string> topics = details_topics(details);

  std::optional<FirstResultReceiver> receiver;
  {
    auto slot = co_await parts.state.slot.lock();
    std::optional<MqttConnection>& current = *slot;

    if (current && current->key == key && !current->task.ended()) {
      for (const auto& topic : topics) {
        bool added = false;
        {
          auto set = current->topics->lock();
          added = set->insert(topic).second;
        }
        if (added) (void)co_await current->client.subscribe(topic, 1);
      }
      co_return std::string(already_connected_text);
    }

    if (current) {
      MqttConnection old = std::move(*current);
      current.reset();
      (void)co_await old.client.disconnect();
      old.task.cancel();
    }

    ClientOptions options;
    options.client_id = details.settings.client_id;
    options.host = host;
    options.port = port;
    options.username = details.settings.username;
    options.password = details.settings.password;
    options.connect_timeout = timing().connack_timeout;
    Client client = create_client(std::move(options), parts.runtime.lookups());

    auto set = std::make_shared<TopicSet>(std::set<std::string>(topics.begin(), topics.end()));
    auto status = std::make_shared<ConnStatus>();
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto signal = make_first_result_signal(ex);
    receiver.emplace(std::move(signal.second));
    EventLoopTask task =
        spawn_event_loop(owner, std::move(client.driver), host, client.sender, set, status, std::move(signal.first));
    current = MqttConnection{std::move(key), std::move(client.sender), set, status, std::move(task)};
  }

  auto result = co_await receiver->wait(timing().first_result_wait);
  if (!result) co_return fail(std::string(not_reached_text));
  if (result->failure) co_return fail(std::move(*result->failure));
  co_return std::string(connected_text);
}
#pragma GCC diagnostic pop

Task<Status> subscribe(OrderHandle owner, std::string topic) {
  auto slot = co_await owner->order_parts().state.slot.lock();
  if (!*slot) co_return fail(std::string(not_connected_text));
  MqttConnection& c = **slot;
  {
    auto set = c.topics->lock();
    set->insert(topic);
  }
  co_return co_await c.client.subscribe(std::move(topic), 1);
}

}  // namespace halvi::mqtt
