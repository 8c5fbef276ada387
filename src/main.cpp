// The program entry.
#include "shell/commands.hpp"
#include "shell/gui/startup.hpp"

int main() {
  pv::AppRunOptions options;
  options.assets = pv::embedded_assets();
  options.dispatch = pv::make_command_handler();
  // The options are moved into run, and its return value becomes the exit status.
  return pv::run(std::move(options));
}
