/*
 * Runs blocking GET requests through libcurl, which is opened at run time. A client owns a pool of
 * idle handles; perform takes one, sets it up afresh, runs the transfer and puts it back.
 * Meanwhile libcurl calls on_header_line and on_body, which share a Transfer on perform's stack
 * and pass the response head and the body chunks to the caller's handlers. A callback that refuses
 * stores its reason in the Transfer, and perform returns that as the error. Concurrent requests
 * share the pool, guarded by a mutex.
 */
#include "base/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>
#include <vector>

#include "base/expected.hpp"
#include "base/library_on_demand.hpp"

namespace kestu::base::http {

namespace {

// libcurl, and the thirty-odd libraries it pulls in, are opened by the first client rather than
// linked: most runs of the program make no request and should not pay for loading them.
struct CurlApi {
    // The types come from curl's own header through decltype, which evaluates nothing and so
    // leaves no symbol to link against.
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_reset) easy_reset = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
};

// Initialised once, never closed; the failure text when it cannot be used.
const std::expected<CurlApi, std::string>& loaded_curl() {
    return library_on_demand<CurlApi>("libcurl.so.4", [](const auto& library, CurlApi& api) {
        // The chain stops at the first entry point that cannot be resolved and leaves the later
        // pointers null, so nothing may be called through api unless complete is true.
        const bool complete = resolve_entry_point(library, "curl_global_init", api.global_init) &&
                              resolve_entry_point(library, "curl_easy_init", api.easy_init) &&
                              resolve_entry_point(library, "curl_easy_cleanup", api.easy_cleanup) &&
                              resolve_entry_point(library, "curl_easy_reset", api.easy_reset) &&
                              resolve_entry_point(library, "curl_easy_setopt", api.easy_setopt) &&
                              resolve_entry_point(library, "curl_easy_perform", api.easy_perform) &&
                              resolve_entry_point(library, "curl_easy_getinfo", api.easy_getinfo) &&
                              resolve_entry_point(library, "curl_easy_strerror", api.easy_strerror);
        // Global set-up has to precede the first handle: curl_easy_init would otherwise do it
        // implicitly, on whichever thread came first.
        if (complete)
            api.global_init(CURL_GLOBAL_DEFAULT);
        return complete;
    });
}

// Only once a client exists, which loaded_curl() made possible.
const CurlApi& curl_api() {
    return *loaded_curl();
}

// What one transfer's callbacks share.
struct Transfer {
    CURL* curl = nullptr;
    // True for get, where a status from 400 to 599 is a failure; false for fetch, which returns
    // such an answer like any other.
    bool fail_on_error_status = true;
    // Both handlers are borrowed from perform's arguments, which outlive the transfer because it
    // runs synchronously.
    const HeadHandler* on_head = nullptr;
    const ChunkHandler* on_chunk = nullptr;
    // Decides the phase of an error reported by libcurl itself: request before the head was passed
    // on, body afterwards.
    bool head_delivered = false;
    ResponseHead head;
    std::optional<Error> failure;  // set by a callback that aborted the transfer
};

// libcurl hands over one header line a call, without a terminating null, hence the explicit
// length. Returning a different number aborts the transfer, which is what the returns of 0 are
// for. Ordinary lines are accepted unread; the work happens at the blank line that ends a header
// block.
std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    if (line != "\r\n" && line != "\n")
        return length;
    // The end of one response's headers: interim and followed redirect responses are skipped.
    long status = 0;
    curl_api().easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200)
        return length;
    char* redirect = nullptr;
    curl_api().easy_getinfo(transfer.curl, CURLINFO_REDIRECT_URL, &redirect);
    if (status >= 300 && status < 400 && redirect != nullptr)
        return length;

    transfer.head.status = status;
    // With a 404, get stops here and its head handler is not called, while fetch goes on and
    // delivers the head. A status of 600 goes on in both cases.
    if (transfer.fail_on_error_status && status >= 400 && status <= 599) {
        char* url = nullptr;
        curl_api().easy_getinfo(transfer.curl, CURLINFO_EFFECTIVE_URL, &url);
        transfer.failure = Error{Phase::status, fmt::format("HTTP status {} for url ({})", status,
                                                            url != nullptr ? url : "")};
        return 0;
    }
    // libcurl reports -1 for an unknown length, which leaves the optional empty; 0 is a real
    // length and is kept.
    curl_off_t content_length = -1;
    curl_api().easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &content_length);
    if (content_length >= 0)
        transfer.head.content_length = static_cast<std::uint64_t>(content_length);
    transfer.head_delivered = true;
    if (auto accepted = (*transfer.on_head)(transfer.head); !accepted) {
        transfer.failure = Error{Phase::body, std::move(accepted.error())};
        return 0;
    }
    return length;
}

