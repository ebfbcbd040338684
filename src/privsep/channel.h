// Frames over a pipe between the agent's processes.
//
// A frame is its length (four bytes, host order) and then that many bytes;
// a frame's payload is a list of fields, each a length and its bytes in the
// same way. Both ends are the same program on the same machine. A read
// takes a whole frame or fails; a payload over the reader's limit fails the
// read, so a peer cannot make the other side hold more than that limit.
// Calls are retried when a signal interrupts them. Not thread-safe on one
// descriptor.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvek::privsep {

inline constexpr size_t kMaxFrame = 16 * 1024 * 1024;

// The fields as one payload.
[[nodiscard]] std::string encodeFields(const std::vector<std::string_view>& fields);
// The fields of a payload; nullopt when it is not a list of fields.
[[nodiscard]] std::optional<std::vector<std::string>> decodeFields(std::string_view payload);

[[nodiscard]] Result<void> writeFrame(int fd, std::string_view payload);
// The next frame's payload; nullopt when the other end closed the pipe
// between frames.
[[nodiscard]] Result<std::optional<std::string>> readFrame(int fd, size_t maxSize = kMaxFrame);

}  // namespace orvek::privsep
