// Reading the connect request and what the connection takes from it.
#include <gtest/gtest.h>

#include "mqtt.hpp"

using namespace halvi;

namespace {

Result<Details> read(const char* json) { return mqtt::read_details(Json::parse(json)); }

}  // namespace

// With only settings given, every other field reads as empty, and the port stays null in Details.
// The default of 1883 is applied by details_port alone, so the stored value and the port actually
// used differ.
TEST(MqttDetails, ObjectWithEmptySettingsReadsAsDefaults) {
  auto d = read(R"({"settings": {}})");
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->host, "");
  EXPECT_EQ(d->host_address, "");
  EXPECT_TRUE(d->port.is_null());
  EXPECT_EQ(mqtt::details_port(*d), 1883);
  EXPECT_EQ(d->settings.client_id, "");
  EXPECT_EQ(d->settings.username, "");
  EXPECT_EQ(d->settings.password, "");
  EXPECT_EQ(d->topic, "");
  EXPECT_TRUE(d->subscribe.empty());
  EXPECT_TRUE(mqtt::details_topics(*d).empty());
}

// Keys match by exact name. "Host" with a capital, "other" and the "extra" inside settings are
// ignored. hostAddress keeps its spaces, and a subscribe entry may be an object or a one-element
// array. details_topics puts the main topic first, then the subscribe entries in order, giving t,
// a, b.
TEST(MqttDetails, ObjectFieldsAndIgnoredKeys) {
  auto d = read(R"({"host": "mqtts://broker.halvi.example:8883/ws", "hostAddress": " b ", "port": "8883",
                    "settings": {"clientId": "c1", "username": "u", "password": "p", "extra": [1]},
                    "topic": "t", "subscribe": [{"topic": "a"}, ["b"]], "other": null, "Host": 5})");
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->host, "mqtts://broker.halvi.example:8883/ws");
  EXPECT_EQ(d->host_address, " b ");
  EXPECT_EQ(d->settings.client_id, "c1");
  EXPECT_EQ(d->settings.username, "u");
  EXPECT_EQ(d->settings.password, "p");
  EXPECT_EQ(d->topic, "t");
  ASSERT_EQ(d->subscribe.size(), 2u);
  EXPECT_EQ(d->subscribe[0].topic, "a");
  EXPECT_EQ(d->subscribe[1].topic, "b");
  EXPECT_EQ(mqtt::details_topics(*d), (std::vector<std::string>{"t", "a", "b"}));
}

// In the array form the positions are host, host address, port, settings and topic, and settings
// may itself be an array of client id, username and password.
TEST(MqttDetails, ArrayForm) {
  auto d = read(R"(["broker.halvi.example", "", 8883, ["cid", "user", "pw"], "orders/1"])");
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->host, "broker.halvi.example");
  EXPECT_EQ(d->host_address, "");
  EXPECT_EQ(mqtt::details_port(*d), 8883);
  EXPECT_EQ(d->settings.client_id, "cid");
  EXPECT_EQ(d->settings.username, "user");
  EXPECT_EQ(d->settings.password, "pw");
  EXPECT_EQ(d->topic, "orders/1");
  EXPECT_TRUE(d->subscribe.empty());

  // Four elements are enough here even though three are not (see the error table), and an empty
  // settings array gives empty credentials.
  auto empty_login = read(R"(["h", "", 1, []])");
  ASSERT_TRUE(empty_login.ok()) << empty_login.error();
  EXPECT_EQ(empty_login->settings.client_id, "");
}

// Error texts are compared whole, so a change in the reader's wording fails these cases.
TEST(MqttDetails, Errors) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"host": "h"})", "missing field `settings`"},
      {R"({})", "missing field `settings`"},
      {R"(["h", "", 8883])", "invalid length 3, expected struct Details with 6 elements"},
      {R"([])", "invalid length 3, expected struct Details with 6 elements"},
      {R"(["h", "", 1, {}, "t", [], 7])", "invalid length 7, expected fewer elements in array"},
      {R"({"settings": {}, "subscribe": [[]]})", "invalid length 0, expected struct TopicRef with 1 element"},
      {R"({"settings": {}, "subscribe": [{}]})", "missing field `topic`"},
      {R"({"settings": {}, "subscribe": [["a", "b"]]})", "invalid length 2, expected fewer elements in array"},
      {R"({"settings": {}, "subscribe": null})", "invalid type: null, expected a sequence"},
      {R"({"settings": {}, "subscribe": [5]})", "invalid type: integer `5`, expected struct TopicRef"},
      {R"({"settings": {}, "subscribe": [{"topic": null}]})", "invalid type: null, expected a string"},
      {R"({"settings": {}, "host": null})", "invalid type: null, expected a string"},
      {R"({"settings": {}, "hostAddress": 1})", "invalid type: integer `1`, expected a string"},
      {R"({"settings": {}, "topic": true})", "invalid type: boolean `true`, expected a string"},
      {R"(null)", "invalid type: null, expected struct Details"},
      {R"("text")", "invalid type: string \"text\", expected struct Details"},
      {R"({"settings": null})", "invalid type: null, expected struct Credentials"},
      {R"({"settings": {"clientId": null}})", "invalid type: null, expected a string"},
      {R"({"settings": {"password": 5}})", "invalid type: integer `5`, expected a string"},
      {R"({"settings": ["a", "b", "c", "d"]})", "invalid length 4, expected fewer elements in array"},
      // Element errors before the fourth element come first.
      {R"([1])", "invalid type: integer `1`, expected a string"},
  };
  // Each case must fail, and its JSON text is printed on a mismatch so the failing case can be
  // told apart.
  for (const auto& c : cases) {
    auto d = read(c.json);
    ASSERT_FALSE(d.ok()) << c.json;
    EXPECT_EQ(d.error(), c.error) << c.json;
  }
}

