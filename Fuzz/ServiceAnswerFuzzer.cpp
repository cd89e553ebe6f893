// Answers of the service's HTTP API: the status and body rules every endpoint shares, then what the
// callers read from the object (the backend revision of a capture answer, an upload's acknowledgement).
#include <cstddef>
#include <cstdint>
#include <string>

#include "BackendHandoff.h"
#include "DiagnosticUpload.h"
#include "Json.h"
#include "Service/API.h"

using namespace lumeno;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    HttpClient::Response response;
    // Statuses the service uses, and any other.
    static constexpr int statuses[] = {200, 201, 204, 400, 401, 403, 404, 409, 410, 429, 500, 503};
    response.status = data[0] < 12 * 16 ? statuses[data[0] % 12] : data[0] * 3;
    response.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto object = API::interpret(std::move(response));
    if (!object) return 0;
    (void)BackendHandoff::revision(*object);
    DiagnosticUpload::Batch batch;
    batch.records = {{{"event", "process_started"}, {"event_hash", "a"}}, {{"event", "listening"}, {"event_hash", "b"}}};
    (void)DiagnosticUpload::checkAcknowledgement(*object, batch);
    (void)Json::compact(*object);
    return 0;
}
