/*
 * Applies the TUN device's events to the engine, one at a time: a new MTU is stored and passed to
 * the pools, and up or down requests change the device's state. The loop ends when Take returns no
 * event.
 */
#include <string>

#include "engine/device/device.h"
#include "engine/tun/tun.h"

namespace tervane::device {

void Device::RoutineTUNEventReader() {
  log_.Verbosef("Routine: event worker - started");
  BoundedQueue<tun::Event>& events = tun_.device->Events();
  while (std::optional<tun::Event> event = events.Take()) {
    // Flags are tested separately, so one event can carry several; up is handled before down.
    if (*event & tun::EventMTUUpdate) {
      tun::MTUResult r = tun_.device->MTU();
      if (r.err) {
        log_.Errorf("Failed to load updated MTU of device: {}", r.err);
        continue;
      }
      // Zero passes; calculatePaddingSize has its own branch for it.
      if (r.mtu < 0) {
        log_.Errorf("MTU not updated to negative value: {}", r.mtu);
        continue;
      }
      int32_t mtu = r.mtu;
      std::string too_large;
      if (mtu > MaxContentSize) {
        too_large = fmt::format(" (too large, capped at {})", MaxContentSize);
        mtu = MaxContentSize;
      }
      // The exchange yields the previous value, so a repeated 1420 still reaches the pools but
      // logs nothing.
      int32_t old = tun_.mtu.exchange(mtu, std::memory_order_relaxed);
      pool_.SetMTU(mtu);
      if (old != mtu) log_.Verbosef("MTU updated: {}{}", mtu, too_large);
    }
    if (*event & tun::EventUp) {
      log_.Verbosef("Interface up requested");
      (void)Up();  // a failure is logged where it happens (upLocked)
    }
    if (*event & tun::EventDown) {
      log_.Verbosef("Interface down requested");
      (void)Down();  // likewise (downLocked)
    }
  }
  log_.Verbosef("Routine: event worker - stopped");
}

}  // namespace tervane::device
