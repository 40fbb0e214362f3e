#include "testing/quic_host.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>

#include "quic/identity.h"
#include "testing/wait_until.h"

namespace kestrolan::testing {
namespace {

asio::awaitable<void> accept_loop(quic::Endpoint endpoint, QuicTestHost::Handler handler) {
    const auto executor = co_await asio::this_coro::executor;
    while (auto conn = co_await endpoint.accept()) {
        asio::co_spawn(executor, handler(*conn), asio::detached);
    }
}

}  // namespace

std::expected<std::unique_ptr<QuicTestHost>, std::string> QuicTestHost::start(Handler handler, Options options) {
    std::unique_ptr<QuicTestHost> host(new QuicTestHost());
    if (options.identity) {
        host->identity_ = *options.identity;
    } else {
        auto fresh = quic::generate_identity();
        if (!fresh) return std::unexpected(fresh.error().text());
        host->identity_ = std::move(*fresh);
    }
    auto fp = quic::fingerprint_of_pem(host->identity_.cert_pem);
    if (!fp) return std::unexpected(fp.error().text());
    host->fingerprint_ = *fp;

    quic::ServerConfig config;
    config.cert_pem = host->identity_.cert_pem;
    config.key_pem = options.foreign_key_pem.value_or(host->identity_.key_pem);
    config.skip_key_match_check = options.foreign_key_pem.has_value();
    config.on_client_hello = std::move(options.on_client_hello);
    auto endpoint = quic::make_server_endpoint(host->context_.get_executor(), config);
    if (!endpoint) return std::unexpected(endpoint.error().text());
    host->endpoint_ = std::move(*endpoint);
    host->port_ = host->endpoint_->local_address().port();

    host->accepting_ =
        asio::co_spawn(host->context_, accept_loop(*host->endpoint_, std::move(handler)), asio::use_future);
    host->thread_ = std::thread([h = host.get()] { h->context_.run(); });
    return host;
}

QuicTestHost::~QuicTestHost() {
    // Shutting the endpoint down closes every connection, which sends the
    // closes, and only then ends the accept loop: once the loop has ended,
    // the closes are out and the runtime can stop. (Waiting for the
    // connections to go idle instead would take seconds for one that never
    // measured its round trip.)
    if (endpoint_) endpoint_->close(0, "host stopping");
    if (accepting_.valid()) (void)accepting_.wait_for(kHangGuard);
    context_.stop();
    work_.reset();
    if (thread_.joinable()) thread_.join();
}

}  // namespace kestrolan::testing
