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
    return *size > *queued ? *size - *queued : 0;
}

EndpointResult<std::unique_ptr<Endpoint>> EndpointEnumerator::find(std::string_view name) {
    auto list = endpoints();
    if (!list) {
        return std::unexpected(list.error());
    }
    for (auto& endpoint : *list) {
        auto endpoint_name = endpoint->friendly_name();
        if (endpoint_name && *endpoint_name == name) {
            return std::move(endpoint);
        }
    }
    return std::unique_ptr<Endpoint>();
}

}  // namespace kestu::platform::audio
