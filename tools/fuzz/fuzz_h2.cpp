// Feeds arbitrary bytes, after the client preface, to the remote server's HTTP/2 session in
// chunks whose sizes the input picks, answering every request that arrives and taking all output
// after each chunk, as the connection's reader and writer do.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "remote/transport/h2.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestu::remote;
    std::vector<std::int32_t> arrived;
    H2Limits limits;
    limits.body_limit = 4096;  // small, so the refusal path is reached
    H2Session session([&](H2Session::Arrived request) { arrived.push_back(request.stream); },
                      boost::asio::ip::make_address("127.0.0.1"), limits);

    static constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    std::string out;
    if (!session.receive(kPreface, sizeof kPreface - 1))
        return 0;
    std::size_t at = 0;
    while (at < size) {
        // The first byte of each chunk is its length.
        const std::size_t chunk = std::min<std::size_t>(data[at] + 1, size - at - 1);
        ++at;
        const bool ok = session.receive(reinterpret_cast<const char*>(data + at), chunk);
        at += chunk;
        for (std::size_t i = 0; i < arrived.size(); ++i) {
            if (arrived[i] % 3 == 0) {
                session.reset(arrived[i]);
            } else {
                Response response = text_response(http::status::ok, std::string(arrived[i] % 70000, 'x'));
                session.respond(arrived[i], std::move(response));
            }
        }
        arrived.clear();
        if (at < size && data[at - 1] == 0xff)
            session.drain();
        out.clear();
        if (!session.produce(out, 1 << 20) || !ok || !session.want_read())
            break;
    }
    out.clear();
    (void)session.produce(out, 1 << 20);
    return 0;
}
