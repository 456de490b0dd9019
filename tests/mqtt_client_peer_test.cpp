// The MQTT client against a real mosquitto broker on loopback.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "logging.hpp"
#include "mqtt_broker.hpp"
#include "mqtt_client.hpp"
#include "sandbox.hpp"
#include "tcp_printer.hpp"

using namespace halvi;
using namespace halvi::testing;
using namespace std::chrono_literals;

namespace {

// Shared between the pump coroutine on the runtime and the test thread polling with wait_until.
// The mutex guards results, and readers filter a copy so they do not hold the lock while scanning.
struct Collected {
  std::mutex mutex;
  std::vector<mqtt::PollResult> results;

  void add(mqtt::PollResult r) {
    std::lock_guard l(mutex);
    results.push_back(std::move(r));
  }
  std::vector<mqtt::PollResult> copy() {
    std::lock_guard l(mutex);
    return results;
  }
  // Each successful connect or reconnect adds one ConnAck, so a count of 2 shows that a reconnect
  // happened.
  std::size_t count_connacks() {
    std::size_t n = 0;
    for (auto& r : copy())
      if (auto* e = std::get_if<mqtt::Event>(&r); e && e->kind == mqtt::Event::Kind::ConnAck) ++n;
    return n;
  }
  // Publishes are returned in the order the driver delivered them.
  std::vector<mqtt::Event> publishes() {
    std::vector<mqtt::Event> out;
    for (auto& r : copy())
      if (auto* e = std::get_if<mqtt::Event>(&r); e && e->kind == mqtt::Event::Kind::Publish) out.push_back(*e);
    return out;
  }
  std::vector<mqtt::ClientError> errors() {
    std::vector<mqtt::ClientError> out;
    for (auto& r : copy())
      if (auto* e = std::get_if<mqtt::ClientError>(&r)) out.push_back(*e);
    return out;
  }
};

// Polls like the event loop does, with a short pause after each error.
Task<> pump(mqtt::ConnectionDriver driver, std::shared_ptr<Collected> out, mqtt::RequestSender sender,
            std::vector<std::string> topics) {
  // Runs detached until the runtime stops. Both flags are read before r is moved into the
  // collection.
  for (;;) {
    auto r = co_await driver.poll();
    bool is_error = std::holds_alternative<mqtt::ClientError>(r);
    bool is_connack = !is_error && std::get<mqtt::Event>(r).kind == mqtt::Event::Kind::ConnAck;
    out->add(std::move(r));
    // The default session is clean, so the topics are subscribed again on every CONNACK; the
    // reconnect test relies on this to see its topic again.
    if (is_connack) (void)sender.subscribe_all_now(topics, 1);
    // After an error the next poll tries to connect again, so the pause spaces out the attempts.
    if (is_error) co_await sleep_for(50ms);
  }
}

// Connects to loopback only. The broker's log lines that wait_for_log matches begin with this
// client id.
mqtt::ClientOptions options(std::uint16_t port, std::string password = "s3cret") {
  mqtt::ClientOptions o;
  o.client_id = "halvi-test";
  o.host = "127.0.0.1";
  o.port = port;
  o.username = "pos";
  o.password = std::move(password);
  return o;
}

// Moves the driver out of the client, so client.driver is empty afterwards, while the sender stays
// a copy that the test can use. The strand runs the pump's steps one at a time.
std::shared_ptr<Collected> start(Runtime& rt, mqtt::Client& client, std::vector<std::string> topics = {}) {
  auto out = std::make_shared<Collected>();
  asio::co_spawn(asio::make_strand(rt.io()), pump(std::move(client.driver), out, client.sender, std::move(topics)),
                 asio::detached);
  return out;
}

}  // namespace

TEST(MqttClient, DefaultsMatchTheOrderConnection) {
  mqtt::ClientOptions o;
  EXPECT_EQ(o.keep_alive, 30s);
  EXPECT_TRUE(o.clean_session);
  EXPECT_EQ(o.max_incoming_packet, 4u * 1024 * 1024);
  EXPECT_EQ(o.max_outgoing_packet, 64u * 1024);
  EXPECT_EQ(o.request_capacity, 64u);
}

