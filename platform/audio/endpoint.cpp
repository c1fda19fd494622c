/*
 * Holds the parts of the endpoint layer that need no audio system: defaults that an endpoint may
 * override, and calculations and lookups built on its virtual methods.
 */
#include "platform/audio/endpoint.hpp"

#include <fmt/format.h>

namespace kestu::platform::audio {

std::string EndpointError::text() const {
    return fmt::format("{} (code {})", message, code);
}

EndpointResult<std::uint32_t> Endpoint::available() const {
    auto size = buffer_size();
    if (!size) {
        return std::unexpected(size.error());
    }
    auto queued = padding();
    if (!queued) {
        return std::unexpected(queued.error());
    }
    // Clamped because the subtraction is unsigned: 480 frames with 512 queued gives 0, not a huge
    // count.
    return *size > *queued ? *size - *queued : 0;
}

std::string Endpoint::description() const {
    return friendly_name().value_or(std::string());
}

bool Endpoint::answers_to(std::string_view) const {
    return false;
}

EndpointResult<std::unique_ptr<Endpoint>> EndpointEnumerator::find(std::string_view name) {
    auto list = endpoints();
    if (!list) {
        return std::unexpected(list.error());
    }
    // The exact name first: another spelling never shadows a device of that very name.
    for (auto& endpoint : *list) {
        auto endpoint_name = endpoint->friendly_name();
        // An endpoint whose name cannot be read is skipped here but can still match in the second
        // pass.
        if (endpoint_name && *endpoint_name == name) {
            return std::move(endpoint);
        }
    }
    for (auto& endpoint : *list) {
        if (endpoint->answers_to(name)) {
            return std::move(endpoint);
        }
    }
    // No match is a success holding a null pointer, so callers must check both.
    return std::unique_ptr<Endpoint>();
}

}  // namespace kestu::platform::audio
