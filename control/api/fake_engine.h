// FakeEngine (tests and the console's browser test): an Engine whose get
// output is set by the test and which records what was done to it.
// Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "control/api/handlers.h"

namespace tervane::api {

class FakeEngine : public Engine {
 public:
  Error IpcGet(std::string& out) override {
    MutexLock l(mu_);
    if (get_fails_) return Error::New("get failed");
    out = get_;
    return Error();
  }
  Error IpcSet(std::string_view config) override {
    MutexLock l(mu_);
    events_.push_back("set:" + std::string(config));
    while (hold_sets_) released_.Wait(mu_);
    if (set_error_.empty()) return Error();
    Error err = Error::New(set_error_);
    if (set_error_once_) set_error_.clear();
    return err;
  }
  Error Up() override {
    MutexLock l(mu_);
    events_.push_back("up");
    return Error();
  }
  Error Down() override {
    MutexLock l(mu_);
    events_.push_back("down");
    return Error();
  }

  void SetGet(std::string text) {
    MutexLock l(mu_);
    get_ = std::move(text);
  }
  void SetGetFails(bool fails) {
    MutexLock l(mu_);
    get_fails_ = fails;
  }
  void SetSetError(std::string err) {
    MutexLock l(mu_);
    set_error_ = std::move(err);
  }
  // With once, only the next failing set fails.
  void SetSetErrorOnce(bool once) {
    MutexLock l(mu_);
    set_error_once_ = once;
  }
  // While held, IpcSet records its call and then waits for the release.
  void HoldSets(bool hold) {
    {
      MutexLock l(mu_);
      hold_sets_ = hold;
    }
    released_.NotifyAll();
  }
  std::vector<std::string> Events() {
    MutexLock l(mu_);
    return events_;
  }

 private:
  Mutex mu_;
  std::string get_ TV_GUARDED_BY(mu_);
  bool get_fails_ TV_GUARDED_BY(mu_) = false;
  bool hold_sets_ TV_GUARDED_BY(mu_) = false;
  CondVar released_;
  std::string set_error_ TV_GUARDED_BY(mu_);
  bool set_error_once_ TV_GUARDED_BY(mu_) = false;
  std::vector<std::string> events_ TV_GUARDED_BY(mu_);
};

}  // namespace tervane::api