// An effective port must come out between 1 and 65535, or it becomes 1883. Strings are trimmed,
// including non-ASCII spaces, and may carry one leading '+' and leading zeros, so "0080" gives 80.
// A JSON number is taken modulo 65536: 65537 gives 1, while 65536 gives 0 and so the default.
TEST(MqttDetails, Port) {
  struct Case {
    const char* port;  // JSON text, or nullptr for an absent port
    int expected;
  };
  const Case cases[] = {
      {"8883", 8883},
      {R"(" 8883 ")", 8883},
      {R"("+8883")", 8883},
      {"0", 1883},
      {R"("0")", 1883},
      {R"("65535")", 65535},
      {R"("65536")", 1883},
      {"-1", 1883},
      {"8883.5", 1883},
      {"true", 1883},
      {R"("")", 1883},
      {R"("abc")", 1883},
      {nullptr, 1883},
      {"null", 1883},
      {"[]", 1883},
      {"{}", 1883},
      {R"("+")", 1883},
      {R"("-")", 1883},
      {R"("-1")", 1883},
      {R"("++1")", 1883},
      {R"("0080")", 80},
      {R"("1 2")", 1883},
      {R"("99999999999999999999")", 1883},
      {"1e3", 1883},
      {"65537", 1},
      {"65536", 1883},
      {R"("\u00a08883\u3000")", 8883},
  };
  // Each case starts from a default Details, so a nullptr case leaves the port unset rather than
  // JSON null.
  for (const auto& c : cases) {
    Details d;
    if (c.port != nullptr) d.port = Json::parse(c.port);
    EXPECT_EQ(mqtt::details_port(d), c.expected) << (c.port ? c.port : "absent");
  }
  Details built;
  built.port = 8883;  // a number built in code is a signed integer
  EXPECT_EQ(mqtt::details_port(built), 8883);
}

// Each topic is trimmed, and entries that are empty after trimming are dropped, while order and
// duplicates are kept. So "  a/b  ", "", "c", "a/b" and " \t\n" give a/b, c, a/b.
TEST(MqttDetails, TopicsAreTrimmedInOrderWithDuplicates) {
  auto d = read(R"({"settings": {}, "topic": "  a/b  ",
                    "subscribe": [{"topic": ""}, {"topic": "c"}, {"topic": "a/b"}, {"topic": " \t\n"}]})");
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(mqtt::details_topics(*d), (std::vector<std::string>{"a/b", "c", "a/b"}));

  // Trimming also removes Unicode spaces such as U+2003 at both ends, while the inner space and
  // the + and # wildcards stay.
  Details inner;
  inner.topic = "\u2003Shop 9/+/#\u2003";
  EXPECT_EQ(mqtt::details_topics(inner), (std::vector<std::string>{"Shop 9/+/#"}));
}

TEST(MqttDetails, BrokerHost) {
  struct Case {
    const char* host;
    const char* host_address;
    const char* expected;
  };
  const Case cases[] = {
      {"ignored", "  broker.halvi.example:1883  ", "broker.halvi.example:1883"},
      {"mqtts://broker.halvi.example:8883/path", "", "broker.halvi.example"},
      {"  broker.halvi.example  ", "", "broker.halvi.example"},
      {"broker.halvi.example/ws", " ", "broker.halvi.example"},
      {"10.0.0.5:1883", "", "10.0.0.5"},
      {"mqtt://", "", ""},
      {"a://b://c", "", "b"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    Details d;
    d.host = c.host;
    d.host_address = c.host_address;
    EXPECT_EQ(mqtt::broker_host(d), c.expected) << c.host << " | " << c.host_address;
  }
}
