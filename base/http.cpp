#include "base/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>

namespace kestu::base::http {

namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one transfer's callbacks share.
struct Transfer {
    CURL* curl = nullptr;
    const HeadHandler* on_head = nullptr;
    const ChunkHandler* on_chunk = nullptr;
    bool head_delivered = false;
    ResponseHead head;
    std::optional<Error> failure;  // set by a callback that aborted the transfer
};

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    if (line != "\r\n" && line != "\n")
        return length;
    // The end of one response's headers: interim and followed redirect responses are skipped.
    long status = 0;
    curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200)
        return length;
    char* redirect = nullptr;
    curl_easy_getinfo(transfer.curl, CURLINFO_REDIRECT_URL, &redirect);
    if (status >= 300 && status < 400 && redirect != nullptr)
        return length;

    transfer.head.status = status;
    if (status >= 400 && status <= 599) {
        char* url = nullptr;
        curl_easy_getinfo(transfer.curl, CURLINFO_EFFECTIVE_URL, &url);
        transfer.failure = Error{Phase::status, fmt::format("HTTP status {} for url ({})", status,
                                                            url != nullptr ? url : "")};
        return 0;
    }
    curl_off_t content_length = -1;
    curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &content_length);
    if (content_length >= 0)
        transfer.head.content_length = static_cast<std::uint64_t>(content_length);
    transfer.head_delivered = true;
    if (auto accepted = (*transfer.on_head)(transfer.head); !accepted) {
        transfer.failure = Error{Phase::body, std::move(accepted.error())};
        return 0;
    }
    return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (auto accepted = (*transfer.on_chunk)(std::span<const char>(data, length)); !accepted) {
        transfer.failure = Error{Phase::body, std::move(accepted.error())};
        return 0;
    }
    return length;
}

}  // namespace

struct Client::Handle {
    CURL* curl = nullptr;
    ClientOptions options;
    char error_text[CURL_ERROR_SIZE] = {};
    std::mutex busy;

    ~Handle() {
        if (curl != nullptr)
            curl_easy_cleanup(curl);
    }
};

std::expected<Client, std::string> Client::create(ClientOptions options) {
    global_init();
    auto handle = std::make_unique<Handle>();
    handle->curl = curl_easy_init();
    if (handle->curl == nullptr)
        return std::unexpected(std::string("curl_easy_init failed"));
    handle->options = std::move(options);
    return Client(std::move(handle));
}

Client::Client(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

std::expected<ResponseHead, Error> Client::get(std::string_view url, const HeadHandler& on_head,
                                               const ChunkHandler& on_chunk) {
    std::lock_guard lock(handle_->busy);
    CURL* curl = handle_->curl;
    const ClientOptions& options = handle_->options;
    curl_easy_reset(curl);

    Transfer transfer;
    transfer.curl = curl;
    transfer.on_head = &on_head;
    transfer.on_chunk = &on_chunk;
    const std::string url_text(url);
    handle_->error_text[0] = '\0';

    curl_easy_setopt(curl, CURLOPT_URL, url_text.c_str());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, options.max_redirects);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string ca_file = options.ca_file ? options.ca_file->string() : std::string();
    if (options.ca_file)
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_bytes);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(options.low_speed_time.count()));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, handle_->error_text);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

    const CURLcode code = curl_easy_perform(curl);
    if (transfer.failure)
        return std::unexpected(std::move(*transfer.failure));
    if (code != CURLE_OK) {
        const std::string text = handle_->error_text[0] != '\0' ? std::string(handle_->error_text)
                                                                : curl_easy_strerror(code);
        return std::unexpected(Error{transfer.head_delivered ? Phase::body : Phase::request, text});
    }
    return transfer.head;
}

}  // namespace kestu::base::http