// '#' is allowed only as the last level, '+' only as a whole level, and empty or invalid UTF-8
// filters are rejected, as is a filter of 65530 bytes.
TEST(MqttClient, TopicFilterRules) {
  EXPECT_TRUE(mqtt::valid_topic_filter("shop/9/print"));
  EXPECT_TRUE(mqtt::valid_topic_filter("shop/+/orders/#"));
  EXPECT_TRUE(mqtt::valid_topic_filter("#"));
  EXPECT_FALSE(mqtt::valid_topic_filter(""));
  EXPECT_FALSE(mqtt::valid_topic_filter("a/#/b"));
  EXPECT_FALSE(mqtt::valid_topic_filter("a+"));
  EXPECT_FALSE(mqtt::valid_topic_filter("bad\xff"));
  EXPECT_FALSE(mqtt::valid_topic_filter(std::string(65530, 'a')));
}

// Covers subscribes on CONNACK, a subscribe sent later, and delivery of two messages in publish
// order with no error.
TEST(MqttClient, ConnectsSubscribesAndReceives) {
  MosquittoBroker broker;
  broker.start();
  Runtime rt(2);
  auto client = mqtt::create_client(options(broker.port()), rt.blocking());
  auto sender = client.sender;
  auto out = start(rt, client, {"shop/9/orders", "shop/9/print"});
  ASSERT_TRUE(wait_until([&] { return out->count_connacks() == 1; }));
  ASSERT_TRUE(broker.wait_for_log("halvi-test 1 shop/9/print"));

  // A subscribe queued later goes out without waiting for the 1 s tick.
  ASSERT_TRUE(run_on_strand(rt, sender.subscribe("late/topic", 1)).ok());
  // The 900 ms limit is below the 1 s tick, so this only passes if the request is sent at once.
  ASSERT_TRUE(broker.wait_for_log("halvi-test 1 late/topic", 1, 900ms));

  EXPECT_EQ(broker.publish("shop/9/orders", R"({"a":1})"), 0);
  EXPECT_EQ(broker.publish("late/topic", "x"), 0);
  ASSERT_TRUE(wait_until([&] { return out->publishes().size() == 2; }));
  auto got = out->publishes();
  EXPECT_EQ(got[0].topic, "shop/9/orders");
  EXPECT_EQ(got[0].payload, R"({"a":1})");
  EXPECT_EQ(got[1].topic, "late/topic");
  EXPECT_TRUE(out->errors().empty());
}

// A refused CONNACK becomes a ClientError that carries return code 5, the MQTT code for not
// authorized, and it is never counted as a ConnAck.
TEST(MqttClient, WrongPasswordIsAConnackRefusal) {
  MosquittoBroker broker;
  broker.start();
  Runtime rt(2);
  auto client = mqtt::create_client(options(broker.port(), "wrong"), rt.blocking());
  auto out = start(rt, client);
  ASSERT_TRUE(wait_until([&] { return !out->errors().empty(); }));
  auto e = out->errors().front();
  ASSERT_TRUE(e.connack_code.has_value());
  EXPECT_EQ(*e.connack_code, 5);
  EXPECT_EQ(e.text, "connection refused: not authorized");
  EXPECT_EQ(out->count_connacks(), 0u);
}

// free_port has no listener, so each attempt is refused at the TCP level. Three errors show that
// polling keeps retrying, and none carries a CONNACK code.
TEST(MqttClient, NothingListeningAndEveryPollAfterAnErrorTriesAgain) {
  Runtime rt(2);
  auto client = mqtt::create_client(options(free_port()), rt.blocking());
  auto out = start(rt, client);
  ASSERT_TRUE(wait_until([&] { return out->errors().size() >= 3; }));
  auto e = out->errors().front();
  EXPECT_FALSE(e.connack_code.has_value());
  EXPECT_EQ(e.text, "network error: Connection refused");
}

// Killing the broker gives "connection lost". A restart on the same port gives a second ConnAck,
// and the pump's resubscribe lets the new publish arrive.
TEST(MqttClient, BrokerKilledThenBackOnTheSamePort) {
  MosquittoBroker broker;
  broker.start();
  Runtime rt(2);
  auto client = mqtt::create_client(options(broker.port()), rt.blocking());
  auto out = start(rt, client, {"a/b"});
  ASSERT_TRUE(wait_until([&] { return out->count_connacks() == 1; }));
  broker.kill();
  ASSERT_TRUE(wait_until([&] { return !out->errors().empty(); }));
  EXPECT_EQ(out->errors().front().text, "connection lost");
  broker.start();
  ASSERT_TRUE(wait_until([&] { return out->count_connacks() == 2; }));
  ASSERT_TRUE(broker.wait_for_log("halvi-test 1 a/b"));
  EXPECT_EQ(broker.publish("a/b", "again"), 0);
  ASSERT_TRUE(wait_until([&] { return out->publishes().size() == 1; }));
}

