// The HTTP client reading an answer: a loopback peer reads the client's request, writes the
// input and closes. The client must call back exactly once, with the answer or its own 503.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include "fuzz_support.hpp"
#include "network/http_client.hpp"
#include "network/url.hpp"

namespace {

std::mutex input_lock;
std::string input;  // what the peer writes to the next connection

fuzz::Peer& peer() {
    static fuzz::Peer* made = new fuzz::Peer([](int fd) {
        std::string request;
        fuzz::read_request(fd, request, 10000);
        std::string answer;
        {
            std::lock_guard guard(input_lock);
            answer = input;
        }
        fuzz::write_all(fd, answer);
    });
    return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::init();
    static const framework::Url url(peer().url("/leaf-components"));
    {
        std::lock_guard guard(input_lock);
        input.assign(reinterpret_cast<const char*>(data), size);
    }
    boost::asio::io_context io;
    int calls = 0;
    {
        auto client = std::make_shared<framework::HttpClientT<framework::TcpSession>>("fuzz", io);
        client->callback = [&calls](framework::HttpxClient::response_type&& answer) {
            ++calls;
            (void)answer.result_int();
            (void)boost::beast::buffers_to_string(answer.body().data()).size();
        };
        if (!client->send(http::verb::get, url, std::string_view(), {}, 11))
            fuzz::fail("the client refused the peer's URL");
    }
    io.run_for(std::chrono::seconds(15));
    if (!io.stopped()) fuzz::fail("the client's exchange did not end in time");
    if (calls != 1) fuzz::fail("the client did not call back exactly once");
    return 0;
}
