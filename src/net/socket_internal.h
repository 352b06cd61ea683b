// What the portable reads of Socket (socket.cpp) ask of each system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/context.h"
#include "base/error.h"
#include "net/socket.h"

namespace varlo::net::detail {

// One receive of at most buf.size() bytes from `fd`, waiting until `deadline` (or
// the Context's end) for data: the bytes read, 0 at the end of the stream. Errors
// read "lecture : <cause>".
[[nodiscard]] Result<std::size_t> readSome(const Context& ctx, NativeSocket fd,
                                           std::span<std::uint8_t> buf,
                                           std::optional<TimePoint> deadline);

}  // namespace varlo::net::detail
