// The system's reference to an open file, as the file responses take it: a
// descriptor on Linux, a HANDLE on Windows (kept as void* so this header needs no
// system header).
#pragma once

namespace varlo::net {

#if defined(_WIN32)
using NativeFile = void*;
inline NativeFile const kNoFile = nullptr;
#else
using NativeFile = int;
inline constexpr NativeFile kNoFile = -1;
#endif

}  // namespace varlo::net