// A short connect_timeout turns a silent listener into repeated timeout errors, and two of them
// within 10 s show that the timeout recurs.
TEST(MqttClient, ConnackTimeoutOnASilentListener) {
  // Accepts TCP and never answers, like a frozen broker.
  LoopbackListener listener;
  Runtime rt(2);
  auto o = options(listener.port());
  o.connect_timeout = 300ms;
  auto client = mqtt::create_client(o, rt.blocking());
  auto out = start(rt, client);
  ASSERT_TRUE(wait_until([&] { return out->errors().size() >= 2; }, 10s));
  EXPECT_EQ(out->errors().front().text, "connection timed out");
}

// A frozen broker keeps the socket open, so only a missing keep-alive answer can reveal it. The 30
// s wait leaves room for several 5 s keep-alive periods, and after thaw the client connects again.
TEST(MqttClient, FrozenBrokerIsNoticedByTheKeepAlive) {
  MosquittoBroker broker;
  broker.start();
  Runtime rt(2);
  auto o = options(broker.port());
  o.keep_alive = 5s;  // the smallest libmosquitto takes
  auto client = mqtt::create_client(o, rt.blocking());
  auto out = start(rt, client);
  ASSERT_TRUE(wait_until([&] { return out->count_connacks() == 1; }));
  broker.freeze();
  ASSERT_TRUE(wait_until([&] { return !out->errors().empty(); }, 30s));
  EXPECT_EQ(out->errors().front().text, "no answer from the broker within the keep-alive time");
  broker.thaw();
  ASSERT_TRUE(wait_until([&] { return out->count_connacks() == 2; }));
}

// The 2000-byte message goes over the 1000-byte limit and is dropped with a log line. The 900-byte
// one arrives after it on the same connection. The prefix match leaves the exact packet size in
// the log message open.
TEST(MqttClient, OversizedIncomingMessageIsDroppedWithALogLine) {
  LogCapture logs;
  MosquittoBroker broker;
  broker.start();
  Runtime rt(2);
  auto o = options(broker.port());
  o.max_incoming_packet = 1000;
  auto client = mqtt::create_client(o, rt.blocking());
  auto out = start(rt, client, {"big"});
  ASSERT_TRUE(broker.wait_for_log("halvi-test 1 big"));
  EXPECT_EQ(broker.publish("big", std::string(2000, 'x')), 0);
  EXPECT_EQ(broker.publish("big", std::string(900, 'y')), 0);
  ASSERT_TRUE(wait_until([&] { return out->publishes().size() == 1; }));
  EXPECT_EQ(out->publishes()[0].payload, std::string(900, 'y'));
  bool logged = false;
  for (auto& l : logs.lines())
    if (l.target == "halvi_desktop_lib::mqtt" && l.message.starts_with("mqtt: dropped a message of 2")) logged = true;
  EXPECT_TRUE(logged);
  // The connection stays up.
  EXPECT_TRUE(out->errors().empty());
}

// The limit is on the whole packet as it stands on the wire: with a limit of
// 1000, a QoS 1 PUBLISH on "edge" (fixed header 1 + 2 bytes of length, topic
// 2 + 4, packet id 2) carries at most 989 bytes of payload.
TEST(MqttClient, AMessageExactlyAtTheIncomingLimitArrivesOneByteOverDoesNot) {
  MosquittoBroker broker;
  broker.start();
  Runtime rt(2);
  auto o = options(broker.port());
  o.max_incoming_packet = 1000;
  auto client = mqtt::create_client(o, rt.blocking());
  auto out = start(rt, client, {"edge"});
  ASSERT_TRUE(broker.wait_for_log("halvi-test 1 edge"));
  // The oversized message goes first, so if it were delivered it would take index 0; stays_true
  // then checks that it does not arrive late.
  EXPECT_EQ(broker.publish("edge", std::string(990, 'o')), 0);  // 1001 bytes
  EXPECT_EQ(broker.publish("edge", std::string(989, 'i')), 0);  // 1000 bytes
  ASSERT_TRUE(wait_until([&] { return !out->publishes().empty(); }));
  EXPECT_EQ(out->publishes()[0].payload, std::string(989, 'i'));
  EXPECT_TRUE(stays_true([&] { return out->publishes().size() == 1; }, std::chrono::milliseconds(300)));
}

