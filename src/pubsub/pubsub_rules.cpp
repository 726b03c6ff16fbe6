/*
 * Implements the topic and payload checks that publish and subscribe run before any I/O, and maps
 * a checked topic to its channel name under a namespace.
 */
#include "pubsub/pubsub_rules.hpp"

#include "common/env.hpp"
#include "common/keys.hpp"

namespace kelto::pubsub {

std::optional<Error> check_topic(std::string_view topic) {
    if (topic.empty()) return Error::invalid("pubsub topic must not be empty");
    if (topic.size() > kMaxTopicBytes)
        return Error::invalid("pubsub topic exceeds " + std::to_string(kMaxTopicBytes) + " bytes");
    return std::nullopt;
}

std::optional<Error> check_payload(std::string_view payload) {
    // Size is checked before UTF-8, so a payload that is both too long and malformed reports
    // Limit; the limit counts bytes, not characters.
    if (payload.size() > kMaxPayloadBytes)
        return Error::limit("pubsub payload is " + std::to_string(payload.size()) + " bytes; max is " +
                            std::to_string(kMaxPayloadBytes));
    if (!is_valid_utf8(payload)) return Error::invalid("pubsub payload must be valid UTF-8 (NOTIFY payloads are text)");
    return std::nullopt;
}

Result<std::string> topic_channel(std::string_view ns, std::string_view topic) {
    if (auto bad = check_topic(topic)) return *bad;
    return listen_channel_name(namespaced_key(ns, topic));
}

}  // namespace kelto::pubsub
