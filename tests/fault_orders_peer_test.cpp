// The order connection while its broker dies: a real mosquitto on loopback,
// killed with SIGKILL and started again on the same port ten times, each
// time right after an order server's burst of orders, print jobs and status
// messages. With a clean session MQTT 3.1.1 promises nothing for the
// messages in flight when a connection is lost; what it does promise is
// held: the connection and its subscriptions come back, every message
// published once they are back arrives, and none is handled twice.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "bridge_channels.hpp"
#include "companion.hpp"
#include "mqtt.hpp"
#include "mqtt_broker.hpp"
#include "order_fixture.hpp"
#include "tcp_printer.hpp"

using namespace halvi;
using namespace halvi::testing;
using namespace std::chrono_literals;

namespace {

const std::vector<std::string> topics = {"shop/9/customer-order-placed", "shop/9/print", "shop/9/status"};

// An order server that knows exactly what the broker took: QoS 1 publishes
// wait for their PUBACK; no library thread and no automatic reconnection, so
// nothing is sent again behind the test's back.
class SyncPublisher {
 public:
  SyncPublisher(std::uint16_t port, const std::string& client_id) {
    mosquitto_lib_init();
    m_ = mosquitto_new(client_id.c_str(), true, this);
    mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Small packets back to back: without this each waits for the broker's
    // delayed ACK.
    mosquitto_int_option(m_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_username_pw_set(m_, "pos", "s3cret");
    mosquitto_connect_callback_set(
        m_, [](mosquitto*, void* self, int rc) { static_cast<SyncPublisher*>(self)->connack_ = rc == 0 ? 1 : -1; });
    mosquitto_publish_callback_set(
        m_, [](mosquitto*, void* self, int mid) { static_cast<SyncPublisher*>(self)->acked_.insert(mid); });
    if (mosquitto_connect(m_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) return;
    auto end = std::chrono::steady_clock::now() + 10s;
    while (connack_ == 0 && std::chrono::steady_clock::now() < end)
      if (mosquitto_loop(m_, 50, 1) != MOSQ_ERR_SUCCESS) break;
  }
  ~SyncPublisher() {
    mosquitto_disconnect(m_);
    mosquitto_destroy(m_);
  }
  SyncPublisher(const SyncPublisher&) = delete;
  SyncPublisher& operator=(const SyncPublisher&) = delete;

  bool connected() const { return connack_ == 1; }

  // QoS 1: true once the broker acknowledged the message.
  bool publish_acked(const std::string& topic, const std::string& payload) {
    int mid = 0;
    if (mosquitto_publish(m_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false) !=
        MOSQ_ERR_SUCCESS)
      return false;
    auto end = std::chrono::steady_clock::now() + 10s;
    while (acked_.count(mid) == 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (mosquitto_loop(m_, 50, 1) != MOSQ_ERR_SUCCESS) return false;
    }
    return true;
  }
  // QoS 0: handed to the socket; only a later acknowledged message on the
  // same connection shows that the broker read it.
  bool publish_unacked(const std::string& topic, const std::string& payload) {
    return mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, false) ==
           MOSQ_ERR_SUCCESS;
  }

 private:
  mosquitto* m_ = nullptr;
  int connack_ = 0;
  std::set<int> acked_;
};

class BrokerCrashes : public ::testing::Test {
 protected:
  void SetUp() override {
    mqtt::Timing t;
    t.backoff_unit = 20ms;
    mqtt::set_timing(t);
  }
  void TearDown() override { mqtt::set_timing({}); }

  std::string payload(int seq) const {
    const std::string s = std::to_string(seq);
    switch (seq % 3) {
      case 0:
        return R"({"seq":)" + s + R"(,"heading":"Order )" + s + R"(","subheading":"1 item"})";
      case 1:
        return R"({"seq":)" + s + R"(,"printId":"job-)" + s +
               R"(","printerType":"network","option":{"host":"127.0.0.1","port":)" + std::to_string(printer.port()) +
               R"(},"data":[{"type":"text","value":"JOB )" + s + R"(;"},{"type":"cut"}]})";
      default:
        return R"({"seq":)" + s + "}";
    }
  }
  static const std::string& topic_of(int seq) { return topics[static_cast<std::size_t>(seq % 3)]; }

