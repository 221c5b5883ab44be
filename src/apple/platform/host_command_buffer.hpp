#pragma once
// Host layer only: arbitrary host work on a command buffer. The host services (compute
// dispatches, graph runs) encode their work this way; outside src/apple/platform/host_* only
// the queue, device-queue, retired-buffer and engine tests include this, to order and observe
// work on a queue's thread. Stages reach a command buffer through the services' own operations.

#include <functional>
#include <string>

#include "apple/platform/command_queue.hpp"

namespace norva_ocr::apple::platform {

// One unit of encoded work, run on the queue's worker; false (with `error` written) or an
// exception ends the buffer in error.
using Work = std::function<bool(std::string& error)>;

// Appends `work` to the buffer; std::logic_error after `commit`.
void encode_host_work(CommandBuffer& command_buffer, Work work);

}  // namespace norva_ocr::apple::platform
