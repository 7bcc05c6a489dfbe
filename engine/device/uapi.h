// Configuration protocol: key=value lines grouped into "get=1" and "set=1"
// operations, answered with "errno=%d". This header holds the error codes, the
// IPCError helpers and the framing of operations on a connection; the
// buffered line reader/writer (base/line_io.h) and the key text conversions
// (base/key_text.h) come from base. The operations themselves are methods of
// Device (IpcGetOperation, IpcSetOperation, IpcGet, IpcSet, IpcHandle;
// uapi.cc).
//
// Thread-safety: the free functions are thread-safe; ServeOperation as
// thread-safe as the Device operations it runs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/key_text.h"
#include "base/line_io.h"
#include "engine/ipc/errors.h"

namespace tervane::device {

// Codes of the configuration protocol's "errno" replies (defined once, with
// the control socket).
using ipc::IpcErrorInvalid;
using ipc::IpcErrorIO;
using ipc::IpcErrorPortInUse;
using ipc::IpcErrorProtocol;
using ipc::IpcErrorUnknown;

// An IPCError is a tervane::Error whose code() is one of the codes above, whose
// message is "IPC error %d: %v" and whose cause() is the underlying error.
Error IPCError(int code, Error err);

// ipcErrorf makes an IPCError from a formatted message.
template <typename... Args>
Error ipcErrorf(int code, fmt::format_string<Args...> f, Args&&... args) {
  return IPCError(code, Error::New(fmt::format(f, std::forward<Args>(args)...)));
}
// IpcWrapf: the same, keeping cause reachable (a "%w" in the message).
template <typename... Args>
Error IpcWrapf(int code, Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return IPCError(code, Error::Wrap(fmt::format(f, std::forward<Args>(args)...), std::move(cause)));
}

// True when err is an IPCError (carries a code).
inline bool IsIPCError(const Error& err) { return err && err.code() != 0; }
// ErrorCode of an IPCError (0 for anything else).
inline int ErrorCode(const Error& err) { return err.code(); }

// IpcStatus: the status a control connection reports for err: an IPCError
// as it is, any other error as IpcErrorUnknown "other UAPI error: %w".
Error IpcStatus(Error err);

class Device;

// FrameOperation finds the first complete operation at the start of a
// control connection's unread input `in`: an operation line of "get=1"
// with the byte after it, of "set=1" with its lines through the empty line
// (or through the end of input once `eof`), or any other line (which
// ServeOperation refuses). Returns its length, kFrameNeedMore, or
// kFrameClose (input that can only end the connection: a line beyond the
// line limit, or input ending inside an operation line). *resume (0 for a
// new operation) keeps the scan position between calls for one operation.
inline constexpr size_t kFrameNeedMore = 0;
inline constexpr size_t kFrameClose = static_cast<size_t>(-1);
size_t FrameOperation(std::string_view in, bool eof, size_t* resume);

// ServeOperation runs one operation that FrameOperation delimited and
// appends its answer (the get output and the "errno=%d" status with its
// empty line) to *out, exactly as IpcHandle answers it on a stream. Returns
// false, after the log line "invalid UAPI operation: %v", for an operation
// line that is neither get nor set: the connection is to be closed.
bool ServeOperation(Device& d, std::string_view op, std::string* out);

}  // namespace tervane::device
