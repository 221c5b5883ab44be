#pragma once
// Work a stage gave up waiting for (the wait timed out) may still be running on the GPU,
// reading and writing the buffers it was encoded with. Those buffers are kept out of reuse
// until it has finished: the stage's own are handed over and freed then, the stage
// allocating afresh for the next page meanwhile, and the page it read, which belongs to
// someone else, is marked in use so that its owner writes the next page elsewhere. Work that
// never finishes cannot be cancelled: its buffers stay handed over and its page marked for
// the life of the process.

#include <cstddef>
#include <memory>
#include <vector>

#include "apple/memory/metal_allocator.hpp"
#include "apple/queue/metal_device_queue.hpp"
#include "norva_ocr/backend/device.hpp"

namespace norva_ocr::apple {

// When work committed on `queue` is still outstanding (after a timed-out wait): moves the
// buffers in `own` out, leaving them empty, frees them once that work has finished, and
// marks the buffer holding `page` in use until then. Returns whether anything was retired.
bool retire_after_timeout(MetalDeviceQueue& queue, const std::vector<backend::DeviceBuffer*>& own,
                          const void* page);

// Allocates `bytes` for `buffer` when it holds nothing (never made, or retired); false when
// the memory cannot be had.
bool ensure_buffer(backend::DeviceBuffer& buffer, const std::shared_ptr<MetalAllocator>& allocator,
                   size_t bytes);

// True while the buffer holding `p` is marked in use by outstanding work.
bool buffer_in_use(const void* p);

}  // namespace norva_ocr::apple