  // Page events seen so far, without parsing them.
  std::size_t page_events() {
    static const std::string channel = ",\"subscribe-mqtt-message\",";
    std::size_t n = 0;
    for (const auto& script : o.main->evals()) n += script.find(channel) != std::string::npos ? 1 : 0;
    return n;
  }
  // How often each message was handled, by its sequence number.
  std::map<int, int> handled() {
    std::map<int, int> out;
    for (const auto& e : o.main_events("subscribe-mqtt-message")) {
      const Json& message = e["data"]["data"];
      EXPECT_EQ(e["data"]["topic"], topic_of(message["seq"].get<int>()));
      ++out[message["seq"].get<int>()];
    }
    return out;
  }
  // The messages of the ledger that the program has not handled yet.
  std::vector<int> unhandled(std::mutex& ledger_mutex, const std::set<int>& ledger) {
    std::set<int> wanted;
    {
      std::lock_guard l(ledger_mutex);
      wanted = ledger;
    }
    auto h = handled();
    std::vector<int> left;
    for (int seq : wanted)
      if (h.count(seq) == 0) left.push_back(seq);
    return left;
  }
  bool all_handled(std::mutex& ledger_mutex, const std::set<int>& ledger) {
    return unhandled(ledger_mutex, ledger).empty();
  }
  bool subscribed(std::size_t times) {
    for (const auto& t : topics)
      if (!broker.wait_for_log("halvi-cid 1 " + t, times)) return false;
    return true;
  }

  LogCapture logs;
  MosquittoBroker broker;
  TcpPrinter printer;
  OrderApp o;
};

}  // namespace

