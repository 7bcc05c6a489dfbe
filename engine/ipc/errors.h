// The configuration protocol's error codes, sent to the client as
// "errno=%d". The control socket and the engine's operations both answer
// with these; this is their one definition.
//
// Thread-safety: constants only.
#pragma once

namespace tervane::ipc {

inline constexpr int IpcErrorIO = -5;
inline constexpr int IpcErrorProtocol = -100;
inline constexpr int IpcErrorInvalid = -22;
inline constexpr int IpcErrorPortInUse = -48;
inline constexpr int IpcErrorUnknown = -55;

}  // namespace tervane::ipc
