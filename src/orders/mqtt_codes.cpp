// Texts of libmosquitto's and the broker's codes.
#include "mqtt_codes.hpp"

#include <mosquitto.h>

#include <system_error>

namespace halvi::mqtt {

// Turns a broker's CONNACK return code into text for on_connect. Codes 1 to 3 are matched as plain
// numbers and 4 and 5 through the named constants. Any other code keeps its number, so 7 gives
// "connection refused: return code 7".
std::string connack_text(int code) {
  switch (code) {
    case 1:
      return "connection refused: unacceptable protocol version";
    case 2:
      return "connection refused: client identifier rejected";
    case 3:
      return "connection refused: server unavailable";
    case connack_bad_user_name_or_password:
      return "connection refused: bad user name or password";
    case connack_not_authorized:
      return "connection refused: not authorized";
    default:
      return "connection refused: return code " + std::to_string(code);
  }
}

// MOSQ_ERR_SUCCESS reads "disconnected" because on_disconnect passes a zero code here when the
// link was not Disconnecting. MOSQ_ERR_PAYLOAD_SIZE and MOSQ_ERR_OVERSIZE_PACKET share one text.
std::string error_text(int code, int saved_errno) {
  switch (code) {
    case MOSQ_ERR_SUCCESS:
      return "disconnected";
    case MOSQ_ERR_NOMEM:
      return "out of memory";
    case MOSQ_ERR_PROTOCOL:
      return "protocol error";
    case MOSQ_ERR_INVAL:
      return "invalid connection options";
    case MOSQ_ERR_NO_CONN:
      return "not connected";
    case MOSQ_ERR_CONN_REFUSED:
      return "connection refused by the broker";
    case MOSQ_ERR_CONN_LOST:
      return "connection lost";
    case MOSQ_ERR_PAYLOAD_SIZE:
      return "packet too large";
    case MOSQ_ERR_NOT_SUPPORTED:
      return "not supported";
    case MOSQ_ERR_ERRNO:
      // saved_errno is consulted only for MOSQ_ERR_ERRNO. The callers zero errno before the
      // library call, so 0 means the library set none, and the text then carries no cause.
      if (saved_errno != 0) return "network error: " + std::generic_category().message(saved_errno);
      return "network error";
    case MOSQ_ERR_EAI:
      return "could not resolve the broker's host name";
    case MOSQ_ERR_MALFORMED_UTF8:
      return "malformed UTF-8 in a packet";
    case MOSQ_ERR_KEEPALIVE:
      return "no answer from the broker within the keep-alive time";
    case MOSQ_ERR_MALFORMED_PACKET:
      return "malformed packet from the broker";
    case MOSQ_ERR_OVERSIZE_PACKET:
      return "packet too large";
    default:
      // Codes not listed here keep their number, so they can still be told apart in the logs.
      return "client error " + std::to_string(code);
  }
}

}  // namespace halvi::mqtt