TEST_F(BrokerCrashes, TenKillsHandleNoMessageTwiceAndLoseNoneSentAfterEachReconnection) {
  std::random_device rd;
  const unsigned seed = rd();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);

  broker.start();
  Details d;
  d.host_address = "127.0.0.1";
  d.port = broker.port();
  d.settings = Credentials{"halvi-cid", "pos", "s3cret"};
  d.topic = topics[0];
  d.subscribe = {TopicRef{topics[1]}, TopicRef{topics[2]}};
  bridge::spawn_connect(o.app, o.main, d);
  ASSERT_TRUE(wait_until([&] { return !o.main_events("connect-mqtt-reply").empty(); }));
  ASSERT_EQ(o.main_events("connect-mqtt-reply")[0]["data"], "connected");

  std::mutex ledger_mutex;
  // Published while the program was connected and no kill was near:
  // acknowledged, or read by the broker before an acknowledged one.
  std::set<int> must_handle;
  std::atomic<int> next_seq{0};
  constexpr int kills = 10;

  for (int cycle = 0; cycle < kills; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    // Every topic subscribed again on this broker before anything counts.
    ASSERT_TRUE(subscribed(static_cast<std::size_t>(cycle) + 1));
    ASSERT_TRUE(wait_until([&] { return mqtt::snapshot(o.app->state->orders.slot).connected; }));

    // The kill comes right after a burst of random length, so that the
    // program often has messages still unread when the broker goes. The
    // burst starts once the program has handled every message of this
    // connection so far; what becomes of the burst itself is not promised
    // (it may be in the broker, its kernel or the program's socket at the
    // kill), only that none of it is handled twice.
    const int target = std::uniform_int_distribution<int>(6, 60)(random);
    const int burst = std::uniform_int_distribution<int>(0, 60)(random);
    std::atomic<int> acked{0};
    std::atomic<bool> publisher_connected{false};
    std::atomic<bool> caught_up{false};
    std::atomic<bool> kill_now{false};
    std::thread server([&, cycle, target, burst] {
      struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag = true; }
      } done{kill_now};
      SyncPublisher pub(broker.port(), "order-server-" + std::to_string(cycle));
      publisher_connected = pub.connected();
      if (!pub.connected()) return;
      std::vector<int> unfenced;
      const auto publish = [&](bool must_arrive) {
        const int seq = next_seq++;
        if (seq % 2 == 0) {
          unfenced.push_back(seq);
          return pub.publish_unacked(topic_of(seq), payload(seq));
        }
        if (!pub.publish_acked(topic_of(seq), payload(seq))) return false;
        if (must_arrive) {
          std::lock_guard l(ledger_mutex);
          must_handle.insert(seq);
          must_handle.insert(unfenced.begin(), unfenced.end());
          ++acked;
        }
        unfenced.clear();
        return true;
      };
      // An order server's pace up to the target.
      while (acked < target) {
        if (!publish(true)) return;
        std::this_thread::sleep_for(300us);
      }
      // Generous: a sanitizer build on two busy cores is slow, and a message
      // that never comes is told apart below by its number.
      const auto give_up = std::chrono::steady_clock::now() + 60s;
      while (!all_handled(ledger_mutex, must_handle)) {
        if (std::chrono::steady_clock::now() > give_up) return;
        std::this_thread::sleep_for(2ms);
      }
      caught_up = true;
      for (int i = 0; i < burst; ++i)
        if (!publish(false)) return;
    });
    const auto give_up = std::chrono::steady_clock::now() + 90s;
    while (!kill_now && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    const bool reached = acked >= target;
    broker.kill();
    server.join();
    ASSERT_TRUE(publisher_connected);
    ASSERT_TRUE(reached);
    ASSERT_TRUE(caught_up) << "the program did not catch up with " << acked
                           << " acknowledged messages of this connection; unhandled "
                           << ::testing::PrintToString(unhandled(ledger_mutex, must_handle));
    broker.start();
  }

  // After the last restart: one more acknowledged message on every topic.
  ASSERT_TRUE(subscribed(kills + 1));
  {
    SyncPublisher pub(broker.port(), "order-server-last");
    ASSERT_TRUE(pub.connected());
    for (int i = 0; i < 3; ++i) {
      const int seq = next_seq++;
      ASSERT_TRUE(pub.publish_acked(topic_of(seq), payload(seq)));
      must_handle.insert(seq);
    }
  }

  // Every message published once the connection was back arrives; none
  // arrives twice, the burst before a kill included.
  EXPECT_TRUE(
      wait_until([&] { return page_events() >= must_handle.size() && all_handled(ledger_mutex, must_handle); }, 30s));
  auto h = handled();
  std::vector<int> lost, twice;
  for (int seq : must_handle)
    if (h.count(seq) == 0) lost.push_back(seq);
  for (auto [seq, n] : h)
    if (n != 1) twice.push_back(seq);
  EXPECT_TRUE(lost.empty()) << "lost " << ::testing::PrintToString(lost) << " of " << must_handle.size();
  EXPECT_TRUE(twice.empty()) << "handled twice " << ::testing::PrintToString(twice);

  // Counted through the program's own handling: orders and print jobs.
  std::size_t orders = 0, jobs = 0;
  for (auto [seq, n] : h) {
    orders += seq % 3 == 0 ? 1 : 0;
    jobs += seq % 3 == 1 ? 1 : 0;
  }
  EXPECT_EQ(companion::lock_today_stats(o.app->state->companion)->orders, orders);
  EXPECT_EQ(o.shell.notifications().size(), orders);
  ASSERT_TRUE(printer.wait_for_jobs(jobs, 30s));
  std::map<std::string, int> printed;
  for (const auto& job : printer.jobs()) {
    auto at = job.find("JOB ");
    ASSERT_NE(at, std::string::npos);
    ++printed[job.substr(at, job.find(';', at) - at)];
  }
  EXPECT_EQ(printed.size(), jobs);
  for (auto [seq, n] : h)
    if (seq % 3 == 1) {
      EXPECT_EQ(printed["JOB " + std::to_string(seq)], 1) << seq;
    }
  // A job is counted once the printer has closed its connection.
  EXPECT_TRUE(wait_until([&] { return companion::lock_today_stats(o.app->state->companion)->printed == jobs; }))
      << companion::lock_today_stats(o.app->state->companion)->printed;

  // The connection came back every time; the tray followed it.
  EXPECT_EQ(logs.count("halvi_desktop_lib::mqtt", spdlog::level::info, "mqtt: connected to 127.0.0.1"),
            static_cast<std::size_t>(kills) + 1);
  std::vector<std::string> tray = {"Orders: connected"};
  for (int i = 0; i < kills; ++i) tray.insert(tray.end(), {"Orders: not connected", "Orders: connected"});
  EXPECT_EQ(o.tray_history(), tray);
  for (const auto& t : topics) EXPECT_EQ(broker.log_count("halvi-cid 1 " + t), static_cast<std::size_t>(kills) + 1);
  EXPECT_TRUE(mqtt::snapshot(o.app->state->orders.slot).connected);
  EXPECT_EQ(o.main_events("connect-mqtt-reply").size(), 1u);
}