// Same contract as the header callback. The handler's text is kept in the Transfer because
// libcurl's own result would say no more than that writing failed.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (auto accepted = (*transfer.on_chunk)(std::span<const char>(data, length)); !accepted) {
        transfer.failure = Error{Phase::body, std::move(accepted.error())};
        return 0;
    }
    return length;
}

// Every occurrence of the address's query replaced, so an error text never shows a key.
std::string without_query(std::string text, std::string_view url) {
    const std::size_t mark = url.find('?');
    // An empty query must leave here: an empty search string matches at every position, and the
    // loop below would not end.
    if (mark == std::string_view::npos || mark + 1 == url.size())
        return text;
    const std::string_view query = url.substr(mark + 1);
    // The search resumes after the three dots just inserted. With the query "." it would otherwise
    // find its own replacement again and again.
    for (std::size_t at = text.find(query); at != std::string::npos;
         at = text.find(query, at + 3))
        text.replace(at, query.size(), "...");
    return text;
}

bool has_control_character(std::string_view text) {
    for (const char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a value
        // below 0x20; the cast keeps it out of the control range.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7f)
            return true;
    }
    return false;
}

}  // namespace

// Held by pointer so that a Client can move while the mutex, which cannot, stays in place. The
// options are filled in by create and read without the lock afterwards, so they must not change
// once requests run.
struct Client::Handle {
    ClientOptions options;
    std::mutex idle_mutex;
    std::vector<CURL*> idle;  // handles between requests, with their open connections

    // Frees what lies in the pool. A handle out with a request is not in idle, so requests must
    // have ended before the client is destroyed.
    ~Handle() {
        for (CURL* curl : idle)
            curl_api().easy_cleanup(curl);
    }

    // Prefers the handle given back last and makes a new one when none is idle, so the pool grows
    // to the largest number of requests that ran at once. The lock is released before easy_init,
    // and the result may be null.
    CURL* take() {
        {
            std::lock_guard lock(idle_mutex);
            if (!idle.empty()) {
                CURL* curl = idle.back();
                idle.pop_back();
                return curl;
            }
        }
        return curl_api().easy_init();
    }

    void give_back(CURL* curl) {
        std::lock_guard lock(idle_mutex);
        idle.push_back(curl);
    }

    std::expected<ResponseHead, Error> perform(std::string_view url, bool fail_on_error_status,
                                               const HeadHandler& on_head,
                                               const ChunkHandler& on_chunk);
};

// The library check comes first because curl_api() dereferences its result.
std::expected<Client, std::string> Client::create(ClientOptions options) {
    if (const auto& api = loaded_curl(); !api)
        return std::unexpected(api.error());
    if (has_control_character(options.user_agent))
        return std::unexpected(std::string("user agent holds a control character"));
    auto handle = std::make_unique<Handle>();
    // Making one handle now reports a failure at creation rather than at the first request. It is
    // not wasted: the first request takes it from the pool.
    CURL* first = curl_api().easy_init();
    if (first == nullptr)
        return std::unexpected(std::string("curl_easy_init failed"));
    handle->idle.push_back(first);
    handle->options = std::move(options);
    return Client(std::move(handle));
}

