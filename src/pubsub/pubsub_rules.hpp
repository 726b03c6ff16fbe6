// The topic and payload rules every PubSub obeys, shared so the memory and
// PostgreSQL implementations check and word things identically. Pure
// functions; callable from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kelto::pubsub {

inline constexpr std::size_t kMaxTopicBytes = 256;
inline constexpr std::size_t kMaxPayloadBytes = 7000;  // the server refuses NOTIFY payloads from 8000 bytes
inline constexpr std::size_t kBufferCapacity = 1024;   // payloads kept per channel for its subscribers

// Invalid "pubsub topic must not be empty" / "pubsub topic exceeds 256 bytes".
std::optional<Error> check_topic(std::string_view topic);
// Limit "pubsub payload is N bytes; max is 7000", then Invalid "pubsub
// payload must be valid UTF-8 (NOTIFY payloads are text)".
std::optional<Error> check_payload(std::string_view payload);

// The channel of a topic under a namespace: listen_channel_name of the
// namespaced topic. Checks the topic first.
Result<std::string> topic_channel(std::string_view ns, std::string_view topic);

}  // namespace kelto::pubsub
