/*
 * Puts one extra fixed operation in front of a ConnServer protocol: frame and serve are replaced
 * by lambdas that keep the previous functions and pass on input that does not start with the
 * operation line.
 */
#include "engine/ipc/read_only_op.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "engine/ipc/ipc.h"

namespace tervane::ipc {

void AddReadOnlyOperation(ConnServer::Options* opts, std::string_view name, std::function<std::string()> answer) {
  const std::string line = std::string(name) + "=1\n";
  auto frame = std::move(opts->frame);
  opts->frame = [frame, line](std::string_view in, bool eof, size_t* resume) -> size_t {
    if (!in.starts_with(line)) return frame(in, eof, resume);
    // For "show=1\nget=1\n" this returns 8: the "g" is taken into the operation, and serve answers
    // it with IpcErrorInvalid.
    if (in.size() > line.size()) return line.size() + 1;  // the byte after it must be "\n"
    return eof ? ConnServer::kClose : ConnServer::kNeedMore;
  };
  auto serve = std::move(opts->serve);
  opts->serve = [serve, line, answer = std::move(answer)](std::string_view op, std::string* out) {
    if (op.size() != line.size() + 1 || !op.starts_with(line)) return serve(op, out);
    if (op.back() != '\n') {
      *out += fmt::format("errno={}\n\n", IpcErrorInvalid);
      return true;
    }
    *out += answer();
    *out += "errno=0\n\n";
    return true;
  };
}

}  // namespace tervane::ipc