// Each filter is "shop/i/" plus 400 bytes, about 407 to 409 bytes. 300 of them come to roughly
// 122,000 bytes, more than the 64 KiB outgoing limit, so the subscribes must be spread over
// several packets; the broker must log all 300.
TEST(MqttClient, ManyTopicsGoOutInPacketsWithinTheOutgoingLimit) {
  MosquittoBroker broker;
  broker.start();
  Runtime rt(2);
  std::vector<std::string> topics;
  for (int i = 0; i < 300; ++i) topics.push_back("shop/" + std::to_string(i) + "/" + std::string(400, 't'));
  auto client = mqtt::create_client(options(broker.port()), rt.blocking());
  auto out = start(rt, client, topics);
  ASSERT_TRUE(wait_until([&] { return out->count_connacks() == 1; }));
  ASSERT_TRUE(broker.wait_for_log("halvi-test 1 shop/", 300));
  EXPECT_TRUE(out->errors().empty());
}

TEST(MqttClient, RequestsFailOnceTheDriverIsGone) {
  Runtime rt(2);
  auto client = mqtt::create_client(options(free_port()), rt.blocking());
  auto sender = client.sender;
  // An invalid filter is refused with the same text as a driver that is gone.
  EXPECT_EQ(run_on_strand(rt, sender.subscribe("a/#/b", 1)).error(), "Failed to send mqtt requests to eventloop");
  // Not connected yet: taken and let go, the set is subscribed on CONNACK.
  EXPECT_TRUE(run_on_strand(rt, sender.subscribe("a/b", 1)).ok());
  { auto gone = std::move(client.driver); }
  EXPECT_EQ(run_on_strand(rt, sender.subscribe("a/b", 1)).error(), "Failed to send mqtt requests to eventloop");
  EXPECT_EQ(run_on_strand(rt, sender.disconnect()).error(), "Failed to send mqtt requests to eventloop");
}

// A disconnect request makes the broker log the disconnect and makes the next poll return an error
// and not a ConnAck.
TEST(MqttClient, DisconnectRequestSendsDisconnect) {
  MosquittoBroker broker;
  broker.start();
  Runtime rt(2);
  auto client = mqtt::create_client(options(broker.port()), rt.blocking());
  auto sender = client.sender;
  auto out = start(rt, client);
  ASSERT_TRUE(wait_until([&] { return out->count_connacks() == 1; }));
  ASSERT_TRUE(run_on_strand(rt, sender.disconnect()).ok());
  ASSERT_TRUE(broker.wait_for_log("Client halvi-test disconnected."));
  ASSERT_TRUE(wait_until([&] { return !out->errors().empty(); }));
  EXPECT_EQ(out->errors().front().text, "disconnected on request");
}

