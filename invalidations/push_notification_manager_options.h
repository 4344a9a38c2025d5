// The push client's configuration: which channel to use, how to name the
// application and the sender project to the messaging service, where its
// services live, how long a registration token lasts and how retries back
// off. A plain value filled by the host and copied by the manager's
// constructor, which keeps no reference to it.
#ifndef ORVO_INVALIDATIONS_PUSH_NOTIFICATION_MANAGER_OPTIONS_H_
#define ORVO_INVALIDATIONS_PUSH_NOTIFICATION_MANAGER_OPTIONS_H_

#include <cstdint>
#include <string>

#include "apps/kesta/orvo/client/proto/invalidations.pb.h"

namespace orvo {
namespace invalidations {

struct PushNotificationManagerOptions {
  // 0 falls back to the stream channel.
  ZornImplementationType zorn_implementation_type = VEXIL_STREAM;
  // Sent by the connection channel on its downstream and ack requests.
  std::string zorn_web_api_key;
  // The connection channel's registration names the application with it.
  std::string app_identifier;
  // The sender project; the host cannot change it through the binding.
  std::string zorn_authorized_entity = "418230957716";
  // Base addresses: scheme and host only, no trailing "/", since every
  // request path is appended as it stands and begins with "/".
  std::string vexil_stream_base_uri = "https://stream.vexil.nimbra.net";
  std::string vexil_connection_base_uri = "https://connection.vexil.nimbra.net";
  std::string device_checkin_base_uri = "https://checkin.nimbra.net";
  std::string device_registration_base_uri = "https://register.nimbra.net";
  // Requested at stream registration; the connection channel stops reusing
  // a saved token older than this.
  int64_t zorn_token_ttl_secs = 604800;
  std::string salvik_base_uri = "https://salvik.nimbra.net";
  // No usable defaults: the host must set all three (the manager asserts).
  int64_t exponential_backoff_start_ms = 0;
  int64_t exponential_backoff_limit_ms = 0;
  int64_t exponential_backoff_multiplier = 0;
};

}  // namespace invalidations
}  // namespace orvo

#endif  // ORVO_INVALIDATIONS_PUSH_NOTIFICATION_MANAGER_OPTIONS_H_