Client::Client(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
// The defaults are written here, where Handle is complete, because unique_ptr needs the full type
// to delete it. A moved-from client holds a null handle_ and must not make requests.
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

std::expected<ResponseHead, Error> Client::Handle::perform(std::string_view url,
                                                           bool fail_on_error_status,
                                                           const HeadHandler& on_head,
                                                           const ChunkHandler& on_chunk) {
    CURL* curl = take();
    if (curl == nullptr)
        return std::unexpected(Error{Phase::request, "curl_easy_init failed"});
    // A pooled handle still carries the last request's options, including pointers to a Transfer
    // that no longer exists. The reset drops those but keeps the open connections.
    curl_api().easy_reset(curl);

    Transfer transfer;
    transfer.curl = curl;
    transfer.fail_on_error_status = fail_on_error_status;
    transfer.on_head = &on_head;
    transfer.on_chunk = &on_chunk;
    const std::string url_text(url);
    char error_text[CURL_ERROR_SIZE] = {};

    curl_api().easy_setopt(curl, CURLOPT_URL, url_text.c_str());
    curl_api().easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_api().easy_setopt(curl, CURLOPT_PROTOCOLS_STR, options.protocols.c_str());
    curl_api().easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, options.protocols.c_str());
    // curl_easy_setopt is variadic, so nothing converts its arguments: numeric options must be
    // passed as long, hence the L suffixes and the casts below.
    curl_api().easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_api().easy_setopt(curl, CURLOPT_MAXREDIRS, options.max_redirects);
    curl_api().easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_api().easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string ca_file = options.ca_file ? options.ca_file->string() : std::string();
    if (options.ca_file)
        curl_api().easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    curl_api().easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout.count()));
    if (options.total_timeout)
        curl_api().easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(options.total_timeout->count()));
    curl_api().easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_bytes);
    curl_api().easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(options.low_speed_time.count()));
    // Keeps libcurl from using signals for its timeouts, which would not work with requests on
    // several threads.
    curl_api().easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_api().easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    curl_api().easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_api().easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_api().easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_api().easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

    const CURLcode code = curl_api().easy_perform(curl);
    // The error buffer lives on this stack frame: the handle must not point at it afterwards.
    curl_api().easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    // The handle goes back after failures too; what follows needs just the local error text and
    // the Transfer.
    give_back(curl);
    // Checked before the code, because a callback's abort also makes easy_perform fail, with a
    // less telling error.
    if (transfer.failure) {
        transfer.failure->text = without_query(std::move(transfer.failure->text), url);
        return std::unexpected(std::move(*transfer.failure));
    }
    if (code != CURLE_OK) {
        // The buffer stays empty when libcurl has no detail to add; the general text for the code
        // then stands in.
        std::string text = error_text[0] != '\0' ? std::string(error_text)
                                                 : std::string(curl_api().easy_strerror(code));
        return std::unexpected(Error{transfer.head_delivered ? Phase::body : Phase::request,
                                     without_query(std::move(text), url)});
    }
    return transfer.head;
}

std::expected<ResponseHead, Error> Client::get(std::string_view url, const HeadHandler& on_head,
                                               const ChunkHandler& on_chunk) {
    return handle_->perform(url, true, on_head, on_chunk);
}

// Applies the limit twice: to the announced length, before a body is read, and to the bytes that
// arrive, since a response may announce none. The handlers capture locals by reference, which
// holds because perform returns only when the transfer is over.
std::expected<Response, Error> Client::fetch(std::string_view url, std::size_t max_body_bytes) {
    Response response;
    const auto too_long = [max_body_bytes] {
        return fmt::format("response body larger than {} bytes", max_body_bytes);
    };
    const HeadHandler check_length =
        [&](const ResponseHead& head) -> std::expected<void, std::string> {
        if (head.content_length && *head.content_length > max_body_bytes)
            return std::unexpected(too_long());
        return {};
    };
    const ChunkHandler collect = [&](std::span<const char> chunk)
        -> std::expected<void, std::string> {
        // The body never exceeds the limit, so the subtraction cannot wrap, whereas a sum could.
        // With a limit of 10 and 8 bytes collected, a chunk of 2 fits and one of 3 is refused.
        if (chunk.size() > max_body_bytes - response.body.size())
            return std::unexpected(too_long());
        response.body.append(chunk.data(), chunk.size());
        return {};
    };
    auto head = handle_->perform(url, false, check_length, collect);
    KESTU_TRY(head);
    response.status = head->status;
    return response;
}

}  // namespace kestu::base::http