namespace {

// Reads one MQTT packet from a blocking socket: false at the end. `type`
// gets its first byte.
bool read_packet(int fd, unsigned char* type = nullptr) {
  // The remaining length is MQTT's variable-length number: seven bits per byte, lowest first, with
  // bit 128 marking that more bytes follow. For example, 0xC1 0x02 gives 65 + 2*128 = 321. The
  // body is read in a loop because read can return fewer bytes than asked; a 0 (end) or -1 (error
  // or SO_RCVTIMEO timeout) returns false. The body is then discarded.
  auto read_byte = [fd](unsigned char& b) { return ::read(fd, &b, 1) == 1; };
  unsigned char b = 0;
  if (!read_byte(b)) return false;
  if (type != nullptr) *type = b;
  std::size_t remaining = 0, scale = 1;
  do {
    if (!read_byte(b)) return false;
    remaining += (b & 127u) * scale;
    scale *= 128;
  } while ((b & 128u) != 0);
  std::string body(remaining, '\0');
  for (std::size_t got = 0; got < remaining;) {
    ssize_t n = ::read(fd, body.data() + got, remaining - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// QoS 1 PUBLISH packets on topic "t", payloads "m1" to "m<count>".
std::string publish_packets(int count) {
  // Each packet's remaining length fits in one byte while the payload stays short: for "m1" it is
  // 2 + 1 + 2 + 2 = 7. The packet id is i in big-endian order, and the topic bytes are built with
  // an explicit length because the literal begins with a zero byte.
  std::string packets;
  for (int i = 1; i <= count; ++i) {
    const std::string payload = "m" + std::to_string(i);
    packets += static_cast<char>(0x32);  // PUBLISH, QoS 1
    packets += static_cast<char>(2 + 1 + 2 + payload.size());
    packets += std::string("\x00\x01t", 3);
    packets += static_cast<char>(i >> 8);
    packets += static_cast<char>(i & 0xff);
    packets += payload;
  }
  return packets;
}

// A program that is slow with its messages: after each it waits for `go`.
Task<> held_pump(mqtt::ConnectionDriver driver, std::shared_ptr<Collected> out, std::shared_ptr<std::atomic<bool>> go) {
  // Never subscribes. After each Publish it waits, checking `go` every 5 ms, so the program holds
  // on to the message while the client keeps reading the socket.
  for (;;) {
    auto r = co_await driver.poll();
    const bool message =
        std::holds_alternative<mqtt::Event>(r) && std::get<mqtt::Event>(r).kind == mqtt::Event::Kind::Publish;
    out->add(std::move(r));
    while (message && !*go) co_await sleep_for(5ms);
  }
}

// A hand-made broker's side of a connection, once it has sent CONNACK.
int accept_and_connack(LoopbackListener& listener) {
  // Reads and ignores the client's CONNECT, then answers with a CONNACK that has remaining length
  // 2, no session present and return code 0 (accepted). It returns the connection for the caller
  // to use and close, or -1 on any failure.
  int conn = listener.accept();
  if (conn < 0) return -1;
  const unsigned char connack[] = {0x20, 0x02, 0x00, 0x00};
  if (!read_packet(conn) || ::write(conn, connack, sizeof connack) != 4) {  // CONNECT, then CONNACK
    ::close(conn);
    return -1;
  }
  return conn;
}

}  // namespace

// The hand-made broker writes all 20 packets at once and then reads the acknowledgements.
TEST(MqttClient, AWholeWindowIsAcknowledgedWhileTheProgramIsOnItsFirstMessage) {
  // A broker sends a window of 20 QoS 1 messages and waits for their
  // acknowledgements before it sends more. The client reads on while the
  // program is busy, so the next window is not held up until the program
  // has come back for each message.
  LoopbackListener listener;
  Runtime rt(2);
  auto client = mqtt::create_client(options(listener.port()), rt.blocking());
  auto out = std::make_shared<Collected>();
  auto go = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(asio::make_strand(rt.io()), held_pump(std::move(client.driver), out, go), asio::detached);
  int conn = accept_and_connack(listener);
  ASSERT_GE(conn, 0);
  ASSERT_TRUE(wait_until([&] { return out->count_connacks() == 1; }));

  constexpr int window = 20;
  const std::string packets = publish_packets(window);
  ASSERT_EQ(::write(conn, packets.data(), packets.size()), static_cast<ssize_t>(packets.size()));
  timeval limit{20, 0};
  ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  for (int i = 1; i <= window; ++i) {
    unsigned char type = 0;
    ASSERT_TRUE(read_packet(conn, &type)) << "acknowledgement " << i << " did not come";
    EXPECT_EQ(type, 0x40) << "not a PUBACK";
  }
  // The program has only taken the first message, although all 20 PUBACKs (type byte 0x40) have
  // already gone out.
  EXPECT_EQ(out->publishes().size(), 1u);  // all while the program is on the first

  *go = true;
  ASSERT_TRUE(wait_until([&] { return out->publishes().size() == window; }));
  auto got = out->publishes();
  for (int i = 1; i <= window; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i - 1)].payload, "m" + std::to_string(i));
  ::close(conn);
}

// All 50 messages must be delivered in order before the reset is reported.
TEST(MqttClient, MessagesThatArrivedBeforeAResetAreAllDelivered) {
  // A broker that sends a burst and dies at once: its kernel resets the
  // connection while the messages still wait, unread, in ours.
  LoopbackListener listener;
  Runtime rt(2);
  auto client = mqtt::create_client(options(listener.port()), rt.blocking());
  auto out = start(rt, client);
  int conn = accept_and_connack(listener);
  ASSERT_GE(conn, 0);
  ASSERT_TRUE(wait_until([&] { return out->count_connacks() == 1; }));

  constexpr int burst = 50;
  const std::string packets = publish_packets(burst);
  ASSERT_EQ(::write(conn, packets.data(), packets.size()), static_cast<ssize_t>(packets.size()));
  // SO_LINGER turned on with a zero time makes close reset the connection at once and not end it
  // normally.
  linger reset{1, 0};
  ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(conn);

  ASSERT_TRUE(wait_until([&] { return !out->errors().empty(); }, 10s));
  auto got = out->publishes();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(burst));
  for (int i = 1; i <= burst; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i - 1)].payload, "m" + std::to_string(i));
  // The error comes after the last message, not before.
  auto results = out->copy();
  // results[0] is the ConnAck and results[1] to results[50] are the messages, so index 50 must be
  // the last message and index 51 the error.
  ASSERT_GE(results.size(), static_cast<std::size_t>(burst) + 2);
  EXPECT_TRUE(std::holds_alternative<mqtt::Event>(results[burst]));
  EXPECT_TRUE(std::holds_alternative<mqtt::ClientError>(results[burst + 1]));
}
