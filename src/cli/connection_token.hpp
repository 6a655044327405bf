#pragma once
// The connection token an operator pastes into the new-instance wizard: URL-safe base64
// (padding optional) of the instance's connection record as a JSON object with the
// plain record's member names, as the cloud console hands it out.

#include <optional>
#include <string_view>

#include "settings/activation.hpp"

namespace tavix::cli {

// The record the token carries: members named like record fields take the token's
// values, the rest keep their defaults, and an absent or empty activation_url becomes
// `default_activation_url`. Nothing when the token does not decode to a JSON object, or
// lacks a token and a connection_id of visible ASCII (they go into HTTP headers), a
// non-empty text connection_secret, or a non-empty tunnel_pool list whose entries are
// objects with a non-empty text url.
std::optional<settings::ActivationData> decode_connection_token(std::string_view token,
                                                                std::string_view default_activation_url);

}  // namespace tavix::cli
