/*
 * Replies to the handshake at once with an unsupported error, then returns, releasing its inputs.
 */
#include "client/worker.h"

namespace kestrolan::client {

void worker_thread_body(WorkerInputs inputs) {
    (void)inputs.handshake.try_send(std::unexpected(KestrolanError::unsupported("engine worker not built yet")));
}

}  // namespace kestrolan::client
