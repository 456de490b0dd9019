// Holding the order-connection slot, and the connection state read from it.
#include "mqtt_slot.hpp"

namespace halvi {

Task<MqttSlot::Guard> MqttSlot::lock() {
  auto held = co_await mutex_.lock();
  co_return Guard(std::move(held), &connection_);
}

std::optional<MqttSlot::Guard> MqttSlot::try_lock() {
  auto held = mutex_.try_lock();
  if (!held) return std::nullopt;
  return Guard(std::move(held), &connection_);
}

namespace mqtt {

// Never waits: while another holder has the slot, the default snapshot, not connected with no
// topics, is returned.
MqttSnapshot snapshot(MqttSlot& slot) {
  auto held = slot.try_lock();
  if (!held) return {};
  return snapshot(*held);
}

MqttSnapshot snapshot(MqttSlot::Guard& held) {
  if (!*held) return {};
  MqttConnection& c = **held;
  MqttSnapshot out;
  // The flag and the topic set stay locked together, so the connected flag and the topics come
  // from the same moment.
  auto flag = c.status->lock();
  auto set = c.topics->lock();
  out.connected = *flag;
  out.topics.assign(set->begin(), set->end());
  return out;
}

}  // namespace mqtt
}  // namespace halvi
