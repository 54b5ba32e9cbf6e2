#include "bridge/Executor.h"

Executor::Executor(const std::string& id, std::shared_ptr<const bool> debug)
    : id(id), debug(std::move(debug)) {}

Executor::~Executor() = default;

std::shared_ptr<const bool> ShareDebugSwitch(const bool& flag) {
  return std::make_shared<const bool>(flag);
}
